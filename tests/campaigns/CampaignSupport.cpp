#include "CampaignSupport.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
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

constexpr const char* kCsProfile = "Campaign RSA";

bool IsTemporaryName(const std::string& name) {
    return name.size() > 4 && name.compare(name.size() - 4, 4, ".xtp") == 0;
}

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

std::vector<std::string> Chain::Names() {
    return {"crypt", "sign", "move", "base64", "pack"};
}

Chain::Chain(const std::string& name, HandlerSandbox& box) : name_(name), box_(box) {
    const auto rule = [&](e2e::RuleSpec spec, Form input) {
        spec.description = name + " " + spec.operation;
        if (!stages_.empty()) {
            spec.in = stages_.back().folders.out;
        }
        stages_.push_back({spec.operation, input, box_.AddRule(spec)});
    };
    if (name == "crypt") {
        csProfile_ = kCsProfile;
        const std::string me = zorp1test::TestPki::Get().Identity("rsa-both").subject;
        rule({.operation = "ENCR", .csProfile = kCsProfile, .zipFile = 1, .recipients = {me}},
             Form::Plain);
        rule({.operation = "DECR", .csProfile = kCsProfile, .zipFile = 1}, Form::EncryptedZip);
    } else if (name == "sign") {
        // Signed, verified as it is, then verified and stripped back to the original.
        csProfile_ = kCsProfile;
        rule({.operation = "SIGN", .csProfile = kCsProfile}, Form::Plain);
        rule({.operation = "CHCK", .csProfile = kCsProfile}, Form::Signed);
        rule({.operation = "CHKX", .csProfile = kCsProfile}, Form::Signed);
    } else if (name == "move") {
        rule({.operation = "MOVE"}, Form::Plain);
    } else if (name == "pack") {
        rule({.operation = "PACK"}, Form::Plain);
        rule({.operation = "UNPK"}, Form::Archive);
    } else if (name == "base64") {
        rule({.operation = "B64E"}, Form::Plain);
        rule({.operation = "B64D"}, Form::Base64);
    } else {
        throw std::invalid_argument("no chain named " + name);
    }
}

std::vector<std::unique_ptr<Chain>> MakeChains(const std::vector<std::string>& names,
                                               HandlerSandbox& box) {
    // One CS profile serves every chain that needs one.
    if (std::find(names.begin(), names.end(), "crypt") != names.end() ||
        std::find(names.begin(), names.end(), "sign") != names.end()) {
        box.AddCsProfile(kCsProfile, "rsa-both");
    }
    std::vector<std::unique_ptr<Chain>> chains;
    for (const auto& name : names) {
        chains.push_back(std::make_unique<Chain>(name, box));
    }
    return chains;
}

Chain::~Chain() {
    if (ctx_ != nullptr) {
        QCERT_Uninitialize(ctx_);
    }
}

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
            if (!platform::IsPartialOutputName(entry.path().filename().string())) {
                return true;
            }
        }
    }
    return false;
}

QCERT_CTX Chain::Context() {
    if (ctx_ == nullptr && !csProfile_.empty()) {
        QCERT_Initialize(csProfile_.c_str(),
                         QCERT_INIT_OWN_KEY | QCERT_INIT_NO_CRL_REFRESH | QCERT_INIT_NO_LDAP,
                         &ctx_);
    }
    return ctx_;
}

bool Chain::Decode(Form form, const fs::path& file, std::vector<Content>& contents) {
    const fs::path work = box_.Root() / "decoded";
    std::error_code ec;
    fs::remove_all(work, ec);
    fs::create_directories(work);
    const std::string name = file.filename().string();
    switch (form) {
        case Form::Plain:
            contents.push_back({name, e2e::ReadBytes(file)});
            return true;
        case Form::EncryptedZip: {
            DecryptParams params{};
            params.Flags = QCERT_DECRYPT_FLAGS;
            params.Parameter = QCERT_DECRYPT_PARAMETER;
            DecryptResult result{};
            const fs::path zip = work / "archive.zip";
            const uint32_t rc =
                QCERT_DecryptFile(Context(), &params, file.c_str(), zip.c_str(), &result);
            QCERT_FreeDecryptResult(Context(), &result);
            std::string error;
            if (rc != 0 || handler::UnzipSingleFile(zip, work / "plain", error) != 0) {
                return false;
            }
            contents.push_back({name, e2e::ReadBytes(work / "plain")});
            return true;
        }
        case Form::Signed: {
            // Every signature must verify, and the content is what was signed.
            VerifyParams params{};
            params.Flags = QCERT_VERIFY_PKCS7 | QCERT_VERIFY_STRIP | QCERT_VERIFY_NO_COPY_TO_LOCAL;
            params.StripCount = 1;
            params.Checks = QCERT_VERIFY_CHECKS;
            VerifyResult result{};
            const fs::path plain = work / "plain";
            uint32_t rc =
                QCERT_VerifyFile(Context(), &params, nullptr, file.c_str(), plain.c_str(), &result);
            for (uint32_t i = 0; rc == 0 && i < result.Count; ++i) {
                rc = result.Entries[i].Status;
            }
            const bool verified = rc == 0 && result.Count > 0;
            QCERT_FreeVerifyResult(Context(), &result);
            if (!verified) {
                return false;
            }
            contents.push_back({name, e2e::ReadBytes(plain)});
            return true;
        }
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
            if (!reader || handler::ZipReaderGetEntry(*reader, -1, count) != 0) {
                return false;
            }
            for (int64_t i = 0; i < count.index; ++i) {
                handler::ZipEntryInfo info;
                const fs::path entry = work / std::to_string(i);
                if (handler::ZipReaderGetEntry(*reader, i, info) != 0 ||
                    handler::ZipReaderExtractToFile(*reader, i, entry) != 0) {
                    return false;
                }
                contents.push_back({info.name, e2e::ReadBytes(entry)});
            }
            return handler::ZipReaderClose(std::move(reader)) == 0;
        }
    }
    return false;
}

std::string Originals::Drop(const fs::path& folder, const fs::path& staging, size_t size,
                            uint32_t seed) {
    char stem[32];
    std::snprintf(stem, sizeof(stem), "f%06zu", ++next_);
    const std::string name = std::string(stem) + (seed % 2 == 0 ? ".bin" : ".txt");
    const std::string bytes = e2e::Pattern(size, seed);
    fs::create_directories(staging);
    e2e::WriteBytes(staging / name, bytes);
    fs::rename(staging / name, folder / name);
    bytes_.emplace(stem, bytes);
    return name;
}

const std::string* Originals::Find(const std::string& stem) const {
    const auto it = bytes_.find(stem);
    return it == bytes_.end() ? nullptr : &it->second;
}

std::string Originals::StemOf(const std::string& fileName) {
    std::string stem = fileName.substr(0, fileName.find('.'));
    const size_t tilde = stem.find('~');
    if (tilde != std::string::npos &&
        std::all_of(stem.begin() + static_cast<std::ptrdiff_t>(tilde) + 1, stem.end(),
                    [](unsigned char c) { return std::isxdigit(c) != 0; })) {
        stem.resize(tilde);
    }
    return stem;
}

void Census::Add(const Census& other) {
    originals += other.originals;
    delivered += other.delivered;
    duplicates += other.duplicates;
    inError += other.inError;
    pending += other.pending;
    problems.insert(problems.end(), other.problems.begin(), other.problems.end());
}

std::string Census::Counts() const {
    return std::to_string(delivered) + " delivered, " + std::to_string(duplicates) +
           " duplicates, " + std::to_string(inError) + " in error folders";
}

Census TakeCensus(Chain& chain, const Originals& originals, const HandlerSandbox& box,
                  bool settled) {
    Census census;
    census.originals = originals.Count();
    enum Place { kPending, kError, kDelivered };
    std::map<std::string, std::array<int, 3>> copies;  // whole copies of each original
    const auto problem = [&](const fs::path& file, const std::string& what) {
        census.problems.push_back(chain.Name() + ": " + Describe(file, box) + ": " + what);
    };
    const auto look = [&](const fs::path& file, Form form, Place place) {
        const std::string name = file.filename().string();
        if (platform::IsPartialOutputName(name)) {
            problem(file, "an unfinished output");
            return;
        }
        // Under its temporary name a file is stranded, not lost: it still counts.
        if (IsTemporaryName(name) && settled) {
            problem(file, "left under its temporary name");
        }
        std::vector<Chain::Content> contents;
        if (!chain.Decode(form, file, contents)) {
            problem(file, "cannot be read back");
            return;
        }
        for (const auto& [entry, bytes] : contents) {
            const std::string stem = Originals::StemOf(fs::path(entry).filename().string());
            const std::string* original = originals.Find(stem);
            if (original == nullptr) {
                problem(file, "holds " + entry + ", none of the originals");
            } else if (bytes != *original) {
                problem(file, entry + " damaged: " + std::to_string(bytes.size()) +
                                  " bytes where " + std::to_string(original->size()) + " went in");
            } else {
                ++copies[stem][place];
            }
        }
    };
    const auto& stages = chain.Stages();
    for (const auto& stage : stages) {
        for (const auto& file : FilesIn(stage.folders.in)) {
            look(file, stage.input, kPending);
        }
        for (const auto& file : FilesIn(stage.folders.error)) {
            look(file, stage.input, kError);
        }
    }
    for (const auto& file : FilesIn(chain.Outbox())) {
        look(file, Form::Plain, kDelivered);
    }
    size_t waiting = 0;
    for (const auto& [stem, places] : copies) {
        waiting += static_cast<size_t>(places[kPending]);
    }
    for (const auto& [stem, bytes] : originals.All()) {
        const auto it = copies.find(stem);
        if (it == copies.end()) {
            census.problems.push_back(chain.Name() + ": " + stem + " LOST (" +
                                      std::to_string(bytes.size()) + " bytes)");
            continue;
        }
        const auto& [pending, inError, delivered] = it->second;
        // Where it went first; further whole copies were made by processing it again.
        if (delivered > 0) {
            ++census.delivered;
        } else if (inError > 0) {
            ++census.inError;
        } else {
            ++census.pending;
        }
        census.duplicates += static_cast<size_t>(std::max(0, delivered - 1));
    }
    if (settled) {
        if (waiting > 0) {
            census.problems.push_back(chain.Name() + ": " + std::to_string(waiting) +
                                      " files still wait in an input folder");
        }
        // The handler's private folders, where packing archives (which may hold plaintext)
        // are made; only its lock files stay there.
        for (const char* sub : {"run", "tmp", "cache"}) {
            for (const auto& file : FilesIn(box.Root() / sub)) {
                const std::string relative = fs::relative(file, box.Root() / sub).string();
                if (relative.rfind("daskel", 0) == 0 && file.extension() != ".lock") {
                    problem(file, "left in the handler's private folder");
                }
            }
        }
    }
    return census;
}

Census FinishAndTakeCensus(const std::vector<Lane>& lanes, HandlerSandbox& box,
                           std::chrono::milliseconds quiet, std::chrono::seconds limit) {
    std::vector<Chain*> chains;
    for (const auto& lane : lanes) {
        chains.push_back(lane.chain);
    }
    box.SetStartEnvironment({});
    const size_t starts = box.StartRecords();
    box.Start();
    const bool settled = box.WaitForStartRecord(starts + 1, std::chrono::seconds(60)) &&
                         WaitUntilSettled(chains, box, quiet, limit);
    const int stopped = box.Stop();
    Census census;
    for (const auto& lane : lanes) {
        census.Add(TakeCensus(*lane.chain, *lane.originals, box, true));
    }
    if (!settled) {
        census.problems.push_back("the last run never settled");
    }
    if (stopped != 0) {
        census.problems.push_back("the last run did not stop cleanly: " + box.HandlerStderr());
    }
    return census;
}

bool WaitUntilSettled(const std::vector<Chain*>& chains, HandlerSandbox& box,
                      std::chrono::milliseconds quiet, std::chrono::seconds limit) {
    const auto start = std::chrono::steady_clock::now();
    auto changed = start;
    std::string last;
    for (;;) {
        bool pending = false;
        std::ostringstream listing;
        for (const Chain* chain : chains) {
            pending = pending || chain->Pending();
            for (const auto& folder : chain->Folders()) {
                for (const auto& file : FilesIn(folder)) {
                    std::error_code ec;
                    listing << file.string() << ' ' << fs::file_size(file, ec) << '\n';
                }
            }
        }
        const auto now = std::chrono::steady_clock::now();
        if (!pending || !box.Running() || box.WaitForExit(std::chrono::milliseconds(0))) {
            return true;
        }
        if (listing.str() != last) {
            last = listing.str();
            changed = now;
        } else if (now - changed >= quiet) {
            return true;
        }
        if (now - start >= limit) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void KeepCopy(const HandlerSandbox& box, const fs::path& target) {
    std::error_code ec;
    fs::remove_all(target, ec);
    for (auto it = fs::recursive_directory_iterator(box.Root(), ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const fs::path to = target / fs::relative(it->path(), box.Root());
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
    return DASKEL_FAULT_INJECTOR;
}

void EndWholeGroupOnSignal() {
    ::setpgid(0, 0);
    struct sigaction action {};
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

std::string Arguments::Text() {
    if (at_ + 1 >= argc_) {
        std::fprintf(stderr, "%s needs a value\n", argv_[at_]);
        std::exit(2);
    }
    return argv_[++at_];
}

int Arguments::Number(int least) {
    return std::max(least, std::atoi(Text().c_str()));
}

std::vector<std::string> Arguments::List() {
    return SplitList(Text());
}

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
