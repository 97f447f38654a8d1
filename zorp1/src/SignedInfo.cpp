// QCERT_SignedInfoFile, QCERT_SignedInfoMem and QCERT_FreeSignedInfoResult: the kind of a
// signed message and its number of signatures, read without verifying anything. The
// content is skipped as it streams past, so a file of any size costs no memory.
#include <string>

#include "Context.h"
#include "Errors.h"
#include "SignedData.h"
#include "SignedFiles.h"
#include "platform/OpenFiles.h"

namespace zorp1 {

namespace {

uint32_t SignedInfo(Context* ctx, ByteSource& source, const std::string& what,
                    SignedInfoResult& result) {
    SignedDataReader reader(source);
    if (!reader.Read(nullptr)) {
        return ReadFailure(ctx, reader, what);
    }
    const SignedParts& parts = reader.Parts();
    if (parts.signerInfos.empty()) {
        return ZORP1_FAIL(ctx, QCERT_E_NO_SIGNATURE, what + ": SignedData without signatures");
    }
    result.Kind = QCERT_KIND_PKCS7 | (parts.hasContent ? 0u : QCERT_KIND_DETACHED);
    result.SignatureCount = static_cast<uint32_t>(parts.signerInfos.size());
    return QCERT_OK;
}

}  // namespace
}  // namespace zorp1

using namespace zorp1;

extern "C" {

QCERT_API uint32_t QCERT_SignedInfoFile(QCERT_CTX ctx, const char* path, SignedInfoResult* result) {
    Context* c = FromHandle(ctx);
    CallScope scope(c);
    if (result != nullptr) {
        *result = SignedInfoResult{};
    }
    if (c == nullptr || path == nullptr || result == nullptr) {
        return QCERT_E_BAD_PARAMETER;
    }
    platform::UniqueFd fd;
    if (const uint32_t rc = OpenInput(c, path, fd); rc != QCERT_OK) {
        return rc;
    }
    FdSource source(fd.Get());
    return SignedInfo(c, source, QuotedPath(path), *result);
}

QCERT_API uint32_t QCERT_SignedInfoMem(QCERT_CTX ctx, const MemoryBlock* data,
                                       SignedInfoResult* result) {
    Context* c = FromHandle(ctx);
    CallScope scope(c);
    if (result != nullptr) {
        *result = SignedInfoResult{};
    }
    if (c == nullptr || !ValidBlock(data) || result == nullptr) {
        return QCERT_E_BAD_PARAMETER;
    }
    MemorySource source(data->Data, data->Length);
    return SignedInfo(c, source, "data block", *result);
}

// Nothing is kept behind the result; it is cleared so that a second release is harmless.
QCERT_API uint32_t QCERT_FreeSignedInfoResult(QCERT_CTX, SignedInfoResult* result) {
    if (result != nullptr) {
        *result = SignedInfoResult{};
    }
    return QCERT_OK;
}

}  // extern "C"
