// What the campaigns share: chains of rules that a stream of files goes through and comes
// out of as it went in, the originals that are dropped into them, and the census of the
// folders that proves that nothing was lost, damaged or left half-written.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HandlerSandbox.h"
#include "zorp1/zorp1.h"

namespace daskel::campaigns {

namespace fs = std::filesystem;
using e2e::HandlerSandbox;

// The form of the files in a stage's input folder, which says how to read their original
// bytes back.
enum class Form {
    Plain,         // the original itself
    EncryptedZip,  // ENCR with packing: a ZIP archive of it, encrypted for the profile's key
    Base64,        // B64E: its Base64 text
    Archive,       // PACK: a ZIP archive of it and others
    Signed,        // SIGN: an attached signature of it by the profile's key
    SealedZip,     // SGEN with packing: signed, packed in a ZIP archive, encrypted
    // Sets of two files: the original itself beside its companion, which must match it.
    DetachedPair,  // CDSG, DSIG, DCHK, RESG: "<name>.p7d", a detached signature of it
    Hashed,        // HASH: "<name>.hsh", its digest
};

struct Stage {
    std::string operation;
    Form input = Form::Plain;
    e2e::RuleFolders folders;
};

// Rules that take a file in at the first stage's input folder and give it back, whole, in
// the last stage's output folder; each stage's output folder is the next one's input. Together
// they use every operation that takes files and gives them back:
//   crypt     ENCR (packed) then DECR
//   sign      SIGN, CHCK, CHKX
//   move      MOVE
//   base64    B64E then B64D
//   pack      PACK then UNPK
//   detached  CDSG, DSIG, DCHK: the file with its detached signature all the way
//   resign    SIGN, RESG to detached, RESG to attached, DELS
//   seal      SGEN (packed) then DCCX
//   hash      HASH: the file with its hash file
class Chain {
  public:
    // The chains the handler can run.
    static std::vector<std::string> Names();
    // Adds the chain's rules to the sandbox's profile (see MakeChains).
    Chain(const std::string& name, HandlerSandbox& box);
    ~Chain();
    Chain(const Chain&) = delete;
    Chain& operator=(const Chain&) = delete;

    const std::string& Name() const { return name_; }
    const std::vector<Stage>& Stages() const { return stages_; }
    const fs::path& Inbox() const { return stages_.front().folders.in; }
    const fs::path& Outbox() const { return stages_.back().folders.out; }
    // The form of what the last stage delivers.
    Form Delivered() const { return delivered_; }
    // Every folder of the chain.
    std::vector<fs::path> Folders() const;
    // True while a file waits in an input folder (under its name or its temporary one).
    bool Pending() const;

    // The files (name and bytes) that a file of this form holds; false when it cannot be
    // read back.
    struct Content {
        std::string name;
        std::string bytes;
    };
    bool Decode(Form form, const fs::path& file, std::vector<Content>& contents);
    // Whether a companion (a detached signature, a hash file) matches the original beside
    // it; why not in `why`.
    bool Matches(Form form, const fs::path& companion, const fs::path& original, std::string& why);

  private:
    QCERT_CTX Context();
    // The file decrypted and unpacked into `to` (its folder holds the archive meanwhile).
    bool DecryptZip(const fs::path& file, const fs::path& to);
    bool Verify(const fs::path& signature, const fs::path& data, const fs::path& to);
    // An attached signature's content into `to`, every signature verified.
    bool Strip(const fs::path& signedFile, const fs::path& to);

    std::string name_;
    HandlerSandbox& box_;
    std::vector<Stage> stages_;
    Form delivered_ = Form::Plain;
    std::string csProfile_;
    QCERT_CTX ctx_ = nullptr;
};

// The chains named, as rules of the sandbox's profile, with the CS profile they need.
std::vector<std::unique_ptr<Chain>> MakeChains(const std::vector<std::string>& names,
                                               HandlerSandbox& box);

// How the originals arrive in an inbox.
enum class Arrival {
    // Written elsewhere on the same file system by this process and renamed into place when
    // complete, as a careful writer drops a file: never seen half-written.
    Renamed,
    // Written in place by the writer account (the handler runs under its own), whole, then
    // closed.
    Written,
    // Written in place by the writer account in two to four steps, the file held open through
    // pauses of up to a given length between them: the handler must wait for its close.
    Pausing,
};

// The files a campaign drops, named "f<number>.<ext>"; the part before the first '.' (less
// a conflict-free name's "~<hex>") tells which one a file is wherever it went.
class Originals {
  public:
    // A new original of `size` bytes, dropped into folder (`staging` is where a renamed one is
    // written first; `longestPause` is a pausing writer's).
    std::string Drop(const fs::path& folder, const fs::path& staging, size_t size, uint32_t seed,
                     Arrival arrival = Arrival::Renamed,
                     std::chrono::milliseconds longestPause = std::chrono::milliseconds(0));
    // Waits until every writer has closed its file; false when one failed or did not end.
    bool FinishWriters();
    size_t Count() const { return bytes_.size(); }
    const std::string* Find(const std::string& stem) const;
    const std::map<std::string, std::string>& All() const { return bytes_; }
    static std::string StemOf(const std::string& fileName);

  private:
    std::map<std::string, std::string> bytes_;  // by stem
    std::vector<std::unique_ptr<e2e::DropWriter>> writers_;
    size_t next_ = 0;
};

// Where the originals are after a run. Every file is delivered once: anything counted here
// but the delivered, the ones in error folders and (before the end) the pending is a problem,
// named in problems by chain and file.
struct Census {
    size_t originals = 0;
    // Each original counts once, where it came furthest: whole in the last output folder,
    // else whole in an error folder, else whole in an input folder.
    size_t delivered = 0;
    size_t inError = 0;
    size_t pending = 0;
    // Further whole copies in the last output folder: the file handled twice.
    size_t duplicates = 0;
    // Originals of which no whole copy is anywhere.
    size_t lost = 0;
    // Files under a temporary name (".xtp"), a hidden work name (".…daskel-part") or left
    // in the handler's private folders, and, once the handler has run to the end, files
    // still waiting in an input folder.
    size_t stuck = 0;
    // Files under a conflict-free name ("~<hex>"): a name met a copy of the same file.
    size_t conflicts = 0;
    // Outputs that appeared without the record that tells of them.
    size_t unrecorded = 0;
    std::vector<std::string> problems;

    void Add(const Census& other);
    // "<n> delivered, <n> duplicates, <n> in error folders, <n> lost, <n> stuck, <n> conflicts,
    // <n> without a record"
    std::string Counts() const;
};

// Looks at every file of the chain's folders and of the handler's private folders, and at the
// records of the operations log. With `settled`, the handler has run to the end after its
// last restart: a file still pending is stuck, and every output must have its record.
Census TakeCensus(Chain& chain, const Originals& originals, const HandlerSandbox& box,
                  bool settled);

// A chain and the originals dropped into it.
struct Lane {
    Chain* chain = nullptr;
    const Originals* originals = nullptr;
};

// How a campaign run ends: the handler started once more, without faults, and left alone
// until it has written its start record and every chain has settled (see WaitUntilSettled);
// then stopped, and the census of every lane taken as settled. A run that never settles or
// does not stop cleanly is among the problems.
// Each lane's census, in order, goes to perLane when given; the sum is returned.
Census FinishAndTakeCensus(const std::vector<Lane>& lanes, HandlerSandbox& box,
                           std::chrono::milliseconds quiet, std::chrono::seconds limit,
                           std::vector<Census>* perLane = nullptr);

// Waits until no file is pending in the chains, the process has ended, or nothing in their
// folders has changed for `quiet` and through two whole passes of the handler after it;
// false when none of these came within `limit`.
bool WaitUntilSettled(const std::vector<Chain*>& chains, HandlerSandbox& box,
                      std::chrono::milliseconds quiet, std::chrono::seconds limit);

// A copy of the sandbox's files (what survives of them) for a look after a failure.
void KeepCopy(const HandlerSandbox& box, const fs::path& target);

// The fault injector built for the tests.
fs::path FaultInjectorPath();

// Makes this process the leader of a process group that its workers and every handler it
// starts join, and ends the whole group on SIGINT, SIGTERM or SIGHUP: an interrupted
// campaign leaves no handler running.
void EndWholeGroupOnSignal();

// The options of a campaign program: "--name value" pairs read one after the other.
class Arguments {
  public:
    Arguments(int argc, char** argv) : argc_(argc), argv_(argv) {}
    // The next option's name; false after the last.
    bool Next(std::string& name);
    // Its value; a missing one ends the program with a usage message.
    std::string Text();
    int Number(int least);
    std::vector<std::string> List();

  private:
    int argc_;
    char** argv_;
    int at_ = 0;
};

// Who runs the handler and how the originals arrive, as a campaign's options give them:
//   --account tester|service   the handler under this process's account (default) or under
//                              an account of its own while a writer account drops the files
//   --writers renamed|written|pausing   see Arrival (default: renamed for the tester,
//                              written for the service account; the others need it)
//   --pause-ms N               a pausing writer's longest pause (default 3000)
//   --lease yes|no             the handler's own account holds CAP_LEASE, as the service unit
//                              grants it, or not (default no: files of the writer account are
//                              then proved free by the watch of the input folders)
struct Deployment {
    e2e::RunAs account = e2e::RunAs::Tester;
    std::optional<Arrival> arrival;
    std::chrono::milliseconds longestPause{3000};
    bool lease = false;

    // Takes the option `name` when it is one of the above.
    bool Take(const std::string& name, Arguments& args);
    Arrival Arrivals() const;
    // Why it cannot be had here (the accounts need root), or nothing.
    std::optional<std::string> WhyNot() const;
    // "under the tester's account, files renamed into place", ...
    std::string Describe() const;
    // The sandbox's handlers as deployed.
    void Apply(HandlerSandbox& box) const;
};
// The exit status of a campaign that cannot run here (ctest counts it as skipped).
inline constexpr int kCampaignSkipped = 77;

// A comma-separated list.
std::vector<std::string> SplitList(const std::string& text);

}  // namespace daskel::campaigns
