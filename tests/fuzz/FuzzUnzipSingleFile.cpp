// The one-entry archive reader that DECR and DCCX use on a decrypted archive.
#include <string>

#include "FuzzSupport.h"
#include "handler/common/codecs/SingleFileZip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace daskel::fuzz;
    const auto archive = ScratchFile("archive.zip", data, size);
    std::string error;
    daskel::handler::UnzipSingleFile(archive, FreshPath("unzipped"), error);
    return 0;
}
