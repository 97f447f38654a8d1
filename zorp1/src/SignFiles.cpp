// QCERT_SignFile, QCERT_StrSignFile and QCERT_SignMem.
//
// The content is read twice when it is carried in the output: once for the signature, once
// to copy it between the message's parts, whose lengths are known only once the signature
// is made. Both reads are compared, so content that changes in between fails the call
// instead of giving a signature that does not match. Nothing is ever held whole.
#include <memory>
#include <string>

#include "Context.h"
#include "Errors.h"
#include "SignEngine.h"
#include "SignedData.h"
#include "SignedFiles.h"
#include "platform/OpenFiles.h"

namespace zorp1 {

namespace {

bool AddCertificate(const SignParams& params) {
    return (params.Flags & QCERT_SIGN_ADD_CERT) != 0;
}

// A new signature of plain data: attached, or detached and added to `base` when given.
uint32_t SignPlain(Context* ctx, const SignParams& params, const SourceOpener& open,
                   const std::string& what, SignedParts* base, OutputSink& sink) {
    const bool attached = (params.Flags & QCERT_SIGN_DETACHED) == 0;
    std::unique_ptr<NewSignature> signature;
    if (const uint32_t rc = NewSignature::Start(
            ctx, AddCertificate(params), base != nullptr ? base->contentType : Bytes(), signature);
        rc != QCERT_OK) {
        return rc;
    }
    // Only content carried in the output is read again, and compared with this first read.
    ContentFingerprint first;
    uint64_t length = 0;
    std::unique_ptr<ByteSource> source = open();
    if (const uint32_t rc = ForEachChunk(ctx, *source, what,
                                         [&](const uint8_t* data, size_t size) {
                                             if (attached) {
                                                 first.Update(data, size);
                                             }
                                             length += size;
                                             return signature->Update(ctx, data, size);
                                         });
        rc != QCERT_OK) {
        return rc;
    }
    SignedParts parts;
    if (const uint32_t rc = signature->Finish(ctx, parts); rc != QCERT_OK) {
        return rc;
    }
    if (base != nullptr) {
        AppendSigners(*base, parts);
        parts = std::move(*base);
    }
    parts.hasContent = attached;
    parts.contentLength = attached ? length : 0;
    const auto copy = [&](OutputSink& out, Bytes* fingerprint, uint64_t* copied) {
        ContentFingerprint second;
        std::unique_ptr<ByteSource> again = open();
        const uint32_t rc = ForEachChunk(ctx, *again, what, [&](const uint8_t* data, size_t size) {
            second.Update(data, size);
            *copied += size;
            return out.Write(data, size);
        });
        *fingerprint = second.Final();
        return rc;
    };
    return WriteSignedMessage(ctx, parts, sink, copy, first.Final(), what);
}

// One more signature, last, on the attached message that `open` gives.
uint32_t Cosign(Context* ctx, const SignParams& params, const SourceOpener& open,
                const std::string& what, OutputSink& sink) {
    std::unique_ptr<ByteSource> source = open();
    SignedDataReader reader(*source);
    std::unique_ptr<NewSignature> signature;
    ContentFingerprint first;
    const auto start = [&] {
        return NewSignature::Start(ctx, AddCertificate(params), reader.Parts().contentType,
                                   signature);
    };
    const bool read = reader.Read([&](const uint8_t* data, size_t size) {
        if (!signature) {
            if (const uint32_t rc = start(); rc != QCERT_OK) {
                return rc;
            }
        }
        first.Update(data, size);
        return signature->Update(ctx, data, size);
    });
    if (!read) {
        return ReadFailure(ctx, reader, what);
    }
    if (!reader.Parts().hasContent) {
        return ZORP1_FAIL(ctx, QCERT_E_ATTACHED_DETACHED,
                          what + ": the signature is detached; an attached one is needed");
    }
    if (!signature) {
        if (const uint32_t rc = start(); rc != QCERT_OK) {  // empty content
            return rc;
        }
    }
    SignedParts added;
    if (const uint32_t rc = signature->Finish(ctx, added); rc != QCERT_OK) {
        return rc;
    }
    SignedParts parts = std::move(reader.Parts());
    AppendSigners(parts, added);
    return WriteSignedMessage(ctx, parts, sink, CopyMessageContent(ctx, open, what), first.Final(),
                              what);
}

uint32_t SignFile(Context* ctx, const SignParams& params, const char* dataPath,
                  const char* signedPath, const char* outputPath) {
    if (const uint32_t rc = CheckSignParams(ctx, &params, false); rc != QCERT_OK) {
        return rc;
    }
    const char* input = dataPath != nullptr ? dataPath : signedPath;
    platform::UniqueFd fd;
    if (const uint32_t rc = OpenInput(ctx, input, fd); rc != QCERT_OK) {
        return rc;
    }
    SignedFileSink sink(ctx);
    if (const uint32_t rc = sink.Create(outputPath); rc != QCERT_OK) {
        return rc;
    }
    const uint32_t rc =
        dataPath != nullptr
            ? SignPlain(ctx, params, FileOpener(fd.Get()), QuotedPath(input), nullptr, sink)
            : Cosign(ctx, params, FileOpener(fd.Get()), QuotedPath(input), sink);
    return rc != QCERT_OK ? rc : sink.Commit();
}

uint32_t StrSignFile(Context* ctx, const SignParams& params, const char* dataPath,
                     const char* detachedPath, const char* outputPath) {
    if (const uint32_t rc = CheckSignParams(ctx, &params, true); rc != QCERT_OK) {
        return rc;
    }
    SignedParts base;
    if (detachedPath != nullptr) {
        Bytes signature;
        if (const uint32_t rc = ReadSignatureFile(ctx, detachedPath, signature); rc != QCERT_OK) {
            return rc;
        }
        MemorySource source(signature.data(), signature.size());
        SignedDataReader reader(source);
        if (!reader.Read(nullptr)) {
            return ReadFailure(ctx, reader, QuotedPath(detachedPath));
        }
        if (reader.Parts().hasContent) {
            return ZORP1_FAIL(
                ctx, QCERT_E_ATTACHED_DETACHED,
                QuotedPath(detachedPath) + ": the signature is attached; a detached one is needed");
        }
        base = std::move(reader.Parts());
    }
    platform::UniqueFd fd;
    if (const uint32_t rc = OpenInput(ctx, dataPath, fd); rc != QCERT_OK) {
        return rc;
    }
    SignedFileSink sink(ctx);
    if (const uint32_t rc = sink.Create(outputPath); rc != QCERT_OK) {
        return rc;
    }
    const uint32_t rc = SignPlain(ctx, params, FileOpener(fd.Get()), QuotedPath(dataPath),
                                  detachedPath != nullptr ? &base : nullptr, sink);
    return rc != QCERT_OK ? rc : sink.Commit();
}

uint32_t SignMem(Context* ctx, const SignParams& params, const MemoryBlock* content,
                 const MemoryBlock* signedData, MemoryBlock& result) {
    if (const uint32_t rc = CheckSignParams(ctx, &params, false); rc != QCERT_OK) {
        return rc;
    }
    const bool cosign = signedData != nullptr && signedData->Length > 0;
    if (cosign && content != nullptr && content->Length > 0) {
        return ZORP1_FAIL(ctx, QCERT_E_INVALID_BLOCK,
                          "both a content and a signed block: give one of them");
    }
    BlockSink sink(ctx);
    static const MemoryBlock kEmpty{};
    const uint32_t rc =
        cosign ? Cosign(ctx, params, BlockOpener(*signedData), "signed block", sink)
               : SignPlain(ctx, params, BlockOpener(content != nullptr ? *content : kEmpty),
                           "content block", nullptr, sink);
    return rc != QCERT_OK ? rc : sink.Release(&result);
}

}  // namespace
}  // namespace zorp1

using namespace zorp1;

extern "C" {

QCERT_API uint32_t QCERT_SignFile(QCERT_CTX ctx, const SignParams* params, const char* dataPath,
                                  const char* signedPath, const char* outputPath) {
    Context* c = FromHandle(ctx);
    CallScope scope(c);
    if (c == nullptr || params == nullptr || outputPath == nullptr ||
        (dataPath == nullptr) == (signedPath == nullptr)) {
        return QCERT_E_BAD_PARAMETER;
    }
    return SignFile(c, *params, dataPath, signedPath, outputPath);
}

QCERT_API uint32_t QCERT_StrSignFile(QCERT_CTX ctx, const SignParams* params, const char* dataPath,
                                     const char* detachedPath, const char* outputPath) {
    Context* c = FromHandle(ctx);
    CallScope scope(c);
    if (c == nullptr || params == nullptr || dataPath == nullptr || outputPath == nullptr) {
        return QCERT_E_BAD_PARAMETER;
    }
    return StrSignFile(c, *params, dataPath, detachedPath, outputPath);
}

QCERT_API uint32_t QCERT_SignMem(QCERT_CTX ctx, const SignParams* params,
                                 const MemoryBlock* content, const MemoryBlock* signedData,
                                 MemoryBlock* result) {
    Context* c = FromHandle(ctx);
    CallScope scope(c);
    if (result != nullptr) {
        *result = MemoryBlock{};
    }
    if (c == nullptr || params == nullptr || result == nullptr ||
        (content != nullptr && !ValidBlock(content)) ||
        (signedData != nullptr && !ValidBlock(signedData))) {
        return QCERT_E_BAD_PARAMETER;
    }
    return SignMem(c, *params, content, signedData, *result);
}

}  // extern "C"
