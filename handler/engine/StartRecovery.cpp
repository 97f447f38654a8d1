#include "handler/engine/StartRecovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "handler/common/protocol/RuleFileTask.h"
#include "handler/log/LogFile.h"
#include "handler/log/Messages.h"
#include "platform/Files.h"
#include "platform/Masks.h"

namespace daskel::handler {

namespace fs = std::filesystem;

namespace {

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};

// The names of the regular files in folder that keep(name) accepts; none when the folder
// cannot be read (the rule's own folder check tells about that).
std::vector<std::string> RegularFiles(const fs::path& folder,
                                      const std::function<bool(const std::string&)>& keep) {
    std::vector<std::string> names;
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return names;
    }
    std::unique_ptr<DIR, DirCloser> dir(fdopendir(fd));
    if (!dir) {
        close(fd);
        return names;
    }
    while (const dirent* entry = readdir(dir.get())) {
        const std::string name = entry->d_name;
        struct stat st;
        if (keep(name) && fstatat(dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode)) {
            names.push_back(name);
        }
    }
    return names;
}

bool Absolute(const std::string& path) {
    return !path.empty() && path.front() == '/';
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

// Removes the files that nobody holds.
void RemoveFree(const fs::path& folder, const std::vector<std::string>& names) {
    for (const auto& name : names) {
        const fs::path path = folder / name;
        if (platform::ProbeFileFree(path) == 0) {
            ::unlink(path.c_str());
        }
    }
}

}  // namespace

uint32_t RecoverLeftovers(const fs::path& logFolder, const std::string& profile,
                          ProfileSettings& settings) {
    // Each input folder once, with the masks of every enabled rule that reads it: only a
    // name such a rule would have taken can have been given the temporary name by us.
    std::vector<std::pair<std::string, std::vector<std::string>>> inputs;
    std::set<std::string> outputs;
    for (const auto& rule : settings.Rules) {
        if (rule.IsOn == 0) {
            continue;
        }
        if (Absolute(rule.PathIn)) {
            auto it = std::find_if(inputs.begin(), inputs.end(),
                                   [&](const auto& input) { return input.first == rule.PathIn; });
            if (it == inputs.end()) {
                inputs.emplace_back(rule.PathIn, std::vector<std::string>{});
                it = inputs.end() - 1;
            }
            it->second.insert(it->second.end(), rule.Masks.begin(), rule.Masks.end());
        }
        for (const std::string* folder : {&rule.PathOut, &rule.PathOut2, &rule.PathError}) {
            if (Absolute(*folder)) {
                outputs.insert(*folder);
            }
        }
    }

    for (const auto& input : inputs) {
        // Named apart, not bound: older compilers cannot capture a structured binding.
        const std::string& folder = input.first;
        const std::vector<std::string>& masks = input.second;
        const auto leftovers = RegularFiles(folder, [&](const std::string& name) {
            const std::string original = OriginalName(name);
            return !original.empty() && platform::MatchAnyMask(masks, original);
        });
        for (const auto& name : leftovers) {
            const fs::path temporary = fs::path(folder) / name;
            const fs::path original = fs::path(folder) / OriginalName(name);
            if (platform::ProbeFileFree(temporary) != 0 ||
                platform::MoveNoReplace(temporary, original) != 0) {
                continue;  // stays; the protocol skips the temporary name and says so
            }
            if (uint32_t rc =
                    WriteLog(logFolder, settings, profile, 0, Msg(MessageId::TemporaryNameRestored),
                             {}, {}, {temporary.string(), original.string()})) {
                return rc;
            }
        }
    }

    for (const auto& folder : outputs) {
        RemoveFree(folder, RegularFiles(folder, platform::IsPartialOutputName));
    }
    fs::path temporaries;
    if (platform::PrivateTempDir(temporaries) == 0) {
        RemoveFree(temporaries, RegularFiles(temporaries, [](const std::string& name) {
                       return name != "." && name != "..";
                   }));
    }
    return 0;
}

}  // namespace daskel::handler
