// Verification of any bytes as a signature. The first byte picks the call:
//   bits 0-1: 0 attached, 1 attached with the content stripped out, 2 detached over the
//             seeds' detached content, 3 detached through the chunked stream calls
//   bit 2:    the GOST identity's context instead of the RSA one
// The rest is the signature.
#include <cstring>

#include "FuzzSupport.h"

namespace {

using namespace daskel::fuzz;

MemoryBlock Block(const uint8_t* data, size_t size) {
    return MemoryBlock{static_cast<uint32_t>(size), 0, size ? const_cast<uint8_t*>(data) : nullptr};
}

void Streamed(QCERT_CTX ctx, VerifyParams& params, const MemoryBlock& signature) {
    QCERT_STREAM stream = nullptr;
    if (QCERT_StrVerifyInitMem(ctx, &params, &signature, &stream) != QCERT_OK) {
        return;
    }
    // Two chunks, so that a boundary falls inside the content.
    const auto* content = reinterpret_cast<const uint8_t*>(kDetachedContent.data());
    const size_t half = kDetachedContent.size() / 2;
    const MemoryBlock first = Block(content, half);
    const MemoryBlock second = Block(content + half, kDetachedContent.size() - half);
    QCERT_StrVerifyUpdateMem(ctx, &params, &stream, &first);
    QCERT_StrVerifyUpdateMem(ctx, &params, &stream, &second);
    MemoryBlock out{};
    VerifyResult result{};
    QCERT_StrVerifyFinalMem(ctx, &params, &stream, &out, &result);
    QCERT_FreeMem(ctx, out.Data);
    QCERT_FreeVerifyResult(ctx, &result);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    daskel::fuzz::Context("rsa-both");
    daskel::fuzz::Context("gost-both");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    const uint8_t mode = data[0];
    QCERT_CTX ctx = Context((mode & 4) != 0 ? "gost-both" : "rsa-both");
    const MemoryBlock signature = Block(data + 1, size - 1);
    VerifyParams params{};
    params.Checks = QCERT_VERIFY_CHECKS;
    // Found certificates stay out of the store: the runs must not change each other.
    params.Flags = QCERT_VERIFY_PKCS7 | QCERT_VERIFY_NO_COPY_TO_LOCAL;
    const MemoryBlock content =
        Block(reinterpret_cast<const uint8_t*>(kDetachedContent.data()), kDetachedContent.size());
    MemoryBlock out{};
    VerifyResult result{};
    switch (mode & 3) {
        case 0:
            QCERT_VerifyMem(ctx, &params, nullptr, &signature, nullptr, &result);
            break;
        case 1:
            params.Flags |= QCERT_VERIFY_STRIP;
            QCERT_VerifyMem(ctx, &params, nullptr, &signature, &out, &result);
            break;
        case 2:
            params.Flags |= QCERT_VERIFY_DETACHED;
            QCERT_VerifyMem(ctx, &params, &content, &signature, nullptr, &result);
            break;
        default:
            params.Flags |= QCERT_VERIFY_DETACHED;
            Streamed(ctx, params, signature);
            break;
    }
    // Read every entry as a caller would.
    for (uint32_t i = 0; i < result.Count; ++i) {
        const VerifyEntry& entry = result.Entries[i];
        if (entry.Certificate != nullptr && entry.Certificate->Subject != nullptr) {
            volatile size_t length = std::strlen(entry.Certificate->Subject);
            (void)length;
        }
    }
    QCERT_FreeMem(ctx, out.Data);
    QCERT_FreeVerifyResult(ctx, &result);
    DrainErrors(ctx);
    return 0;
}
