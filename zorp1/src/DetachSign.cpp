// QCERT_DetachSignFile: an attached signed file split into its content and a detached
// signature that holds every signature of it, unchanged. Nothing is verified. Both outputs
// appear together or not at all.
#include <string>

#include "Context.h"
#include "Errors.h"
#include "SignedData.h"
#include "SignedFiles.h"
#include "platform/OpenFiles.h"

namespace zorp1 {

namespace {

// Content goes to its sink while the input is being parsed, and the signature is encoded only once
// parsing has ended. Both sinks are created before any reading, so an output path that cannot be
// used fails first.
uint32_t DetachSignFile(Context* ctx, const char* inputPath, const char* contentPath,
                        const char* signaturePath) {
    platform::UniqueFd fd;
    if (const uint32_t rc = OpenInput(ctx, inputPath, fd); rc != QCERT_OK) {
        return rc;
    }
    SignedFileSink content(ctx);
    SignedFileSink signature(ctx);
    if (const uint32_t rc = content.Create(contentPath); rc != QCERT_OK) {
        return rc;
    }
    if (const uint32_t rc = signature.Create(signaturePath); rc != QCERT_OK) {
        return rc;
    }
    FdSource source(fd.Get());
    SignedDataReader reader(source);
    const std::string what = QuotedPath(inputPath);
    // The lambda passes each piece of content on as it is found, and its failure ends the read.
    // Whether there are signatures or content is known only afterwards, so the checks below run
    // with content possibly written but not committed.
    if (!reader.Read([&](const uint8_t* data, size_t size) { return content.Write(data, size); })) {
        return ReadFailure(ctx, reader, what);
    }
    // Tested before the content, so an input with neither signatures nor content reports
    // QCERT_E_NO_SIGNATURE.
    if (reader.Parts().signerInfos.empty()) {
        return ZORP1_FAIL(ctx, QCERT_E_NO_SIGNATURE, what + ": SignedData without signatures");
    }
    if (!reader.Parts().hasContent) {
        return ZORP1_FAIL(ctx, QCERT_E_ATTACHED_DETACHED,
                          what + ": the signature is detached already; it holds no content");
    }
    const Bytes detached = EncodeDetached(reader.Parts());
    if (const uint32_t rc = signature.Write(detached.data(), detached.size()); rc != QCERT_OK) {
        return rc;
    }
    if (const uint32_t rc = content.Commit(); rc != QCERT_OK) {
        return rc;
    }
    // The content is already committed here, so a failure must take it away again. A failed
    // content commit needs no such step, as the signature is still uncommitted then.
    if (const uint32_t rc = signature.Commit(); rc != QCERT_OK) {
        content.Remove();
        return rc;
    }
    return QCERT_OK;
}

}  // namespace
}  // namespace zorp1

using namespace zorp1;

extern "C" QCERT_API uint32_t QCERT_DetachSignFile(QCERT_CTX ctx, const char* inputPath,
                                                   const char* contentPath,
                                                   const char* signaturePath) {
    Context* c = FromHandle(ctx);
    CallScope scope(c);
    if (c == nullptr || inputPath == nullptr || contentPath == nullptr ||
        signaturePath == nullptr) {
        return QCERT_E_BAD_PARAMETER;
    }
    return DetachSignFile(c, inputPath, contentPath, signaturePath);
}
