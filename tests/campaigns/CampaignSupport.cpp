/*
 * Runs known files through chains of handler rules in a sandbox and then accounts for each of
 * them. MakeChains registers the shared CS profile and builds the chains, each rule reading the
 * folder the previous one writes to. Originals::Drop puts generated files into a folder and keeps
 * their bytes in memory. After the handler has settled and stopped, TakeCensus decodes what lies
 * in the chain's folders back to plain content, compares it with those bytes and checks the
 * operations log for missing records. The last part reads command line options that choose the
 * handler's account and the way files arrive.
 */
#include "CampaignSupport.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "PkiFixture.h"
#include "handler/common/codecs/Base64File.h"
#include "handler/common/codecs/SingleFileZip.h"
#include "handler/common/codecs/ZipKit.h"
#include "platform/Files.h"

namespace daskel::campaigns {

namespace {

// The rules, MakeChains and Chain::Context refer to the profile by this one name, so what the
// handler signs or encrypts can be read back here with the same keys.
constexpr const char* kCsProfile = "Campaign RSA";

// A bare ".xtp" does not count: there must be at least one character before the suffix, because
// callers cut off the last four characters to get the real name.
bool IsTemporaryName(const std::string& name) {
    return name.size() > 4 && name.compare(name.size() - 4, 4, ".xtp") == 0;
}

// A folder that cannot be opened gives an empty list. The sorting matters to WaitUntilSettled,
// which compares two listings as text and would otherwise take a changed directory order for a
// changed file.
std::vector<fs::path> FilesIn(const fs::path& folder) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(folder, ec)) {
        if (!entry.is_directory()) {
            files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

std::string Describe(const fs::path& file, const HandlerSandbox& box) {
    return fs::relative(file, box.Root()).string();
}

}  // namespace

// These are the names the constructor accepts. A new chain needs an entry here and a branch there,
// and a mention in NeedsCsProfile if it works without keys.
std::vector<std::string> Chain::Names() {
    return {"crypt", "sign", "move", "base64", "pack", "detached", "resign", "seal", "hash"};
}

namespace {

// The chains whose rules need the CS profile.
bool NeedsCsProfile(const std::string& chain) {
    // Written as exclusions, so a name added later gets the CS profile unless it is listed here.
    return chain != "move" && chain != "base64" && chain != "pack";
}

// The companion's extension in a form of sets ("" in the others).
std::string CompanionSuffix(Form form) {
    // TakeCensus takes an empty suffix to mean that the form has no companion files, so a new form
    // of sets must get its own case.
    switch (form) {
        case Form::DetachedPair:
            return ".p7d";
        case Form::Hashed:
            return ".hsh";
        default:
            return {};
    }
}

}  // namespace

// Each call of rule adds one stage, so the order of the calls in a branch is the order in which
// files travel. The form passed with a rule describes the files that enter it, not those it makes;
// what leaves the last stage is delivered_, set only in the branches that end in sets.
Chain::Chain(const std::string& name, HandlerSandbox& box) : name_(name), box_(box) {
    const auto rule = [&](e2e::RuleSpec spec, Form input) {
        // The handler's log quotes this description, for example "crypt ENCR", and CheckRecords
        // searches for the same text. The two must change together.
        spec.description = name + " " + spec.operation;
        // This joins the stages: DECR in the crypt chain reads the folder ENCR writes to. The
        // first stage has no predecessor and keeps the input folder setting of its spec.
        if (!stages_.empty()) {
            spec.in = stages_.back().folders.out;
        }
        if (NeedsCsProfile(name)) {
            spec.csProfile = kCsProfile;
        }
        // The index returned is the rule's place in the sandbox, which resign needs to set further
        // values on the rule just added.
        stages_.push_back({spec.operation, input, box_.AddRule(spec)});
        return stages_.back().folders.index;
    };
    // Re-signing with the same CS profile, from one form of signature to the other.
    const auto resign = [&](Form input, bool detachedOut) {
        const int index = rule({.operation = "RESG"}, input);
        box_.SetRuleString(index, "ResignProfile", kCsProfile);
        // The two values are set independently: resign(Form::Signed, true) writes 0 and 1, and
        // resign(Form::DetachedPair, false) writes 1 and 0.
        box_.SetRuleDword(index, "In format det", input == Form::DetachedPair ? 1 : 0);
        box_.SetRuleDword(index, "Out format det", detachedOut ? 1 : 0);
    };
    // Files are encrypted to the identity that also backs the CS profile, so both the chain's own
    // decrypting stage and DecryptZip have the key for them.
    const std::string me = zorp1test::TestPki::Get().Identity("rsa-both").subject;
    if (NeedsCsProfile(name)) {
        csProfile_ = kCsProfile;
    }
    if (name == "crypt") {
        rule({.operation = "ENCR", .zipFile = 1, .recipients = {me}}, Form::Plain);
        rule({.operation = "DECR", .zipFile = 1}, Form::EncryptedZip);
    } else if (name == "sign") {
        // Signed, verified as it is, then verified and stripped back to the original.
        rule({.operation = "SIGN"}, Form::Plain);
        // CHCK hands the file on still signed, which is why the stage after it also takes
        // Form::Signed.
        rule({.operation = "CHCK"}, Form::Signed);
        rule({.operation = "CHKX"}, Form::Signed);
    } else if (name == "move") {
        rule({.operation = "MOVE"}, Form::Plain);
    } else if (name == "pack") {
        rule({.operation = "PACK"}, Form::Plain);
        rule({.operation = "UNPK"}, Form::Archive);
    } else if (name == "base64") {
        rule({.operation = "B64E"}, Form::Plain);
        rule({.operation = "B64D"}, Form::Base64);
    } else if (name == "detached") {
        // A detached signature with its data copy, a second signature added, both checked:
        // pairs all the way.
        rule({.operation = "CDSG"}, Form::Plain);
        rule({.operation = "DSIG"}, Form::DetachedPair);
        rule({.operation = "DCHK"}, Form::DetachedPair);
        delivered_ = Form::DetachedPair;
    } else if (name == "resign") {
        // Attached to detached and back, then the signatures deleted.
        rule({.operation = "SIGN"}, Form::Plain);
        resign(Form::Signed, true);
        resign(Form::DetachedPair, false);
        rule({.operation = "DELS"}, Form::Signed);
    } else if (name == "seal") {
        rule({.operation = "SGEN", .zipFile = 1, .recipients = {me}}, Form::Plain);
        rule({.operation = "DCCX", .zipFile = 1}, Form::SealedZip);
    } else if (name == "hash") {
        rule({.operation = "HASH"}, Form::Plain);
        delivered_ = Form::Hashed;
    } else {
        // Thrown before any rule is added for the unknown name, so the sandbox gets no half-built
        // chain.
        throw std::invalid_argument("no chain named " + name);
    }
}

std::vector<std::unique_ptr<Chain>> MakeChains(const std::vector<std::string>& names,
                                               HandlerSandbox& box) {
    // One CS profile serves every chain that needs one.
    if (std::any_of(names.begin(), names.end(), NeedsCsProfile)) {
        box.AddCsProfile(kCsProfile, "rsa-both");
    }
    std::vector<std::unique_ptr<Chain>> chains;
    for (const auto& name : names) {
        // Held by pointer so that a chain keeps its address while the vector grows; lanes and
        // WaitUntilSettled refer to chains by address.
        chains.push_back(std::make_unique<Chain>(name, box));
    }
    return chains;
}

// The context is opened only on first use, so a chain that never decoded anything has none to
// close.
Chain::~Chain() {
    if (ctx_ != nullptr) {
        QCERT_Uninitialize(ctx_);
    }
}

// An output folder is also the next stage's input folder and is listed once. Two stages with
// separate error folders give five folders, not six: in, out, error, then the second out and
// error.
std::vector<fs::path> Chain::Folders() const {
    std::vector<fs::path> folders;
    for (const auto& stage : stages_) {
        for (const auto& folder : {stage.folders.in, stage.folders.out, stage.folders.error}) {
            if (std::find(folders.begin(), folders.end(), folder) == folders.end()) {
                folders.push_back(folder);
            }
        }
    }
    return folders;
}

bool Chain::Pending() const {
    for (const auto& stage : stages_) {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(stage.folders.in, ec)) {
            // An input folder may be the previous stage's output folder, where a file under a
            // partial name is still being made and is not yet work for this stage. A file under
            // its ".xtp" name does count as pending.
            if (!platform::IsPartialOutputName(entry.path().filename().string())) {
                return true;
            }
        }
    }
    return false;
}

// Opened on the first call and then kept for the chain's life, so the CS profile must be
// registered before anything is decoded. The chains without a profile get a null context; their
// forms are read back without it.
QCERT_CTX Chain::Context() {
    if (ctx_ == nullptr && !csProfile_.empty()) {
        QCERT_Initialize(csProfile_.c_str(),
                         QCERT_INIT_OWN_KEY | QCERT_INIT_NO_CRL_REFRESH | QCERT_INIT_NO_LDAP,
                         &ctx_);
    }
    return ctx_;
}

// Works in two steps: the decrypted archive goes to "archive.zip" beside the target, and its
// single file is then unpacked to the target. Unpacking is tried only if decryption succeeded.
bool Chain::DecryptZip(const fs::path& file, const fs::path& to) {
    DecryptParams params{};
    params.Flags = QCERT_DECRYPT_FLAGS;
    params.Parameter = QCERT_DECRYPT_PARAMETER;
    DecryptResult result{};
    const fs::path zip = to.parent_path() / "archive.zip";
    const uint32_t rc = QCERT_DecryptFile(Context(), &params, file.c_str(), zip.c_str(), &result);
    QCERT_FreeDecryptResult(Context(), &result);
    std::string error;
    return rc == 0 && handler::UnzipSingleFile(zip, to, error) == 0;
}

// Every signature must verify; a detached one over `data`, an attached one over the content
// it gives into `to`.
bool Chain::Verify(const fs::path& signature, const fs::path& data, const fs::path& to) {
    VerifyParams params{};
    // An empty data path is the switch between the two modes. Without data the signature is
    // attached, and one layer is stripped so that the content lands in the target; with data
    // nothing is written and the signature is checked over that file.
    params.Flags = QCERT_VERIFY_PKCS7 | QCERT_VERIFY_NO_COPY_TO_LOCAL |
                   (data.empty() ? QCERT_VERIFY_STRIP : QCERT_VERIFY_DETACHED);
    params.StripCount = data.empty() ? 1 : 0;
    params.Checks = QCERT_VERIFY_CHECKS;
    VerifyResult result{};
    uint32_t rc = data.empty() ? QCERT_VerifyFile(Context(), &params, nullptr, signature.c_str(),
                                                  to.c_str(), &result)
                               : QCERT_StrVerifyFile(Context(), &params, data.c_str(),
                                                     signature.c_str(), nullptr, &result);
    // A successful call is not enough, as each signature carries its own status. The first one
    // that is not zero ends the loop and becomes the outcome.
    for (uint32_t i = 0; rc == 0 && i < result.Count; ++i) {
        rc = result.Entries[i].Status;
    }
    // A file with no signatures would pass the loop above untouched, so at least one is required.
    // This is worked out before the result is freed.
    const bool verified = rc == 0 && result.Count > 0;
    QCERT_FreeVerifyResult(Context(), &result);
    return verified;
}

// Succeeds only if the signatures also verify, so content taken from a badly signed file is not
// accepted as a good copy.
bool Chain::Strip(const fs::path& signedFile, const fs::path& to) {
    return Verify(signedFile, {}, to);
}

// Meant for the two forms of sets: whatever is not a detached pair is treated as a hash file. The
// reason is filled in before the outcome is known and means something only when the answer is
// false.
bool Chain::Matches(Form form, const fs::path& companion, const fs::path& original,
                    std::string& why) {
    if (form == Form::DetachedPair) {
        why = "does not verify over " + original.filename().string();
        return Verify(companion, original, {});
    }
    // A hash file: the digest in three forms, each line ended by a line feed.
    MemoryBlock block{};
    const uint32_t rc =
        QCERT_StrHashFile(Context(), QCERT_OID_GOST12_256, original.c_str(), &block);
    std::string digest;
    if (rc == 0) {
        // Copied out because the block belongs to the library and is freed before the digest is
        // turned into text.
        digest.assign(reinterpret_cast<const char*>(block.Data), block.Length);
    }
    QCERT_FreeMem(Context(), block.Data);
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string forward, swapped, reversed;
    // For the two bytes 12 AB the forms are "12AB" as it stands, "21BA" with the digits of each
    // byte swapped, and "AB12" with the bytes in reverse order.
    for (size_t i = 0; i < digest.size(); ++i) {
        const auto byte = static_cast<unsigned char>(digest[i]);
        const auto last = static_cast<unsigned char>(digest[digest.size() - 1 - i]);
        forward += {kHex[byte >> 4], kHex[byte & 15]};
        swapped += {kHex[byte & 15], kHex[byte >> 4]};
        reversed += {kHex[last >> 4], kHex[last & 15]};
    }
    const std::string text = e2e::ReadBytes(companion);
    const std::string lines = "File hash. Format #1\n" + forward + "\nFile hash. Format #2\n" +
                              swapped + "\nFile hash. Format #3\n" + reversed + "\n";
    why = "is not the digest of " + original.filename().string();
    // The expected tail holds six line feeds, so a total of seven leaves exactly one for the text
    // ahead of it. A file with only the digests, or with an additional line, does not match.
    return rc == 0 && text.size() > lines.size() && text.ends_with(lines) &&
           std::count(text.begin(), text.end(), '\n') == 7;
}

// Turns a file in any form into plain contents. The work folder is shared by all chains of the
// sandbox and emptied on each call, so leftovers of an earlier file cannot be taken for this one's
// content, and two calls must not overlap. On failure an archive may already have added some
// entries, so callers should drop the contents.
bool Chain::Decode(Form form, const fs::path& file, std::vector<Content>& contents) {
    const fs::path work = box_.Root() / "decoded";
    std::error_code ec;
    fs::remove_all(work, ec);
    fs::create_directories(work);
    // The forms that hold a single file pass on its outer name, from which the census finds the
    // original. An archive passes on the names of its entries instead.
    const std::string name = file.filename().string();
    switch (form) {
        case Form::EncryptedZip:
            if (!DecryptZip(file, work / "plain")) {
                return false;
            }
            contents.push_back({name, e2e::ReadBytes(work / "plain")});
            return true;
        case Form::Signed:
            if (!Strip(file, work / "plain")) {
                return false;
            }
            contents.push_back({name, e2e::ReadBytes(work / "plain")});
            return true;
        case Form::SealedZip:
            // Encryption is the outer layer and the signature the inner one, so the order of these
            // two steps is fixed.
            if (!DecryptZip(file, work / "signed") || !Strip(work / "signed", work / "plain")) {
                return false;
            }
            contents.push_back({name, e2e::ReadBytes(work / "plain")});
            return true;
        case Form::Plain:
        case Form::DetachedPair:  // the original; its companion is looked at by Matches
        case Form::Hashed:
            contents.push_back({name, e2e::ReadBytes(file)});
            return true;
        case Form::Base64:
            if (handler::Base64ConvertFile(file, work / "plain", false) != 0) {
                return false;
            }
            contents.push_back({name, e2e::ReadBytes(work / "plain")});
            return true;
        case Form::Archive: {
            uint32_t rc = 0;
            handler::ZipReaderPtr reader = handler::ZipReaderOpen(file, rc);
            handler::ZipEntryInfo count;
            // Index -1 asks about the archive as a whole, and the number of entries comes back in
            // the index field, which bounds the loop below.
            if (!reader || handler::ZipReaderGetEntry(*reader, -1, count) != 0) {
                return false;
            }
            for (int64_t i = 0; i < count.index; ++i) {
                handler::ZipEntryInfo info;
                // Entries are unpacked under their number, not their own name, so two entries of
                // the same name cannot overwrite each other.
                const fs::path entry = work / std::to_string(i);
                if (handler::ZipReaderGetEntry(*reader, i, info) != 0 ||
                    handler::ZipReaderExtractToFile(*reader, i, entry) != 0) {
                    return false;
                }
                contents.push_back({info.name, e2e::ReadBytes(entry)});
            }
            // A failure on closing also makes the archive count as unreadable, even though every
            // entry came out.
            return handler::ZipReaderClose(std::move(reader)) == 0;
        }
    }
    return false;
}

std::string Originals::Drop(const fs::path& folder, const fs::path& staging, size_t size,
                            uint32_t seed, Arrival arrival,
                            std::chrono::milliseconds longestPause) {
    char stem[32];
    // The counter is raised first, so names do not repeat within one Originals. Number 42 gives
    // "f000042": no dot and no tilde, which StemOf depends on to get the stem back from a renamed
    // file.
    std::snprintf(stem, sizeof(stem), "f%06zu", ++next_);
    const std::string name = std::string(stem) + (seed % 2 == 0 ? ".bin" : ".txt");
    const std::string bytes = e2e::Pattern(size, seed);
    // The whole content stays in memory under the stem, as the measure for each copy that
    // TakeCensus finds later.
    bytes_.emplace(stem, bytes);
    // Either usual mode: 0644 under the usual umask, or 0666 for everyone.
    const mode_t mode = seed % 3 == 0 ? 0666 : 0644;
    // The mode reaches only the two arrivals that write in place. With the name it depends on the
    // seed alone: seed 6 gives a ".bin" file with 0666, seed 7 a ".txt" file with 0644.
    switch (arrival) {
        case Arrival::Renamed:
            // The file is completed in the staging folder and then appears in the input folder in
            // one move. The rename needs both folders on the same file system.
            fs::create_directories(staging);
            e2e::WriteBytes(staging / name, bytes);
            fs::rename(staging / name, folder / name);
            break;
        case Arrival::Written:
            e2e::WriteAsWriter(folder / name, bytes, mode, 0);
            break;
        case Arrival::Pausing: {
            // Seeded from the argument, so the same seed gives the same parts and pauses when a
            // run is repeated.
            std::mt19937 random(seed);
            const size_t steps = 2 + random() % 3;
            std::vector<e2e::WriteStep> parts;
            for (size_t i = 0, at = 0; i < steps; ++i) {
                // Each part takes an equal share of what remains, and the last one takes the rest.
                // Ten bytes in three steps become 3, 3 and 4; one byte in three steps becomes 0, 0
                // and 1, so a part may be empty.
                const size_t end = i + 1 == steps ? size : at + (size - at) / (steps - i);
                // Pauses run from 0 up to and including the longest one. The added 1 makes that
                // possible and also keeps the divisor from being zero when the longest pause is 0.
                // The final part has no pause.
                const auto pause =
                    i + 1 == steps
                        ? std::chrono::milliseconds(0)
                        : std::chrono::milliseconds(
                              random() % (static_cast<uint32_t>(longestPause.count()) + 1));
                parts.push_back({bytes.substr(at, end - at), pause});
                at = end;
            }
            // Drop does not wait for this writer. It is kept here until FinishWriters collects its
            // outcome, so the file must not be judged before that.
            writers_.push_back(
                std::make_unique<e2e::DropWriter>(folder / name, std::move(parts), mode, 0));
            break;
        }
    }
    return name;
}

bool Originals::FinishWriters() {
    bool finished = true;
    for (auto& writer : writers_) {
        // Finish stands on the left of the && so that it is called for each writer, also after an
        // earlier one has failed.
        finished = writer->Finish() && finished;
    }
    writers_.clear();
    return finished;
}

// Gives null for a stem that was never dropped. The pointer leads into the stored bytes and must
// not outlive this object.
const std::string* Originals::Find(const std::string& stem) const {
    const auto it = bytes_.find(stem);
    return it == bytes_.end() ? nullptr : &it->second;
}

std::string Originals::StemOf(const std::string& fileName) {
    // Cutting at the first dot removes whatever extensions the stages appended.
    // "f000042~1a~3.txt.sig" becomes "f000042~1a~3", and the loop then takes off "~3" and "~1a". A
    // tilde with nothing or with other than hex digits after it stays.
    std::string stem = fileName.substr(0, fileName.find('.'));
    // Each renaming on the way (a duplicate met its own earlier copy) adds a "~<hex>".
    for (size_t tilde = stem.rfind('~');
         tilde != std::string::npos && tilde + 1 < stem.size() &&
         std::all_of(stem.begin() + static_cast<std::ptrdiff_t>(tilde) + 1, stem.end(),
                     [](unsigned char c) { return std::isxdigit(c) != 0; });
         tilde = stem.rfind('~')) {
        stem.resize(tilde);
    }
    return stem;
}

// A counter added to Census must be added here too, or the total over all lanes will leave it out.
void Census::Add(const Census& other) {
    originals += other.originals;
    delivered += other.delivered;
    duplicates += other.duplicates;
    inError += other.inError;
    pending += other.pending;
    lost += other.lost;
    stuck += other.stuck;
    conflicts += other.conflicts;
    unrecorded += other.unrecorded;
    problems.insert(problems.end(), other.problems.begin(), other.problems.end());
}

std::string Census::Counts() const {
    return std::to_string(delivered) + " delivered, " + std::to_string(duplicates) +
           " duplicates, " + std::to_string(inError) + " in error folders, " +
           std::to_string(lost) + " lost, " + std::to_string(stuck) + " stuck, " +
           std::to_string(conflicts) + " conflicts, " + std::to_string(unrecorded) +
           " without a record";
}

namespace {

// Whether a file's name carries a conflict-free name's "~<hex>" before its first '.'.
bool ConflictFreeName(const std::string& name) {
    return Originals::StemOf(name) != name.substr(0, name.find('.'));
}

// The paths below folder that a text names: each runs from the folder's "/" to a quote, a
// blank, a comma or the end of its line.
std::vector<std::string> PathsBelow(const std::string& text, const fs::path& folder) {
    std::vector<std::string> paths;
    // The closing slash keeps a folder named "in" from matching paths in a neighbour named "in2".
    const std::string prefix = folder.string() + "/";
    for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
        const size_t end = text.find_first_of("' ,\r\n", at + prefix.size());
        // When no end mark follows, the length stays npos and substr takes the rest of the text.
        paths.push_back(text.substr(at, end == std::string::npos ? end : end - at));
    }
    return paths;
}

// The outputs of a chain that appeared without the record that tells of them, each one a
// problem. A record tells of an output when it names it (a rule's record of its file, or a
// start's record of a set it completed), or its companion (a set's other file); UNPK names no
// file but counts what it unpacked. Every output a stage handed on is named by the record of
// the stage that made it, before the next stage's record names it as its input; every file in
// the last output folder is told by some record, or counted among the unpacked.
size_t CheckRecords(const Chain& chain, const HandlerSandbox& box,
                    const std::function<void(const fs::path&, const std::string&)>& problem) {
    // The position of a line in the log serves as its time: "before" in the checks below means a
    // smaller index.
    const std::vector<std::string> lines = e2e::Lines(box.OperationsLog());
    const auto& stages = chain.Stages();
    // A success record of stage k.
    const auto ofStage = [&](const std::string& line, size_t k) {
        // The rule number is needed as well as the description, because the resign chain has two
        // stages described as "resign RESG". Numbers in the log start at 1, so index 0 is looked
        // up as "Rule 1".
        return line.find(" | Success | ") != std::string::npos &&
               line.find("Rule " + std::to_string(stages[k].folders.index + 1) + " ('" +
                         chain.Name() + " " + stages[k].operation + "')") != std::string::npos;
    };
    const auto completes = [](const std::string& line) {
        return line.find("left incomplete by an unfinished run were completed") !=
               std::string::npos;
    };
    // The path, its companion in a set, and each under the same name in the input folder of
    // stage k (an operation that gives its file on under the name it had: CHCK, DCHK).
    const auto companions = [&](const std::string& path, size_t k) {
        // Yields six names. For "out/a.p7d" they are the path itself, "out/a" and "out/a.p7d.hsh",
        // and then the same three file names in the input folder of stage k.
        std::vector<std::string> names = {path};
        for (const char* suffix : {".p7d", ".hsh"}) {
            const std::string s = suffix;
            names.push_back(path.ends_with(s) ? path.substr(0, path.size() - s.size()) : path + s);
        }
        // The count is fixed before the loop because the list grows inside it.
        for (size_t i = 0, n = names.size(); i < n; ++i) {
            names.push_back((stages[k].folders.in / fs::path(names[i]).filename()).string());
        }
        return names;
    };
    // Where each path (in any folder of the chain) is first named by a record of each stage,
    // and by a start's completion of a set.
    std::vector<fs::path> folders = chain.Folders();
    // One map per stage, from a path to the first line that names it. emplace leaves an existing
    // entry alone, so the earliest line wins, and that is all a question about "any record before
    // this one" needs.
    std::vector<std::map<std::string, size_t>> namedBy(stages.size());
    std::map<std::string, size_t> completed;
    for (size_t i = 0; i < lines.size(); ++i) {
        for (const auto& folder : folders) {
            for (const auto& path : PathsBelow(lines[i], folder)) {
                if (completes(lines[i])) {
                    completed.emplace(path, i);
                }
                for (size_t k = 0; k < stages.size(); ++k) {
                    if (ofStage(lines[i], k)) {
                        namedBy[k].emplace(path, i);
                    }
                }
            }
        }
    }
    // Whether a line before `before` of stage k (or a start's completion) names the path or a
    // companion of it.
    const auto told = [&](const std::string& path, size_t before, size_t k) {
        for (const auto& name : companions(path, k)) {
            for (const auto* named : {&namedBy[k], &completed}) {
                const auto it = named->find(name);
                // Strictly earlier: the record that takes a file on cannot also vouch for its
                // making.
                if (it != named->end() && it->second < before) {
                    return true;
                }
            }
        }
        return false;
    };
    size_t unrecorded = 0;
    std::set<std::string> missing;
    // Starts at the second stage, since the files the first one takes were dropped from outside
    // and have no record of a stage that made them.
    for (size_t k = 1; k < stages.size(); ++k) {
        const fs::path handedOn = stages[k - 1].folders.out;
        for (size_t i = 0; i < lines.size(); ++i) {
            if (!ofStage(lines[i], k)) {
                continue;
            }
            for (std::string path : PathsBelow(lines[i], handedOn)) {
                if (IsTemporaryName(path)) {
                    path.resize(path.size() - 4);  // the file under its temporary name
                }
                // A path may appear in several records, for instance after a retry; the set makes
                // it count as one problem.
                if (!told(path, i, k - 1) && missing.insert(path).second) {
                    ++unrecorded;
                    problem(path, "taken on by " + stages[k].operation + " without a record of " +
                                      stages[k - 1].operation + " that made it");
                }
            }
        }
    }
    // Relies on the chain having at least one stage, which each branch of the constructor
    // provides.
    const size_t last = stages.size() - 1;
    long unpacked = 0;
    for (const auto& line : lines) {
        const size_t at = line.find(" (unpacked files: ");
        if (stages[last].operation == "UNPK" && ofStage(line, last) && at != std::string::npos) {
            // 18 is the length of the text searched for above, so the number is read from right
            // behind it.
            unpacked += std::atol(line.c_str() + at + 18);
        }
    }
    for (const auto& file : FilesIn(chain.Outbox())) {
        if (told(file.string(), lines.size(), last)) {
            continue;
        }
        // Each file that no record names uses up one of the counted ones. With three unpacked
        // files on record and four unnamed files in the folder, the fourth is reported.
        if (unpacked-- > 0) {
            continue;
        }
        ++unrecorded;
        problem(file, "delivered without a record of " + stages[last].operation);
    }
    return unrecorded;
}

}  // namespace

Census TakeCensus(Chain& chain, const Originals& originals, const HandlerSandbox& box,
                  bool settled) {
    Census census;
    // settled says that no further progress is expected. Without it, waiting files and temporary
    // names are taken as normal, and the log and the private folders are not checked.
    census.originals = originals.Count();
    // These values index Copies::count, and the structured binding further down unpacks the array
    // in the same order. Changing one means changing the other.
    enum Place { kPending, kError, kDelivered };
    struct Copies {
        std::array<int, 3> count{};
        std::vector<fs::path> delivered;  // the files that hold its delivered copies
    };
    std::map<std::string, Copies> copies;  // whole copies of each original
    const auto problem = [&](const fs::path& file, const std::string& what) {
        census.problems.push_back(chain.Name() + ": " + Describe(file, box) + ": " + what);
    };
    const auto stuck = [&](const fs::path& file, const std::string& what) {
        ++census.stuck;
        problem(file, what);
    };
    // Judges one file: first by its name, then by its companion, and last by its content. Only a
    // whole, undamaged copy is entered in copies, so an original whose files are all damaged or
    // unreadable ends up as lost.
    const auto look = [&](const fs::path& file, Form form, Place place) {
        const std::string name = file.filename().string();
        // Reported whether settled or not, and left undecoded: an unfinished output does not count
        // as a copy of its original.
        if (platform::IsPartialOutputName(name)) {
            stuck(file, "an unfinished output under its hidden work name");
            return;
        }
        // Under its temporary name a file is stranded, not lost: it still counts.
        const bool temporary = IsTemporaryName(name);
        // The else keeps a file that is both waiting and under its temporary name from being
        // counted as stuck twice.
        if (temporary && settled) {
            stuck(file, "left under its temporary name");
        } else if (place == kPending && settled) {
            stuck(file, "still waits in an input folder");
        }
        const std::string logical = temporary ? name.substr(0, name.size() - 4) : name;
        // Archives are left out because the names of their entries, not their own, tell which
        // originals they hold.
        if (form != Form::Archive && ConflictFreeName(logical)) {
            ++census.conflicts;
            problem(file, "under a conflict-free name: its name met a copy of the same file");
        }
        const std::string suffix = CompanionSuffix(form);
        if (!suffix.empty()) {
            // A set: the original and its companion. Delivered, both must be there and match;
            // elsewhere the original counts and the companion is only its escort.
            const bool companion = logical.ends_with(suffix);
            // The partner is found from either side: "f000001.bin.p7d" leads to "f000001.bin" and
            // the other way round.
            const fs::path partner =
                file.parent_path() /
                (companion ? logical.substr(0, logical.size() - suffix.size()) : logical + suffix);
            if (place == kDelivered) {
                std::string why;
                if (!fs::exists(partner)) {
                    // Either half can raise this when it lies alone, but the match is tested only
                    // from the companion's side, so a bad pair is reported once.
                    problem(file, "half a set: no " + partner.filename().string() + " beside it");
                } else if (companion && !chain.Matches(form, file, partner, why)) {
                    problem(file, why);
                }
            }
            // The companion holds no content of its own. If it is all that is left of a set, its
            // original is not counted here.
            if (companion) {
                return;
            }
        }
        std::vector<Chain::Content> contents;
        if (!chain.Decode(form, file, contents)) {
            problem(file, "cannot be read back");
            return;
        }
        for (const auto& [entry, bytes] : contents) {
            // Folders inside an archive entry's name are dropped first, so only the file name
            // decides which original it is.
            const std::string stem = Originals::StemOf(fs::path(entry).filename().string());
            const std::string* original = originals.Find(stem);
            if (original == nullptr) {
                problem(file, "holds " + entry + ", none of the originals");
            } else if (bytes != *original) {
                problem(file, entry + " damaged: " + std::to_string(bytes.size()) +
                                  " bytes where " + std::to_string(original->size()) + " went in");
            } else {
                ++copies[stem].count[place];
                if (place == kDelivered) {
                    copies[stem].delivered.push_back(file);
                }
            }
        }
    };
    const auto& stages = chain.Stages();
    // Files in an error folder are decoded in the form in which the stage received them. Output
    // folders are not visited here: each is the next stage's input, and the last one is looked at
    // separately below.
    for (const auto& stage : stages) {
        for (const auto& file : FilesIn(stage.folders.in)) {
            look(file, stage.input, kPending);
        }
        for (const auto& file : FilesIn(stage.folders.error)) {
            look(file, stage.input, kError);
        }
    }
    for (const auto& file : FilesIn(chain.Outbox())) {
        look(file, chain.Delivered(), kDelivered);
    }
    // Each original lands in exactly one of lost, delivered, in error or pending, however many
    // copies of it exist.
    for (const auto& [stem, bytes] : originals.All()) {
        const auto it = copies.find(stem);
        if (it == copies.end()) {
            ++census.lost;
            census.problems.push_back(chain.Name() + ": " + stem + " LOST (" +
                                      std::to_string(bytes.size()) + " bytes)");
            continue;
        }
        const auto& [pending, inError, delivered] = it->second.count;
        // Where it went first; further whole copies were made by handling it again.
        if (delivered > 0) {
            ++census.delivered;
        } else if (inError > 0) {
            ++census.inError;
        } else {
            ++census.pending;
        }
        if (delivered > 1) {
            // Three delivered copies count as one delivery and two duplicates. Copies left in
            // input or error folders beside a delivered one do not add to the duplicates.
            census.duplicates += static_cast<size_t>(delivered - 1);
            std::string where;
            for (const auto& file : it->second.delivered) {
                where += (where.empty() ? "" : ", ") + Describe(file, box);
            }
            census.problems.push_back(chain.Name() + ": " + stem +
                                      " DUPLICATED: " + std::to_string(delivered) +
                                      " copies delivered (" + where + ")");
        }
    }
    // Done only at rest, since a record may still be on its way while the handler is working.
    if (settled) {
        census.unrecorded = CheckRecords(chain, box, problem);
        // The handler's private folders, where packing archives (which may hold plaintext)
        // are made; only its lock files stay there.
        for (const char* sub : {"run", "tmp", "cache"}) {
            for (const auto& file : FilesIn(box.Root() / sub)) {
                const std::string relative = fs::relative(file, box.Root() / sub).string();
                // Only paths that start with "daskel" are considered, so other files the sandbox
                // keeps in these folders are not reported.
                if (relative.rfind("daskel", 0) == 0 && file.extension() != ".lock") {
                    stuck(file, "left in the handler's private folder");
                }
            }
        }
    }
    return census;
}

// Gives the handler one last run with an empty start environment, so that it can finish what
// earlier runs left behind, and then counts.
Census FinishAndTakeCensus(const std::vector<Lane>& lanes, HandlerSandbox& box,
                           std::chrono::milliseconds quiet, std::chrono::seconds limit,
                           std::vector<Census>* perLane) {
    std::vector<Chain*> chains;
    for (const auto& lane : lanes) {
        chains.push_back(lane.chain);
    }
    box.SetStartEnvironment({});
    // Read before the start, so that the wait below is for this run's record and not satisfied by
    // one from an earlier run.
    const size_t starts = box.StartRecords();
    box.Start();
    const bool settled = box.WaitForStartRecord(starts + 1, std::chrono::seconds(60)) &&
                         WaitUntilSettled(chains, box, quiet, limit);
    // The handler is stopped before the census so that files do not move while they are being
    // read.
    const int stopped = box.Stop();
    Census census;
    for (const auto& lane : lanes) {
        // Counted as settled even if the wait ran out: with the handler stopped nothing will move
        // the files any more, so what still waits is stuck.
        const Census one = TakeCensus(*lane.chain, *lane.originals, box, true);
        census.Add(one);
        if (perLane != nullptr) {
            perLane->push_back(one);
        }
    }
    if (!settled) {
        census.problems.push_back("the last run never settled");
    }
    if (stopped != 0) {
        census.problems.push_back("the last run did not stop cleanly: " + box.HandlerStderr());
    }
    return census;
}

// True means that waiting longer is pointless: nothing is pending, the handler has ended, or the
// files no longer change. Input folders may still hold files then, which TakeCensus reports. False
// means only that the limit passed first.
bool WaitUntilSettled(const std::vector<Chain*>& chains, HandlerSandbox& box,
                      std::chrono::milliseconds quiet, std::chrono::seconds limit) {
    const auto start = std::chrono::steady_clock::now();
    // Whether a file is pending, and the chains' files with their sizes.
    const auto look = [&chains](std::string& listing) {
        bool pending = false;
        std::ostringstream out;
        for (const Chain* chain : chains) {
            // Once one chain is pending the others are not asked, but their files are still
            // listed, because the listing must cover all chains to show progress.
            pending = pending || chain->Pending();
            for (const auto& folder : chain->Folders()) {
                for (const auto& file : FilesIn(folder)) {
                    std::error_code ec;
                    // A file may vanish between the listing and this call; the error code keeps
                    // that from throwing. The size is included so that a growing file counts as a
                    // change.
                    out << file.string() << ' ' << fs::file_size(file, ec) << '\n';
                }
            }
        }
        listing = out.str();
        return pending;
    };
    const auto ended = [&box] {
        return !box.Running() || box.WaitForExit(std::chrono::milliseconds(0));
    };
    auto changed = start;
    std::string last;
    for (;;) {
        std::string listing;
        const bool pending = look(listing);
        const auto now = std::chrono::steady_clock::now();
        if (!pending || ended()) {
            return true;
        }
        // Any change, even in another chain, starts the quiet spell anew.
        if (listing != last) {
            last = std::move(listing);
            changed = now;
        } else if (now - changed >= quiet) {
            // A quiet spell alone may be a loaded machine between two passes: what the
            // handler leaves untouched through two whole passes more is settled.
            const auto left = std::chrono::duration_cast<std::chrono::seconds>(
                limit - (now - start) + std::chrono::seconds(1));
            // The wait is bounded by what is left of the limit, with a second added because the
            // cast cuts off fractions: with a limit of 60 s and 12.3 s gone it is 48 s. It is
            // never less than one second.
            const bool passed = box.WaitForCycles(2, std::max(left, std::chrono::seconds(1)));
            const bool stillPending = look(listing);
            // The listing was just taken again and is compared with the one from before the two
            // passes. If the passes did not complete in time, an unchanged listing proves nothing
            // and the loop goes on.
            if (!stillPending || ended() || (passed && listing == last)) {
                return true;
            }
            last = std::move(listing);
            changed = std::chrono::steady_clock::now();
        }
        if (std::chrono::steady_clock::now() - start >= limit) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Copies as much of the sandbox as it can and reports no errors. The target is removed first, so
// whatever it held before is gone.
void KeepCopy(const HandlerSandbox& box, const fs::path& target) {
    std::error_code ec;
    fs::remove_all(target, ec);
    // Advanced by hand because the increment of a range-for would throw; here an error while
    // walking ends the loop instead.
    for (auto it = fs::recursive_directory_iterator(box.Root(), ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const fs::path to = target / fs::relative(it->path(), box.Root());
        // A separate code for each entry, so that a file that cannot be copied does not end the
        // walk, which tests the other one.
        std::error_code each;
        if (it->is_directory(each)) {
            fs::create_directories(to, each);
        } else if (it->is_regular_file(each)) {
            fs::create_directories(to.parent_path(), each);
            fs::copy_file(it->path(), to, fs::copy_options::overwrite_existing, each);
        }
    }
}

fs::path FaultInjectorPath() {
    // The path comes from a macro that must be defined when this is compiled.
    return DASKEL_FAULT_INJECTOR;
}

void EndWholeGroupOnSignal() {
    ::setpgid(0, 0);
    // The process has just become the leader of its own group. Programs started later inherit that
    // group, so this must be called before them; without the new group the kill below would also
    // hit whatever launched this process.
    struct sigaction action {};
    // Process 0 stands for the caller's whole group, this process included. SIGKILL cannot be
    // caught, so no child can outlive the signal by handling it.
    action.sa_handler = [](int) { ::kill(0, SIGKILL); };
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        ::sigaction(signal, &action, nullptr);
    }
}

bool Arguments::Next(std::string& name) {
    if (++at_ >= argc_) {
        return false;
    }
    name = argv_[at_];
    return true;
}

// The check comes before the step forward, so the message can name the option that lacks its
// value. The process then exits with 2.
std::string Arguments::Text() {
    if (at_ + 1 >= argc_) {
        std::fprintf(stderr, "%s needs a value\n", argv_[at_]);
        std::exit(2);
    }
    return argv_[++at_];
}

// Text that is not a number reads as 0 and is then raised to the least value, so "abc" with a
// least of 1 gives 1.
int Arguments::Number(int least) {
    return std::max(least, std::atoi(Text().c_str()));
}

std::vector<std::string> Arguments::List() {
    return SplitList(Text());
}

// Returns false, with no value consumed, for an option it does not know, so the caller can try the
// name elsewhere. A known option with a wrong value ends the process with 2.
bool Deployment::Take(const std::string& name, Arguments& args) {
    if (name == "--account") {
        const std::string value = args.Text();
        if (value != "tester" && value != "service") {
            std::fprintf(stderr, "--account is tester or service\n");
            std::exit(2);
        }
        account = value == "service" ? e2e::RunAs::ServiceAccount : e2e::RunAs::Tester;
    } else if (name == "--writers") {
        const std::string value = args.Text();
        if (value == "renamed") {
            arrival = Arrival::Renamed;
        } else if (value == "written") {
            arrival = Arrival::Written;
        } else if (value == "pausing") {
            arrival = Arrival::Pausing;
        } else {
            std::fprintf(stderr, "--writers is renamed, written or pausing\n");
            std::exit(2);
        }
    } else if (name == "--pause-ms") {
        // A negative value becomes 0, which Originals::Drop needs, as it uses the pause as an
        // unsigned number.
        longestPause = std::chrono::milliseconds(args.Number(0));
    } else if (name == "--lease") {
        const std::string value = args.Text();
        if (value != "yes" && value != "no") {
            std::fprintf(stderr, "--lease is yes or no\n");
            std::exit(2);
        }
        lease = value == "yes";
    } else {
        return false;
    }
    return true;
}

// Without --writers the account decides, so the options may come in any order. Other methods ask
// this and not the field, which may be empty.
Arrival Deployment::Arrivals() const {
    if (arrival) {
        return *arrival;
    }
    return account == e2e::RunAs::ServiceAccount ? Arrival::Written : Arrival::Renamed;
}

void Deployment::Apply(HandlerSandbox& box) const {
    box.GrantLeaseCapability(lease);
}

// No value means that the combination can run. The mismatched options are tested first; whether
// the service accounts exist on this machine is asked last, and only if they are needed.
std::optional<std::string> Deployment::WhyNot() const {
    if (lease && account != e2e::RunAs::ServiceAccount) {
        return "CAP_LEASE is granted to the handler's own account only";
    }
    if (account == e2e::RunAs::Tester && Arrivals() != Arrival::Renamed) {
        return "the writer account writes only beside a handler under its own account";
    }
    return account == e2e::RunAs::ServiceAccount ? e2e::WhyNoServiceAccounts() : std::nullopt;
}

std::string Deployment::Describe() const {
    std::string text = account == e2e::RunAs::ServiceAccount
                           ? (lease ? "under the handler's own account with CAP_LEASE"
                                    : "under the handler's own account without CAP_LEASE")
                           : "under the tester's account";
    switch (Arrivals()) {
        case Arrival::Renamed:
            return text + ", files renamed into place";
        case Arrival::Written:
            return text + ", files written in place by the writer account";
        case Arrival::Pausing:
            return text + ", files written in place by the writer account with pauses up to " +
                   std::to_string(longestPause.count()) + " ms";
    }
    return text;
}

// Empty items are dropped, so "a,,b," gives a and b, and an empty text gives an empty list. Blanks
// around an item are kept.
std::vector<std::string> SplitList(const std::string& text) {
    std::vector<std::string> items;
    std::istringstream in(text);
    for (std::string item; std::getline(in, item, ',');) {
        if (!item.empty()) {
            items.push_back(item);
        }
    }
    return items;
}

}  // namespace daskel::campaigns
