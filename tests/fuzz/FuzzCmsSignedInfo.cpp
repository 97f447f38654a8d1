// QCERT_SignedInfoMem on any bytes: the kind and count of signatures, or a clean refusal.
#include "FuzzSupport.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    daskel::fuzz::Context("rsa-both");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace daskel::fuzz;
    QCERT_CTX ctx = Context("rsa-both");
    MemoryBlock block{static_cast<uint32_t>(size), 0, const_cast<uint8_t*>(data)};
    if (size == 0) {
        block.Data = nullptr;
    }
    SignedInfoResult result{};
    QCERT_SignedInfoMem(ctx, &block, &result);
    QCERT_FreeSignedInfoResult(ctx, &result);
    DrainErrors(ctx);
    return 0;
}
