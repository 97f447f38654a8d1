// Runs one use of the publishing service in a folder, for tests that load the fault injector
// into it, and prints each call's result as "<call> <code>" on a line of its own.
//
//   publishing_driver sync <folder> <count>  count files written and synced side by side
//   publishing_driver name <folder>          "a" named "b" by path, "c" named "d" in the folder
//   publishing_driver taken <folder>         "a" and "c" named over the existing "b" and "d"
//   publishing_driver folders <folder>       the folder synced alone, then with "sub" in a set
//                                            ("set:<folder> <code>" for each that failed)
//   publishing_driver takeback <folder>      "a" new, "x" moved to "b", "c" new, all taken back
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/OpenFiles.h"
#include "platform/Publishing.h"

namespace {

namespace fs = std::filesystem;
using namespace daskel::platform;

void Put(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

void Print(const std::string& call, uint32_t code) {
    std::printf("%s %u\n", call.c_str(), code);
}

int SyncSideBySide(const fs::path& folder, int count) {
    std::vector<UniqueFd> files;
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
        const fs::path path = folder / ("f" + std::to_string(i));
        files.emplace_back(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        const std::string content(4096, static_cast<char>('a' + i % 26));
        if (!files.back() || write(files.back().Get(), content.data(), content.size()) !=
                                 static_cast<ssize_t>(content.size())) {
            return 2;
        }
        fds.push_back(files.back().Get());
    }
    std::vector<uint32_t> codes;
    SyncDataTogether(fds, codes);
    for (int i = 0; i < count; ++i) {
        Print("f" + std::to_string(i), codes.at(static_cast<size_t>(i)));
    }
    return 0;
}

int Name(const fs::path& folder) {
    Put(folder / "a", "A");
    Put(folder / "c", "C");
    Print("path", NameNoReplace(folder / "a", folder / "b"));
    UniqueFd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    Print("at", NameNoReplace(dir.Get(), "c", dir.Get(), "d"));
    return 0;
}

int Taken(const fs::path& folder) {
    for (const char* name : {"a", "b", "c", "d"}) {
        Put(folder / name, name);
    }
    Print("path", NameNoReplace(folder / "a", folder / "b"));
    UniqueFd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    Print("at", NameNoReplace(dir.Get(), "c", dir.Get(), "d"));
    return 0;
}

int Folders(const fs::path& folder) {
    fs::create_directory(folder / "sub");
    Print("folder", SyncFolder(folder));
    FolderSyncs syncs;
    syncs.Add(folder);
    syncs.Add(folder / "sub");
    syncs.Add(folder);
    for (const auto& [failed, code] : syncs.SyncAll()) {
        Print("set:" + failed.filename().string(), code);
    }
    Print("set", 0);
    return 0;
}

int TakeBack(const fs::path& folder) {
    Put(folder / "a", "A");
    Put(folder / "x", "X");
    Put(folder / "c", "C");
    NamesGiven given;
    given.Named(folder / "a");
    Print("moved", NameNoReplace(folder / "x", folder / "b"));
    given.Moved(folder / "x", folder / "b");
    given.Named(folder / "c");
    given.TakeBack();
    Print("takeback", 0);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: publishing_driver sync|name|taken|folders|takeback <folder>\n");
        return 2;
    }
    const std::string use = argv[1];
    const fs::path folder = argv[2];
    if (use == "sync" && argc == 4) {
        return SyncSideBySide(folder, std::atoi(argv[3]));
    }
    if (use == "name") {
        return Name(folder);
    }
    if (use == "taken") {
        return Taken(folder);
    }
    if (use == "folders") {
        return Folders(folder);
    }
    if (use == "takeback") {
        return TakeBack(folder);
    }
    std::fprintf(stderr, "unknown use: %s\n", argv[1]);
    return 2;
}
