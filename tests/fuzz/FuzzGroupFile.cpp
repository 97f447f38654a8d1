// The certificate chooser's reading of a user groups file (".grx"): the file is read whole
// and cut into subjects, which are merged into the found list twice (the second merge adds
// nothing); written back by our writer, the found list must read back unchanged. Byte 0
// bit 0 picks the Russian edition (cp1251 for a text that is not UTF-8) instead of the
// English one (cp1252); the rest is the file.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "configuration/core/GroupFile.h"
#include "platform/Text.h"

namespace {

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "group file: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace daskel;
    using namespace daskel::configuration;
    if (size < 1) {
        return 0;
    }
    platform::SetEdition((data[0] & 1) != 0 ? platform::Edition::Russian
                                            : platform::Edition::English);
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    const fuzz::fs::path file = fuzz::ScratchFile("group.grx", data + 1, size - 1);
    std::vector<std::string> subjects;
    if (!ReadGroupFile(file, subjects, nullptr)) {
        Fail("the file cannot be read");
    }
    if (subjects != ParseGroupFileText(bytes)) {
        Fail("the file reads otherwise than its text");
    }
    for (const auto& subject : subjects) {
        if (subject.find('=') == std::string::npos || subject.find("\r\n") != std::string::npos ||
            subject.find('\0') != std::string::npos) {
            Fail("a line that is no subject was taken");
        }
    }

    std::vector<std::string> found;
    MergeSubjects(found, subjects);
    const size_t merged = found.size();
    MergeSubjects(found, subjects);
    if (found.size() != merged || merged > subjects.size()) {
        Fail("merging twice adds subjects");
    }
    if (ParseGroupFileText(GroupFileText(found)) != found) {
        Fail("the subjects written do not read back");
    }
    return 0;
}
