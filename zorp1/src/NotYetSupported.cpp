// Time stamps are not part of this version: each call fails with QCERT_E_NOT_SUPPORTED and
// a stack line that names it, leaving its outputs empty. Their Free call accepts the
// cleared blocks the callers pass.
#include "Context.h"
#include "Errors.h"

using namespace zorp1;

namespace {

uint32_t NotSupported(QCERT_CTX ctx, const char* function) {
    Context* c = FromHandle(ctx);
    CallScope scope(c);
    return ZORP1_FAIL(c, QCERT_E_NOT_SUPPORTED, function);
}

void Empty(MemoryBlock* block) {
    if (block != nullptr) {
        *block = MemoryBlock{};
    }
}

}  // namespace

extern "C" {

QCERT_API uint32_t QCERT_TspUrlStampPkcs7File(QCERT_CTX ctx, const TspStampRequest*, const char*,
                                              const char*, const char*) {
    return NotSupported(ctx, "QCERT_TspUrlStampPkcs7File");
}

QCERT_API uint32_t QCERT_TspUrlStampPkcs7Mem(QCERT_CTX ctx, const TspStampRequest*, const char*,
                                             const MemoryBlock*, MemoryBlock* result) {
    Empty(result);
    return NotSupported(ctx, "QCERT_TspUrlStampPkcs7Mem");
}

QCERT_API uint32_t QCERT_TspVerifyPkcs7File(QCERT_CTX ctx, const TspVerifyRequest*, const char*,
                                            TspVerifyResult* result) {
    if (result != nullptr) {
        *result = TspVerifyResult{};
    }
    return NotSupported(ctx, "QCERT_TspVerifyPkcs7File");
}

QCERT_API uint32_t QCERT_TspVerifyPkcs7Mem(QCERT_CTX ctx, const TspVerifyRequest*,
                                           const MemoryBlock*, TspVerifyResult* result) {
    if (result != nullptr) {
        *result = TspVerifyResult{};
    }
    return NotSupported(ctx, "QCERT_TspVerifyPkcs7Mem");
}

QCERT_API uint32_t QCERT_TspFreeVerifyResult(QCERT_CTX, TspVerifyResult* result) {
    if (result != nullptr) {
        *result = TspVerifyResult{};
    }
    return QCERT_OK;
}

}  // extern "C"
