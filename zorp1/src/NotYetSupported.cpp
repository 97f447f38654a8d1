// Signing, verification, time stamps and chunked streams are not part of this version:
// each call fails with QCERT_E_NOT_SUPPORTED and a stack line that names it, leaving its
// outputs empty. Their Free calls accept the cleared blocks the callers pass.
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

void Close(QCERT_STREAM* stream) {
    if (stream != nullptr) {
        *stream = nullptr;
    }
}

}  // namespace

extern "C" {

QCERT_API uint32_t QCERT_SignFile(QCERT_CTX ctx, const SignParams*, const char*, const char*,
                                  const char*) {
    return NotSupported(ctx, "QCERT_SignFile");
}

QCERT_API uint32_t QCERT_StrSignFile(QCERT_CTX ctx, const SignParams*, const char*, const char*,
                                     const char*) {
    return NotSupported(ctx, "QCERT_StrSignFile");
}

QCERT_API uint32_t QCERT_SignMem(QCERT_CTX ctx, const SignParams*, const MemoryBlock*,
                                 const MemoryBlock*, MemoryBlock* result) {
    Empty(result);
    return NotSupported(ctx, "QCERT_SignMem");
}

QCERT_API uint32_t QCERT_StrSignInitMem(QCERT_CTX ctx, const SignParams*, const MemoryBlock*,
                                        QCERT_STREAM* stream) {
    Close(stream);
    return NotSupported(ctx, "QCERT_StrSignInitMem");
}

QCERT_API uint32_t QCERT_StrSignUpdateMem(QCERT_CTX ctx, const SignParams*, QCERT_STREAM* stream,
                                          const MemoryBlock*) {
    Close(stream);
    return NotSupported(ctx, "QCERT_StrSignUpdateMem");
}

QCERT_API uint32_t QCERT_StrSignFinalMem(QCERT_CTX ctx, const SignParams*, QCERT_STREAM* stream,
                                         MemoryBlock* result) {
    Close(stream);
    Empty(result);
    return NotSupported(ctx, "QCERT_StrSignFinalMem");
}

QCERT_API uint32_t QCERT_DetachSignFile(QCERT_CTX ctx, const char*, const char*, const char*) {
    return NotSupported(ctx, "QCERT_DetachSignFile");
}

QCERT_API uint32_t QCERT_SignedInfoFile(QCERT_CTX ctx, const char*, SignedInfoResult* result) {
    if (result != nullptr) {
        *result = SignedInfoResult{};
    }
    return NotSupported(ctx, "QCERT_SignedInfoFile");
}

QCERT_API uint32_t QCERT_SignedInfoMem(QCERT_CTX ctx, const MemoryBlock*,
                                       SignedInfoResult* result) {
    if (result != nullptr) {
        *result = SignedInfoResult{};
    }
    return NotSupported(ctx, "QCERT_SignedInfoMem");
}

QCERT_API uint32_t QCERT_FreeSignedInfoResult(QCERT_CTX, SignedInfoResult* result) {
    if (result != nullptr) {
        *result = SignedInfoResult{};
    }
    return QCERT_OK;
}

QCERT_API uint32_t QCERT_VerifyFile(QCERT_CTX ctx, const VerifyParams*, const char*, const char*,
                                    const char*, VerifyResult* result) {
    if (result != nullptr) {
        *result = VerifyResult{};
    }
    return NotSupported(ctx, "QCERT_VerifyFile");
}

QCERT_API uint32_t QCERT_StrVerifyFile(QCERT_CTX ctx, const VerifyParams*, const char*, const char*,
                                       const char*, VerifyResult* result) {
    if (result != nullptr) {
        *result = VerifyResult{};
    }
    return NotSupported(ctx, "QCERT_StrVerifyFile");
}

QCERT_API uint32_t QCERT_VerifyMem(QCERT_CTX ctx, const VerifyParams*, const MemoryBlock*,
                                   const MemoryBlock*, MemoryBlock* content, VerifyResult* result) {
    Empty(content);
    if (result != nullptr) {
        *result = VerifyResult{};
    }
    return NotSupported(ctx, "QCERT_VerifyMem");
}

QCERT_API uint32_t QCERT_StrVerifyInitMem(QCERT_CTX ctx, const VerifyParams*, const MemoryBlock*,
                                          QCERT_STREAM* stream) {
    Close(stream);
    return NotSupported(ctx, "QCERT_StrVerifyInitMem");
}

QCERT_API uint32_t QCERT_StrVerifyUpdateMem(QCERT_CTX ctx, const VerifyParams*,
                                            QCERT_STREAM* stream, const MemoryBlock*) {
    Close(stream);
    return NotSupported(ctx, "QCERT_StrVerifyUpdateMem");
}

QCERT_API uint32_t QCERT_StrVerifyFinalMem(QCERT_CTX ctx, const VerifyParams*, QCERT_STREAM* stream,
                                           MemoryBlock* result, VerifyResult* verifyResult) {
    Close(stream);
    Empty(result);
    if (verifyResult != nullptr) {
        *verifyResult = VerifyResult{};
    }
    return NotSupported(ctx, "QCERT_StrVerifyFinalMem");
}

QCERT_API uint32_t QCERT_FreeVerifyResult(QCERT_CTX, VerifyResult* result) {
    if (result != nullptr) {
        *result = VerifyResult{};
    }
    return QCERT_OK;
}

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
