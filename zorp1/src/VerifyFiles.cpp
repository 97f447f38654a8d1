// QCERT_VerifyFile, QCERT_StrVerifyFile, QCERT_VerifyMem and QCERT_FreeVerifyResult.
//
// An attached message is read once: its content goes to the digests and, when the
// signatures are to be stripped, to an output that is kept only when every signature
// verified. Detached data is streamed from its file; only the signature is held.
#include <memory>
#include <string>

#include "Context.h"
#include "Errors.h"
#include "SignedData.h"
#include "SignedFiles.h"
#include "VerifyEngine.h"
#include "platform/OpenFiles.h"

namespace zorp1 {

namespace {

// Reads the message once, passing each piece of content to the digests and then to `strip`, if
// given. What `strip` receives is not yet verified; the caller must commit it only after this
// returns QCERT_OK.
uint32_t VerifyAttached(Context* ctx, uint32_t flags, ByteSource& source, const std::string& what,
                        OutputSink* strip, VerifyResult* result) {
    SignedDataReader reader(source);
    SignatureCheck check;
    const bool read = reader.Read([&](const uint8_t* data, size_t size) {
        // Start waits for the first piece because the digest algorithms stand before the content
        // in SignedData, so the reader has them by now. If no piece comes, Finish starts the
        // digests itself.
        if (!check.Started()) {
            check.Start(reader.Parts());
        }
        if (const uint32_t rc = check.Update(ctx, data, size); rc != QCERT_OK) {
            return rc;
        }
        return strip != nullptr ? strip->Write(data, size) : QCERT_OK;
    });
    if (!read) {
        return ReadFailure(ctx, reader, what);
    }
    // The signer information stands after the content, so this can be tested only once the whole
    // message has been read.
    if (reader.Parts().signerInfos.empty()) {
        return ZORP1_FAIL(ctx, QCERT_E_NO_SIGNATURE, what + ": SignedData without signatures");
    }
    // Without this test a detached signature would be checked against empty content and reported
    // as a mismatch, which would hide the real cause.
    if (!reader.Parts().hasContent) {
        return ZORP1_FAIL(ctx, QCERT_E_ATTACHED_DETACHED,
                          what + ": the signature is detached; its data is needed");
    }
    return check.Finish(ctx, reader.Parts(), flags, result);
}

// Takes the signature from memory and the data from a source read in chunks. The signature is
// parsed completely first, so a damaged or attached one is refused before any data is read, and
// the digest algorithms are known before the first chunk.
uint32_t VerifyDetached(Context* ctx, uint32_t flags, const uint8_t* signature, size_t size,
                        const std::string& what, ByteSource& data, const std::string& dataWhat,
                        VerifyResult* result) {
    MemorySource source(signature, size);
    SignedDataReader reader(source);
    if (!reader.Read(nullptr)) {
        return ReadFailure(ctx, reader, what);
    }
    if (reader.Parts().signerInfos.empty()) {
        return ZORP1_FAIL(ctx, QCERT_E_NO_SIGNATURE, what + ": SignedData without signatures");
    }
    // A message with its own content is refused, since it would be unclear which of the two
    // contents the result is about.
    if (reader.Parts().hasContent) {
        return ZORP1_FAIL(ctx, QCERT_E_ATTACHED_DETACHED,
                          what + ": the signature is attached; a detached one is needed");
    }
    SignatureCheck check;
    check.Start(reader.Parts());
    if (const uint32_t rc = ForEachChunk(
            ctx, data, dataWhat,
            [&](const uint8_t* bytes, size_t n) { return check.Update(ctx, bytes, n); });
        rc != QCERT_OK) {
        return rc;
    }
    return check.Finish(ctx, reader.Parts(), flags, result);
}

// Reads the signature whole before it opens the data file, so when both are unusable the error is
// about the signature. `fd` must outlive `data`, which reads through it.
uint32_t VerifyDetachedFiles(Context* ctx, uint32_t flags, const char* dataPath,
                             const char* signaturePath, VerifyResult* result) {
    Bytes signature;
    if (const uint32_t rc = ReadSignatureFile(ctx, signaturePath, signature); rc != QCERT_OK) {
        return rc;
    }
    platform::UniqueFd fd;
    if (const uint32_t rc = OpenInput(ctx, dataPath, fd); rc != QCERT_OK) {
        return rc;
    }
    FdSource data(fd.Get());
    return VerifyDetached(ctx, flags, signature.data(), signature.size(), QuotedPath(signaturePath),
                          data, QuotedPath(dataPath), result);
}

// With `detachedPath` set, that file is the data and `signedPath` holds the signature; the strip
// flag and `outputPath` then have no effect. Otherwise `signedPath` holds an attached message.
uint32_t VerifyFile(Context* ctx, const VerifyParams& params, const char* detachedPath,
                    const char* signedPath, const char* outputPath, VerifyResult* result) {
    if (const uint32_t rc = CheckVerifyParams(ctx, &params); rc != QCERT_OK) {
        return rc;
    }
    if (detachedPath != nullptr) {
        return VerifyDetachedFiles(ctx, params.Flags, detachedPath, signedPath, result);
    }
    const bool strip = (params.Flags & QCERT_VERIFY_STRIP) != 0;
    // Refused before any file is opened, so the caller does not get a success without the output
    // it asked for.
    if (strip && outputPath == nullptr) {
        return ZORP1_FAIL(ctx, QCERT_E_INVALID_BLOCK, "VerifyParams.Flags 4 without an output");
    }
    platform::UniqueFd fd;
    if (const uint32_t rc = OpenInput(ctx, signedPath, fd); rc != QCERT_OK) {
        return rc;
    }
    SignedFileSink sink(ctx);
    // The sink is given its path only when stripping, so a plain check creates no output.
    if (strip) {
        if (const uint32_t rc = sink.Create(outputPath); rc != QCERT_OK) {
            return rc;
        }
    }
    FdSource source(fd.Get());
    const uint32_t rc = VerifyAttached(ctx, params.Flags, source, QuotedPath(signedPath),
                                       strip ? &sink : nullptr, result);
    // A failed check returns without Commit, even if the whole content has already been written to
    // the sink.
    if (rc != QCERT_OK || !strip) {
        return rc;
    }
    return sink.Commit();
}

uint32_t VerifyMem(Context* ctx, const VerifyParams& params, const MemoryBlock* detached,
                   const MemoryBlock& signedData, MemoryBlock* content, VerifyResult* result) {
    if (const uint32_t rc = CheckVerifyParams(ctx, &params); rc != QCERT_OK) {
        return rc;
    }
    // Data given without the flag still means a detached signature; the flag without data is an
    // error.
    if (detached != nullptr || (params.Flags & QCERT_VERIFY_DETACHED) != 0) {
        if (detached == nullptr) {
            return ZORP1_FAIL(ctx, QCERT_E_INVALID_BLOCK, "detached signature without its data");
        }
        MemorySource data(detached->Data, detached->Length);
        return VerifyDetached(ctx, params.Flags, signedData.Data, signedData.Length,
                              "signature block", data, "data block", result);
    }
    // Unlike the file call, the strip flag without a place for the content is no error here: the
    // signatures are checked and the content is dropped.
    const bool strip = (params.Flags & QCERT_VERIFY_STRIP) != 0 && content != nullptr;
    BlockSink sink(ctx);
    MemorySource source(signedData.Data, signedData.Length);
    const uint32_t rc =
        VerifyAttached(ctx, params.Flags, source, "signed block", strip ? &sink : nullptr, result);
    if (rc != QCERT_OK || !strip) {
        return rc;
    }
    // `result` is already filled by now. If handing over the content fails, the caller gets an
    // error code and still has to free the result.
    return sink.Release(content);
}

}  // namespace
}  // namespace zorp1

using namespace zorp1;

extern "C" {

QCERT_API uint32_t QCERT_VerifyFile(QCERT_CTX ctx, const VerifyParams* params,
                                    const char* detachedPath, const char* signedPath,
                                    const char* outputPath, VerifyResult* result) {
    Context* c = FromHandle(ctx);
    CallScope scope(c);
    // Emptied before the parameters are checked, so after a refused call the caller can still pass
    // it to QCERT_FreeVerifyResult.
    if (result != nullptr) {
        *result = VerifyResult{};
    }
    if (c == nullptr || params == nullptr || signedPath == nullptr) {
        return QCERT_E_BAD_PARAMETER;
    }
    return VerifyFile(c, *params, detachedPath, signedPath, outputPath, result);
}

// The data is read in chunks from its file; the output path is not used.
QCERT_API uint32_t QCERT_StrVerifyFile(QCERT_CTX ctx, const VerifyParams* params,
                                       const char* dataPath, const char* signaturePath, const char*,
                                       VerifyResult* result) {
    Context* c = FromHandle(ctx);
    CallScope scope(c);
    if (result != nullptr) {
        *result = VerifyResult{};
    }
    if (c == nullptr || params == nullptr || dataPath == nullptr || signaturePath == nullptr) {
        return QCERT_E_BAD_PARAMETER;
    }
    // VerifyDetachedFiles does not check the parameters itself; VerifyFile does so on the other
    // way there.
    if (const uint32_t rc = CheckVerifyParams(c, params); rc != QCERT_OK) {
        return rc;
    }
    return VerifyDetachedFiles(c, params->Flags, dataPath, signaturePath, result);
}

QCERT_API uint32_t QCERT_VerifyMem(QCERT_CTX ctx, const VerifyParams* params,
                                   const MemoryBlock* detached, const MemoryBlock* signedData,
                                   MemoryBlock* content, VerifyResult* result) {
    Context* c = FromHandle(ctx);
    CallScope scope(c);
    // Both outputs are emptied first, so no early return leaves the caller with old pointers.
    if (content != nullptr) {
        *content = MemoryBlock{};
    }
    if (result != nullptr) {
        *result = VerifyResult{};
    }
    // `detached` is optional and is tested only when given; the signed block is required.
    if (c == nullptr || params == nullptr || !ValidBlock(signedData) ||
        (detached != nullptr && !ValidBlock(detached))) {
        return QCERT_E_BAD_PARAMETER;
    }
    return VerifyMem(c, *params, detached, *signedData, content, result);
}

// Needs no context, so a result can be freed without one. It reports success for a NULL or already
// emptied result too.
QCERT_API uint32_t QCERT_FreeVerifyResult(QCERT_CTX, VerifyResult* result) {
    ReleaseVerifyResult(result);
    return QCERT_OK;
}

}  // extern "C"
