// The records that argv-dump appends, read back.
#pragma once

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace daskel::testing {

struct ArgvRecord {
    std::vector<std::string> args;  // after the record file's name
    std::vector<int> fds;           // open when it started
    std::string stdinTarget;
};

inline std::vector<ArgvRecord> ReadArgvRecords(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    std::vector<ArgvRecord> records;
    ArgvRecord current;
    size_t pos = 0;
    const auto line = [&]() {
        const size_t nl = text.find('\n', pos);
        std::string l = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? text.size() : nl + 1;
        return l;
    };
    while (pos < text.size()) {
        if (text.compare(pos, 4, "arg ") == 0) {
            const size_t blank = text.find(' ', pos + 4);
            const size_t length = std::strtoul(text.c_str() + pos + 4, nullptr, 10);
            current.args.push_back(text.substr(blank + 1, length));
            pos = blank + 1 + length + 1;
            continue;
        }
        const std::string l = line();
        if (l.rfind("fds", 0) == 0) {
            for (size_t at = 3; at < l.size();) {
                char* end = nullptr;
                current.fds.push_back(static_cast<int>(std::strtol(l.c_str() + at, &end, 10)));
                at = static_cast<size_t>(end - l.c_str());
            }
        } else if (l.rfind("stdin ", 0) == 0) {
            current.stdinTarget = l.substr(6);
        } else if (l == "end") {
            records.push_back(current);
            current = {};
        }
    }
    return records;
}

}  // namespace daskel::testing
