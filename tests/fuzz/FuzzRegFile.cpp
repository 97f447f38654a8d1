// The `.reg` text reader that `daskel-reg import` applies to the configuration store.
#include <string_view>
#include <vector>

#include "platform/RegFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace daskel::platform;
    std::vector<RegFileEntry> entries;
    RegFileError error;
    ParseRegFile(std::string_view(reinterpret_cast<const char*>(data), size), entries, error);
    (void)error.Text();
    return 0;
}
