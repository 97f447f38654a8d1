// The chunked forms: QCERT_StrSign{Init,Update,Final}Mem and QCERT_StrVerify{Init,Update,
// Final}Mem. A stream keeps all its state in its handle, so several may be open on one
// context at once. A handle is checked against the streams that are open before it is
// used; an update or final call that fails frees its stream and clears the handle.
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include "Context.h"
#include "Errors.h"
#include "SignEngine.h"
#include "SignedData.h"
#include "SignedFiles.h"
#include "VerifyEngine.h"

struct QcertStream {
    virtual ~QcertStream() = default;
};

namespace zorp1 {

namespace {

struct SignStream final : QcertStream {
    std::unique_ptr<NewSignature> signature;
    bool extend = false;
    SignedParts base;  // the detached signature extended, when `extend`
};

struct VerifyStream final : QcertStream {
    uint32_t flags = 0;
    SignedParts parts;
    SignatureCheck check;
};

std::mutex gStreamsLock;
std::unordered_set<QcertStream*>& OpenStreams() {
    static std::unordered_set<QcertStream*> streams;
    return streams;
}

QCERT_STREAM Register(std::unique_ptr<QcertStream> stream) {
    std::lock_guard lock(gStreamsLock);
    QcertStream* s = stream.release();
    OpenStreams().insert(s);
    return s;
}

// The stream behind a handle if it is open and of type T; NULL otherwise.
template <typename T>
T* Find(QCERT_STREAM handle) {
    std::lock_guard lock(gStreamsLock);
    if (handle == nullptr || OpenStreams().count(handle) == 0) {
        return nullptr;
    }
    return dynamic_cast<T*>(handle);
}

// Takes the stream out of the handle: it is the caller's to finish and free.
template <typename T>
std::unique_ptr<T> Take(QCERT_STREAM* handle) {
    if (Find<T>(*handle) == nullptr) {
        return nullptr;
    }
    std::lock_guard lock(gStreamsLock);
    OpenStreams().erase(*handle);
    std::unique_ptr<T> stream(static_cast<T*>(*handle));
    *handle = nullptr;
    return stream;
}

uint32_t BadHandle(Context* ctx) {
    return ZORP1_FAIL(ctx, QCERT_E_STREAM_HANDLE, "no open stream of this kind behind the handle");
}

// One chunk into an open stream of type T; a failed update frees the stream.
template <typename T, typename Update>
uint32_t UpdateStream(Context* ctx, const void* params, QCERT_STREAM* stream,
                      const MemoryBlock* chunk, Update update) {
    if (stream == nullptr) {
        return QCERT_E_BAD_PARAMETER;
    }
    T* s = Find<T>(*stream);
    if (s == nullptr) {
        return BadHandle(ctx);
    }
    uint32_t rc = QCERT_OK;
    if (ctx == nullptr || params == nullptr || !ValidBlock(chunk)) {
        rc = QCERT_E_BAD_PARAMETER;
    } else {
        rc = update(*s, chunk->Data, chunk->Length);
    }
    if (rc != QCERT_OK) {
        Take<T>(stream);
    }
    return rc;
}

uint32_t SignInit(Context* ctx, const SignParams& params, const MemoryBlock* existing,
                  QCERT_STREAM* handle) {
    if (const uint32_t rc = CheckSignParams(ctx, &params, true); rc != QCERT_OK) {
        return rc;
    }
    auto stream = std::make_unique<SignStream>();
    if (existing != nullptr && existing->Length > 0) {
        MemorySource source(existing->Data, existing->Length);
        SignedDataReader reader(source);
        if (!reader.Read(nullptr)) {
            return ReadFailure(ctx, reader, "signature block");
        }
        if (reader.Parts().hasContent) {
            return ZORP1_FAIL(ctx, QCERT_E_ATTACHED_DETACHED,
                              "signature block: attached; a detached one is needed");
        }
        stream->extend = true;
        stream->base = std::move(reader.Parts());
    }
    if (const uint32_t rc = NewSignature::Start(ctx, (params.Flags & QCERT_SIGN_ADD_CERT) != 0,
                                                stream->extend ? stream->base.contentType : Bytes(),
                                                stream->signature);
        rc != QCERT_OK) {
        return rc;
    }
    *handle = Register(std::move(stream));
    return QCERT_OK;
}

uint32_t SignFinal(Context* ctx, SignStream& stream, MemoryBlock& result) {
    SignedParts added;
    if (const uint32_t rc = stream.signature->Finish(ctx, added); rc != QCERT_OK) {
        return rc;
    }
    SignedParts& parts = stream.extend ? stream.base : added;
    if (stream.extend) {
        AppendSigners(parts, added);
    }
    const Bytes der = EncodeDetached(parts);
    BlockSink sink(ctx);
    if (const uint32_t rc = sink.Write(der.data(), der.size()); rc != QCERT_OK) {
        return rc;
    }
    return sink.Release(&result);
}

uint32_t VerifyInit(Context* ctx, const VerifyParams& params, const MemoryBlock& signature,
                    QCERT_STREAM* handle) {
    if (const uint32_t rc = CheckVerifyParams(ctx, &params); rc != QCERT_OK) {
        return rc;
    }
    MemorySource source(signature.Data, signature.Length);
    SignedDataReader reader(source);
    if (!reader.Read(nullptr)) {
        return ReadFailure(ctx, reader, "signature block");
    }
    if (reader.Parts().signerInfos.empty()) {
        return ZORP1_FAIL(ctx, QCERT_E_NO_SIGNATURE, "signature block: no signatures");
    }
    if (reader.Parts().hasContent) {
        return ZORP1_FAIL(ctx, QCERT_E_ATTACHED_DETACHED,
                          "signature block: attached; a detached one is needed");
    }
    auto stream = std::make_unique<VerifyStream>();
    stream->flags = params.Flags;
    stream->parts = std::move(reader.Parts());
    stream->check.Start(stream->parts);
    *handle = Register(std::move(stream));
    return QCERT_OK;
}

}  // namespace
}  // namespace zorp1

using namespace zorp1;

extern "C" {

QCERT_API uint32_t QCERT_StrSignInitMem(QCERT_CTX ctx, const SignParams* params,
                                        const MemoryBlock* existing, QCERT_STREAM* stream) {
    Context* c = FromHandle(ctx);
    CallScope scope(c);
    if (stream != nullptr) {
        *stream = nullptr;
    }
    if (c == nullptr || params == nullptr || stream == nullptr ||
        (existing != nullptr && !ValidBlock(existing))) {
        return QCERT_E_BAD_PARAMETER;
    }
    return SignInit(c, *params, existing, stream);
}

QCERT_API uint32_t QCERT_StrSignUpdateMem(QCERT_CTX ctx, const SignParams* params,
                                          QCERT_STREAM* stream, const MemoryBlock* chunk) {
    Context* c = FromHandle(ctx);
    CallScope scope(c);
    return UpdateStream<SignStream>(c, params, stream, chunk,
                                    [c](SignStream& s, const uint8_t* data, size_t size) {
                                        return s.signature->Update(c, data, size);
                                    });
}

QCERT_API uint32_t QCERT_StrSignFinalMem(QCERT_CTX ctx, const SignParams* params,
                                         QCERT_STREAM* stream, MemoryBlock* result) {
    Context* c = FromHandle(ctx);
    CallScope scope(c);
    if (result != nullptr) {
        *result = MemoryBlock{};
    }
    if (stream == nullptr) {
        return QCERT_E_BAD_PARAMETER;
    }
    std::unique_ptr<SignStream> s = Take<SignStream>(stream);
    if (!s) {
        return BadHandle(c);
    }
    if (c == nullptr || params == nullptr || result == nullptr) {
        return QCERT_E_BAD_PARAMETER;
    }
    return SignFinal(c, *s, *result);
}

QCERT_API uint32_t QCERT_StrVerifyInitMem(QCERT_CTX ctx, const VerifyParams* params,
                                          const MemoryBlock* signature, QCERT_STREAM* stream) {
    Context* c = FromHandle(ctx);
    CallScope scope(c);
    if (stream != nullptr) {
        *stream = nullptr;
    }
    if (c == nullptr || params == nullptr || stream == nullptr || !ValidBlock(signature)) {
        return QCERT_E_BAD_PARAMETER;
    }
    return VerifyInit(c, *params, *signature, stream);
}

QCERT_API uint32_t QCERT_StrVerifyUpdateMem(QCERT_CTX ctx, const VerifyParams* params,
                                            QCERT_STREAM* stream, const MemoryBlock* chunk) {
    Context* c = FromHandle(ctx);
    CallScope scope(c);
    return UpdateStream<VerifyStream>(c, params, stream, chunk,
                                      [c](VerifyStream& s, const uint8_t* data, size_t size) {
                                          return s.check.Update(c, data, size);
                                      });
}

QCERT_API uint32_t QCERT_StrVerifyFinalMem(QCERT_CTX ctx, const VerifyParams* params,
                                           QCERT_STREAM* stream, MemoryBlock* result,
                                           VerifyResult* verifyResult) {
    Context* c = FromHandle(ctx);
    CallScope scope(c);
    if (result != nullptr) {
        *result = MemoryBlock{};
    }
    if (verifyResult != nullptr) {
        *verifyResult = VerifyResult{};
    }
    if (stream == nullptr) {
        return QCERT_E_BAD_PARAMETER;
    }
    std::unique_ptr<VerifyStream> s = Take<VerifyStream>(stream);
    if (!s) {
        return BadHandle(c);
    }
    if (c == nullptr || params == nullptr) {
        return QCERT_E_BAD_PARAMETER;
    }
    return s->check.Finish(c, s->parts, s->flags, verifyResult);
}

}  // extern "C"
