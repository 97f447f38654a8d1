// The ZIP kit's reader over a memory block: every entry's information, every entry
// inflated into a bounded buffer, and the first into a file.
#include <algorithm>
#include <vector>

#include "FuzzSupport.h"
#include "handler/common/codecs/ZipKit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace daskel::handler;
    using namespace daskel::fuzz;
    uint32_t rc = 0;
    ZipReaderPtr reader = ZipReaderOpen(data, size, rc);
    if (!reader) {
        return 0;
    }
    ZipEntryInfo count;
    if (ZipReaderGetEntry(*reader, -1, count) == kZipOk) {
        // A hostile directory may claim any number of entries; a few show every path.
        const int64_t entries = std::min<int64_t>(count.index, 8);
        for (int64_t i = 0; i < entries; ++i) {
            ZipEntryInfo info;
            if (ZipReaderGetEntry(*reader, i, info) != kZipOk) {
                continue;
            }
            std::vector<uint8_t> buffer(
                static_cast<size_t>(std::min<uint64_t>(info.uncompressedSize, 1 << 20)));
            ZipReaderExtractToMemory(*reader, i, buffer.data(), buffer.size());
        }
        if (entries > 0) {
            ZipReaderExtractToFile(*reader, 0, FreshPath("entry"));
        }
    }
    ZipReaderClose(std::move(reader));
    return 0;
}
