// The Base64 file decoder of B64D, with its armour lines and line breaks.
#include "FuzzSupport.h"
#include "handler/common/codecs/Base64File.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace daskel::fuzz;
    const auto input = ScratchFile("data.b64", data, size);
    daskel::handler::Base64ConvertFile(input, FreshPath("data"), false);
    return 0;
}
