// Records how it was started, for the tests of programs that rules start. Appends to the file
// named by its first argument one record: each further argument as "arg <length> <bytes>",
// the descriptors it found open ("fds 0 1 2"), what its standard input is ("stdin <target>")
// and "end". Exits with status 0.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 2) {
        return 2;
    }
    std::vector<int> fds;
    if (DIR* dir = opendir("/proc/self/fd")) {
        const int own = dirfd(dir);
        while (const dirent* e = readdir(dir)) {
            if (e->d_name[0] != '.' && std::atoi(e->d_name) != own) {
                fds.push_back(std::atoi(e->d_name));
            }
        }
        closedir(dir);
    }
    std::string record = "argc " + std::to_string(argc - 2) + "\n";
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        record += "arg " + std::to_string(arg.size()) + " " + arg + "\n";
    }
    record += "fds";
    for (const int fd : fds) {
        record += " " + std::to_string(fd);
    }
    char target[256] = {};
    (void)!readlink("/proc/self/fd/0", target, sizeof target - 1);
    record += "\nstdin " + std::string(target) + "\nend\n";
    const int out = open(argv[1], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (out < 0 ||
        write(out, record.data(), record.size()) != static_cast<ssize_t>(record.size())) {
        return 1;
    }
    close(out);
    return 0;
}
