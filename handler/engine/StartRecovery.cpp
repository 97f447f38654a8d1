#include "handler/engine/StartRecovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <set>
#include <vector>

#include "handler/common/protocol/RuleFileTask.h"
#include "handler/common/protocol/TemporaryName.h"
#include "handler/log/LogFile.h"
#include "handler/log/Messages.h"
#include "platform/BusyProof.h"
#include "platform/Files.h"
#include "platform/Masks.h"
#include "platform/OpenFiles.h"
#include "platform/PrivateFolders.h"
#include "platform/Publishing.h"

namespace daskel::handler {

namespace fs = std::filesystem;

namespace {

bool Absolute(const std::string& path) {
    return !path.empty() && path.front() == '/';
}

bool IsFile(const fs::path& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool Missing(const fs::path& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// Whether the file at path is the one id names.
bool Is(const fs::path& path, const platform::FileId& id) {
    platform::FileId found;
    return platform::IdOf(path, found) == 0 && found == id;
}

// Whether nobody holds a file that a run of ours renamed: its change time is that rename's,
// so only its modification time can tell of a writer where the watch and a lease cannot.
bool FreeSinceOurRename(const fs::path& path) {
    platform::UniqueFd fd;
    return platform::OpenRegularFile(path, false, fd) == 0 &&
           platform::ProbeOpenFileFree(path, fd.Get()) == 0;
}

// A rename that never replaces, between names of one folder tree.
bool RenameNoReplace(const fs::path& from, const fs::path& to) {
    return platform::NameNoReplace(from, to) == 0;
}

// The name a temporary name stands for: "<name>.xtp" with a name that is not empty.
std::string OriginalName(const std::string& name) {
    const std::string suffix = "." + std::string(kTemporaryExtension);
    if (name.size() <= suffix.size() ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return {};
    }
    return name.substr(0, name.size() - suffix.size());
}

std::string PathList(const std::vector<fs::path>& paths) {
    std::string list;
    for (const auto& path : paths) {
        list += (list.empty() ? "'" : ", '") + path.string() + "'";
    }
    return list;
}

// The journal of the profile's last run, or of a profile no handler runs now, with what is
// left of it once taken back.
struct Leftovers {
    std::unique_ptr<JournalFile> file;  // null for the profile's own (its journal restarts)
    std::string scope;
    JournalState found;
    JournalState stays;
};

class Recovery {
  public:
    Recovery(const fs::path& logFolder, const std::string& profile, ProfileSettings& settings)
        : logFolder_(logFolder), profile_(profile), settings_(settings) {}

    uint32_t Run(RecoveryJournal& journal, WaitingNames* waiting, bool& rewritten) {
        rewritten = true;
        Leftovers own;
        own.scope = journal.File().Scope();
        own.found = journal.File().Read();
        // What is taken back must leave the journal, or a later start would take it back
        // again (an output set completed now, whose outputs consumers take meanwhile, would be
        // taken for one that never appeared). A journal that cannot be written anew now is
        // left as it is, and nothing is taken back.
        if (const uint32_t rc = journal.File().Rewrite(own.found)) {
            rewritten = false;
            return rc;
        }
        runs_.push_back(std::move(own));
        for (const auto& scope : JournalFile::Scopes()) {
            if (scope == runs_.front().scope) {
                continue;
            }
            Leftovers idle;
            bool held = false;
            if (JournalFile::OpenToTakeBack(scope, idle.file, held) != 0 || held) {
                continue;  // a running profile's, or one another start is taking back now
            }
            idle.scope = scope;
            idle.found = idle.file->Read();
            if (idle.file->Rewrite(idle.found) != 0) {
                continue;  // for a start that can write it anew
            }
            runs_.push_back(std::move(idle));
        }

        for (auto& run : runs_) {
            for (const auto& [id, set] : run.found.sets) {
                if (uint32_t rc = ResolveSet(set)) {
                    return rc;
                }
            }
        }
        for (auto& run : runs_) {
            RemoveParts(run);
            RemoveTemporaryFiles(run.scope);
        }
        RemoveLooseTemporaryFiles();
        for (auto& run : runs_) {
            if (uint32_t rc =
                    RestoreTemporaryNames(run, &run == &runs_.front() ? waiting : nullptr)) {
                return rc;
            }
        }

        if (const uint32_t rc = journal.Restart(runs_.front().stays)) {
            rewritten = false;
            return rc;
        }
        for (size_t i = 1; i < runs_.size(); ++i) {
            runs_[i].file->Rewrite(runs_[i].stays);
        }
        return 0;
    }

  private:
    uint32_t Record(MessageId message, const std::string& first, const std::string& second) {
        return WriteLog(logFolder_, settings_, profile_, 0, Msg(message), {}, {}, {first, second});
    }

    // Completed when every output is in place or staged, and every input is as it was noted
    // (or gone with its set); otherwise what appeared is taken away again.
    uint32_t ResolveSet(const SetNote& set) {
        if (set.recorded || set.outputs.empty()) {
            // Told a success (a pair of inputs alone is noted only after it), so it appeared
            // whole and its outputs may have been taken on since: what is left of its inputs
            // goes, unless written since.
            for (const auto& input : set.inputs) {
                if (Is(input.path, input.id) && AsNoted(input)) {
                    ::unlink(input.path.c_str());
                }
            }
            return 0;
        }
        if (TakenBackBefore(set)) {
            return 0;
        }
        bool complete = true;
        std::vector<bool> named;
        for (const auto& output : set.outputs) {
            const bool done = Is(output.final, output.id);
            named.push_back(done);
            if (!done && !(Is(output.part, output.id) && Missing(output.final))) {
                complete = false;
            }
        }
        for (const auto& input : set.inputs) {
            if (Is(input.path, input.id) && !AsNoted(input)) {
                complete = false;
            }
        }

        std::vector<fs::path> finals;
        std::set<fs::path> folders;
        for (size_t i = 0; complete && i < set.outputs.size(); ++i) {
            const SetOutput& output = set.outputs[i];
            if (!named[i]) {
                platform::UniqueFd staged(
                    ::open(output.part.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
                if (!staged || platform::SyncData(staged.Get()) != 0 ||
                    !RenameNoReplace(output.part, output.final)) {
                    complete = false;
                    break;
                }
                named[i] = true;
            }
            finals.push_back(output.final);
            folders.insert(output.final.parent_path());
            folders.insert(output.part.parent_path());
        }
        // Inputs go only once the outputs' names are durable; a folder that cannot be synced
        // takes the set back, and its inputs are handled again.
        for (const auto& folder : folders) {
            if (platform::SyncFolder(folder) != 0) {
                complete = false;
            }
        }
        if (complete) {
            for (const auto& input : set.inputs) {
                if (Is(input.path, input.id)) {
                    ::unlink(input.path.c_str());
                }
            }
            return set.recorded
                       ? 0
                       : Record(MessageId::OutputSetCompleted, set.subject, PathList(finals));
        }

        // Each output that appeared, and every staged one, goes (an input that had moved goes
        // back); the inputs keep their temporary names, which are taken back after.
        std::vector<fs::path> removed;
        for (size_t i = set.outputs.size(); i-- > 0;) {
            const SetOutput& output = set.outputs[i];
            if (output.moved) {
                // An input that had moved goes back to where it was.
                if (named[i] && Is(output.final, output.id) &&
                    RenameNoReplace(output.final, output.part)) {
                    removed.push_back(output.final);
                }
                continue;
            }
            if (named[i] && Is(output.final, output.id) && ::unlink(output.final.c_str()) == 0) {
                removed.push_back(output.final);
            }
            if (Is(output.part, output.id)) {
                ::unlink(output.part.c_str());
            }
        }
        if (removed.empty()) {
            return 0;
        }
        std::reverse(removed.begin(), removed.end());
        return Record(MessageId::OutputSetRemoved, set.subject, PathList(removed));
    }

    // A set whose consumed inputs are all gone appeared whole before (an input goes only after
    // its set has appeared), and was resolved by a start that could not note it: its outputs
    // may have been taken on since, and what is left of them stays.
    static bool TakenBackBefore(const SetNote& set) {
        bool consumed = false;
        for (const auto& input : set.inputs) {
            const bool moved = std::any_of(
                set.outputs.begin(), set.outputs.end(),
                [&](const SetOutput& output) { return output.moved && output.part == input.path; });
            if (moved) {
                continue;
            }
            if (Is(input.path, input.id)) {
                return false;
            }
            consumed = true;
        }
        return consumed;
    }

    // Whether an input is as its set's outputs were made of it, and nobody holds it.
    static bool AsNoted(const SetInput& input) {
        struct stat st;
        if (::lstat(input.path.c_str(), &st) != 0) {
            return true;  // gone: nothing left of it to keep
        }
        const int64_t modified =
            static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        return st.st_size == input.size && modified == input.modified &&
               FreeSinceOurRename(input.path);
    }

    static void RemoveParts(Leftovers& run) {
        for (const auto& part : run.found.parts) {
            if (!IsFile(part)) {
                continue;  // never made, or named since
            }
            if (platform::ProbeFileFree(part) == 0) {
                ::unlink(part.c_str());
            } else {
                run.stays.parts.insert(part);
            }
        }
    }

    // Removes the regular files of folder that nobody holds.
    static void RemoveFreeFiles(const fs::path& folder) {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(folder, ec)) {
            if (entry.is_regular_file(ec) && !entry.is_symlink(ec) &&
                platform::ProbeFileFree(entry.path()) == 0) {
                ::unlink(entry.path().c_str());
            }
        }
    }

    static void RemoveTemporaryFiles(const std::string& scope) {
        fs::path root;
        if (platform::PrivateTempRoot(root) != 0) {
            return;
        }
        const fs::path folder = root / scope;
        struct stat st;
        if (::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            RemoveFreeFiles(folder);
        }
    }

    // Files directly in the private temporary folder were made before each profile had its
    // own folder there.
    static void RemoveLooseTemporaryFiles() {
        fs::path root;
        if (platform::PrivateTempRoot(root) == 0) {
            RemoveFreeFiles(root);
        }
    }

    // Whether an enabled rule of the profile reads folder with a mask that name matches:
    // only such a rule could have given it its temporary name.
    bool ReadByARule(const fs::path& folder, const std::string& name) const {
        for (const auto& rule : settings_.Rules) {
            if (rule.IsOn != 0 && Absolute(rule.PathIn) && fs::path(rule.PathIn) == folder &&
                platform::MatchAnyMask(rule.Masks, name)) {
                return true;
            }
        }
        return false;
    }

    uint32_t RestoreTemporaryNames(Leftovers& run, WaitingNames* waiting) {
        for (const auto& [temporary, id] : run.found.temporaries) {
            uint32_t rc = 0;
            switch (Restore(temporary, id, rc)) {
                case Restored::Yes:
                    if (rc != 0) {
                        return rc;
                    }
                    break;
                case Restored::Busy:
                    if (waiting != nullptr) {
                        (*waiting)[temporary] = id;
                    }
                    [[fallthrough]];
                case Restored::No:
                    // It stays, still ours; the protocol skips the temporary name and says so.
                    run.stays.temporaries[temporary] = id;
                    break;
                case Restored::Gone:
                    break;
            }
        }
        return 0;
    }

  public:
    enum class Restored { Yes, Busy, No, Gone };
    // Gives the file its name back, told in both logs (rc: that record's error).
    Restored Restore(const fs::path& temporary, const platform::FileId& id, uint32_t& rc) {
        if (!Is(temporary, id)) {
            return Restored::Gone;  // gone, or another file under the name now: not ours
        }
        const std::string original = OriginalName(temporary.filename().string());
        const fs::path input = temporary.parent_path() / original;
        if (original.empty() || !ReadByARule(temporary.parent_path(), original)) {
            return Restored::No;
        }
        if (!FreeSinceOurRename(temporary)) {
            return Restored::Busy;
        }
        if (platform::MoveNoReplace(temporary, input) != 0) {
            return Restored::No;
        }
        rc = Record(MessageId::TemporaryNameRestored, temporary.string(), input.string());
        return Restored::Yes;
    }

  private:
    fs::path logFolder_;
    std::string profile_;
    ProfileSettings& settings_;
    std::vector<Leftovers> runs_;  // the profile's own first
};

}  // namespace

uint32_t RecoverLeftovers(const fs::path& logFolder, const std::string& profile,
                          ProfileSettings& settings, RecoveryJournal& journal,
                          WaitingNames* waiting, bool* rewritten) {
    Recovery recovery(logFolder, profile, settings);
    bool done = true;
    const uint32_t rc = recovery.Run(journal, waiting, done);
    if (rewritten != nullptr) {
        *rewritten = done;
    }
    return rc;
}

uint32_t RestoreWaitingNames(const fs::path& logFolder, const std::string& profile,
                             ProfileSettings& settings, WaitingNames& waiting) {
    Recovery recovery(logFolder, profile, settings);
    for (auto it = waiting.begin(); it != waiting.end();) {
        uint32_t rc = 0;
        const Recovery::Restored done = recovery.Restore(it->first, it->second, rc);
        if (done == Recovery::Restored::Busy) {
            ++it;
            continue;
        }
        if (done == Recovery::Restored::Yes) {
            TemporaryNameLeft(it->first);
        }
        it = waiting.erase(it);
        if (rc != 0) {
            return rc;
        }
    }
    return 0;
}

}  // namespace daskel::handler
