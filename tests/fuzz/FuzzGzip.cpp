// The gzip readers: the first byte's bit 0 picks the file reader (every member, streamed)
// or the memory reader (the first member); the rest is the data.
#include <string>

#include "FuzzSupport.h"
#include "handler/common/codecs/GzipCodec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace daskel::handler;
    using namespace daskel::fuzz;
    if (size < 1) {
        return 0;
    }
    std::string error;
    if ((data[0] & 1) != 0) {
        const auto input = ScratchFile("data.gz", data + 1, size - 1);
        GunzipFile(input, FreshPath("data"), error);
    } else {
        const daskel::handler::MemoryBlock input{static_cast<uint32_t>(size - 1),
                                                 const_cast<uint8_t*>(data + 1)};
        HeapBlock output;
        GunzipBuffer(input, output, error);
    }
    return 0;
}
