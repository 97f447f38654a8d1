// QCERT_DecryptMem on any bytes. The first byte's bit 0 picks the GOST identity's context
// instead of the RSA one; the rest is the message.
#include "FuzzSupport.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    daskel::fuzz::Context("rsa-both");
    daskel::fuzz::Context("gost-both");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace daskel::fuzz;
    if (size < 1) {
        return 0;
    }
    QCERT_CTX ctx = Context((data[0] & 1) != 0 ? "gost-both" : "rsa-both");
    MemoryBlock message{static_cast<uint32_t>(size - 1), 0,
                        size > 1 ? const_cast<uint8_t*>(data + 1) : nullptr};
    DecryptParams params{};
    params.Flags = QCERT_DECRYPT_FLAGS;
    params.Parameter = QCERT_DECRYPT_PARAMETER;
    MemoryBlock content{};
    DecryptResult result{};
    QCERT_DecryptMem(ctx, &params, &message, &content, &result);
    QCERT_FreeMem(ctx, content.Data);
    QCERT_FreeDecryptResult(ctx, &result);
    DrainErrors(ctx);
    return 0;
}
