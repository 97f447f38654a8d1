// QCERT_EncryptFile, QCERT_StrEncryptFile and QCERT_EncryptMem: CMS EnvelopedData for the
// certificates of an EncryptParams block. The file calls never hold the content in memory:
// EncryptFile writes DER (the size is known from the file), StrEncryptFile writes BER with
// indefinite lengths through OpenSSL's streaming encoder.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "BerReader.h"
#include "Context.h"
#include "EncryptEnvelope.h"
#include "Errors.h"
#include "OutputSink.h"
#include "ScratchBuffer.h"
#include "StreamBio.h"
#include "platform/OpenFiles.h"
#include "platform/Text.h"

namespace zorp1 {
namespace {

namespace platform = daskel::platform;

// Read size of the DER loop, and the size passed to both stream BIOs.
constexpr size_t kChunk = 64 * 1024;

// Runs first in each of the three calls, before recipients are loaded or files are touched. Flags
// 0 and 1 pass; 2 or 3 leave bit 1 set after the mask and are refused.
uint32_t CheckCall(Context* ctx, const EncryptParams& params) {
    if (ctx->minimal) {
        return ZORP1_FAIL(ctx, QCERT_E_CONTEXT_MINIMAL, "encryption");
    }
    // Bit 0 tells file calls from memory calls; nothing else is defined.
    if ((params.Flags & ~QCERT_ENCRYPT_FILE) != 0) {
        return ZORP1_FAIL(ctx, QCERT_E_INVALID_BLOCK, "EncryptParams.Flags");
    }
    return QCERT_OK;
}

// The size is taken from the open descriptor, not from the path, so it belongs to the very file
// that is read later, even if the path is replaced in between. It is only a snapshot: the callers
// compare it with what they actually read.
uint32_t OpenInput(Context* ctx, const std::string& path, platform::UniqueFd& fd, uint64_t* size) {
    if (const uint32_t rc = platform::OpenRegularFile(path, false, fd); rc != 0) {
        return ZORP1_FAIL(ctx, QCERT_E_FILE_OPEN,
                          QuotedPath(path) + ": " + platform::WindowsCodeDescription(rc) + " (" +
                              std::to_string(rc) + ")");
    }
    struct stat st;
    if (fstat(fd.Get(), &st) != 0) {
        return ZORP1_FAIL(ctx, QCERT_E_FILE_READ, QuotedPath(path) + ": " + std::strerror(errno));
    }
    *size = static_cast<uint64_t>(st.st_size);
    return QCERT_OK;
}

// The error number is a parameter because errno may have changed by the time of the report: the
// DER loop passes errno straight after the read, the streaming call passes the value kept in its
// BIO state.
uint32_t ReadFailure(Context* ctx, const std::string& what, int error) {
    return ZORP1_FAIL(ctx, QCERT_E_FILE_READ,
                      what + ": " + std::strerror(error) + " (" +
                          std::to_string(platform::WindowsCodeFromErrno(error)) + ")");
}

// Encrypts exactly `size` bytes of `source` into DER with a started encryptor.
uint32_t EncryptToDer(Context* ctx, DerEncryptor& encryptor, ByteSource& source, uint64_t size,
                      const std::string& what, OutputSink& sink) {
    // The header already states the length of the encrypted content, so it depends on `size` being
    // exact. Everything below makes sure that the bytes which follow keep that promise.
    const std::vector<uint8_t> header = encryptor.Header(size);
    if (const uint32_t rc = sink.Write(header.data(), header.size()); rc != QCERT_OK) {
        return rc;
    }
    const ScratchBuffer in(kChunk);
    std::vector<uint8_t> out;
    // A block cipher can hand out bytes held back from the previous call along with the new ones,
    // so one piece of output may exceed its input by up to a block.
    out.reserve(kChunk + EVP_MAX_BLOCK_LENGTH);
    uint64_t encrypted = 0;
    // A read may return less than asked for, so `left` shrinks by what really arrived. With full
    // reads, 150000 bytes come as 65536, 65536 and 18928. Size 0 skips the loop and goes on to the
    // probe and Final.
    for (uint64_t left = size; left > 0;) {
        const ptrdiff_t n =
            source.Read(in.data(), static_cast<size_t>(std::min<uint64_t>(left, in.size())));
        if (n < 0) {
            return ReadFailure(ctx, what, errno);
        }
        // End of input while bytes are still owed to the header.
        if (n == 0) {
            return ZORP1_FAIL(ctx, QCERT_E_FILE_READ, what + ": shortened while being read");
        }
        left -= static_cast<uint64_t>(n);
        // Clearing keeps the reserved capacity, so the same buffer serves each round.
        out.clear();
        if (const uint32_t rc = encryptor.Update(in.data(), static_cast<size_t>(n), out);
            rc != QCERT_OK) {
            return rc;
        }
        if (const uint32_t rc = sink.Write(out.data(), out.size()); rc != QCERT_OK) {
            return rc;
        }
        encrypted += out.size();
    }
    // The length is already written: a file that grew meanwhile must not be cut silently.
    uint8_t probe = 0;
    if (const ptrdiff_t n = source.Read(&probe, 1); n != 0) {
        return n < 0 ? ReadFailure(ctx, what, errno)
                     : ZORP1_FAIL(ctx, QCERT_E_FILE_READ, what + ": grew while being read");
    }
    out.clear();
    if (const uint32_t rc = encryptor.Final(out); rc != QCERT_OK) {
        return rc;
    }
    encrypted += out.size();
    // Compared before the last piece is written, with that piece counted in. On a mismatch the
    // caller gets an error and neither commits the file nor releases the memory block.
    if (encrypted != encryptor.EncryptedSize(size)) {
        return ZORP1_FAIL(ctx, QCERT_E_ENCRYPT_FAILED, "content length differs from its header");
    }
    return sink.Write(out.data(), out.size());
}

// What both file calls do before encrypting: check the call, take the recipients, open
// the input and start the output.
uint32_t StartFileCall(Context* ctx, const EncryptParams& params, const std::string& inPath,
                       const std::string& outPath, Recipients& recipients, platform::UniqueFd& fd,
                       uint64_t* size, FileSink& sink) {
    // The output comes last on purpose: wrong flags, an unusable recipient or an unreadable input
    // end the call before the output is started.
    if (const uint32_t rc = CheckCall(ctx, params); rc != QCERT_OK) {
        return rc;
    }
    if (const uint32_t rc = LoadRecipients(ctx, params, recipients); rc != QCERT_OK) {
        return rc;
    }
    if (const uint32_t rc = OpenInput(ctx, inPath, fd, size); rc != QCERT_OK) {
        return rc;
    }
    return sink.Create(outPath);
}

// The definite-length form of the whole input, committed to the output.
uint32_t EncryptFileToDer(Context* ctx, const Recipients& recipients, int fd, uint64_t size,
                          const std::string& inPath, FileSink& sink) {
    // The descriptor is only borrowed; the caller's UniqueFd keeps it open until this returns.
    DerEncryptor encryptor;
    if (const uint32_t rc = encryptor.Start(ctx, recipients); rc != QCERT_OK) {
        return rc;
    }
    FdSource source(fd);
    if (const uint32_t rc = EncryptToDer(ctx, encryptor, source, size, QuotedPath(inPath), sink);
        rc != QCERT_OK) {
        return rc;
    }
    // Reached only when header, content and final block were all written; each earlier return
    // leaves the sink uncommitted.
    return sink.Commit();
}

uint32_t EncryptFile(Context* ctx, const EncryptParams& params, const std::string& inPath,
                     const std::string& outPath) {
    Recipients recipients;
    platform::UniqueFd fd;
    uint64_t size = 0;
    FileSink sink(ctx);
    if (const uint32_t rc =
            StartFileCall(ctx, params, inPath, outPath, recipients, fd, &size, sink);
        rc != QCERT_OK) {
        return rc;
    }
    return EncryptFileToDer(ctx, recipients, fd.Get(), size, inPath, sink);
}

uint32_t StrEncryptFile(Context* ctx, const EncryptParams& params, const std::string& inPath,
                        const std::string& outPath) {
    Recipients recipients;
    platform::UniqueFd fd;
    uint64_t size = 0;
    FileSink sink(ctx);
    if (const uint32_t rc =
            StartFileCall(ctx, params, inPath, outPath, recipients, fd, &size, sink);
        rc != QCERT_OK) {
        return rc;
    }
    if (size == 0) {
        // OpenSSL's streaming encoder fails on empty content with the GOST ciphers; an empty
        // file has nothing to stream, so it gets the definite form.
        return EncryptFileToDer(ctx, recipients, fd.Get(), 0, inPath, sink);
    }
    CmsPtr cms;
    // With CMS_STREAM the envelope is prepared without its content, which i2d_CMS_bio_stream below
    // pulls from the input BIO.
    if (const uint32_t rc = NewEnvelope(ctx, recipients, CMS_STREAM, cms); rc != QCERT_OK) {
        return rc;
    }
    FdSource source(fd.Get());
    // The states point to the source and the sink, and the BIOs use the states. Locals are
    // destroyed in reverse order, so this order of declaration frees the BIOs first; keep it.
    SourceBioState in{&source};
    SinkBioState out{&sink};
    BioPtr inBio = NewSourceBio(in, kChunk);
    BioPtr outBio = NewSinkBio(out, kChunk);
    if (!inBio || !outBio) {
        return ZORP1_FAIL(ctx, QCERT_E_NO_MEMORY, "stream buffers");
    }
    // CMS_BINARY keeps OpenSSL from translating line endings as it does for text, so the content
    // is encrypted byte for byte.
    const int ok =
        i2d_CMS_bio_stream(outBio.get(), cms.get(), inBio.get(), CMS_BINARY | CMS_STREAM);
    // Flushing can itself run into a write error, so it comes before out.code is looked at, and it
    // is done even when the encoder failed.
    const bool flushed = BIO_flush(outBio.get()) == 1;
    // The specific causes are asked first: a failed read or write can also make the encoder fail,
    // and the general QCERT_E_ENCRYPT_FAILED would hide the reason.
    if (in.error != 0) {
        return ReadFailure(ctx, QuotedPath(inPath), in.error);
    }
    if (out.code != 0) {
        return out.code;
    }
    if (ok != 1 || !flushed) {
        return ZORP1_FAIL(ctx, QCERT_E_ENCRYPT_FAILED, QuotedPath(inPath));
    }
    // Indefinite lengths record no total, so a file that changed size would still give a
    // well-formed result. If 1000 bytes were found at opening and 1200 were read, the call fails
    // here, before the commit.
    if (in.read != size) {
        return ZORP1_FAIL(ctx, QCERT_E_FILE_READ,
                          QuotedPath(inPath) + ": changed size while being read");
    }
    return sink.Commit();
}

uint32_t EncryptMem(Context* ctx, const EncryptParams& params, const MemoryBlock& data,
                    MemoryBlock& result) {
    if (const uint32_t rc = CheckCall(ctx, params); rc != QCERT_OK) {
        return rc;
    }
    // A null pointer is accepted when the length is 0; that block is encrypted as empty content.
    if (data.Length > 0 && data.Data == nullptr) {
        return ZORP1_FAIL(ctx, QCERT_E_INVALID_BLOCK, "data block without bytes");
    }
    Recipients recipients;
    if (const uint32_t rc = LoadRecipients(ctx, params, recipients); rc != QCERT_OK) {
        return rc;
    }
    DerEncryptor encryptor;
    if (const uint32_t rc = encryptor.Start(ctx, recipients); rc != QCERT_OK) {
        return rc;
    }
    // The exact size is known before anything is encrypted: header plus padded content.
    MemorySink sink(ctx);
    // Header is called here only for its size and again in EncryptToDer for its bytes, so it must
    // give the same length both times for the same input size.
    const uint64_t total =
        encryptor.Header(data.Length).size() + encryptor.EncryptedSize(data.Length);
    if (const uint32_t rc = sink.Reserve(total); rc != QCERT_OK) {
        return rc;
    }
    MemorySource source(data.Data, data.Length);
    if (const uint32_t rc = EncryptToDer(ctx, encryptor, source, data.Length, "data block", sink);
        rc != QCERT_OK) {
        return rc;
    }
    // The result is handed over only after complete success. On the returns above, the caller's
    // block stays empty, as QCERT_EncryptMem set it.
    sink.Release(&result);
    return QCERT_OK;
}

}  // namespace
}  // namespace zorp1

using namespace zorp1;

extern "C" {

QCERT_API uint32_t QCERT_EncryptFile(QCERT_CTX ctx, const EncryptParams* params,
                                     const char* inputPath, const char* outputPath) {
    Context* c = FromHandle(ctx);
    CallScope scope(c);
    // The null checks must precede the call below, which turns both paths into std::string; that
    // is undefined for a null pointer.
    if (c == nullptr || params == nullptr || inputPath == nullptr || outputPath == nullptr) {
        return QCERT_E_BAD_PARAMETER;
    }
    return EncryptFile(c, *params, inputPath, outputPath);
}

QCERT_API uint32_t QCERT_StrEncryptFile(QCERT_CTX ctx, const EncryptParams* params,
                                        const char* inputPath, const char* outputPath) {
    Context* c = FromHandle(ctx);
    CallScope scope(c);
    if (c == nullptr || params == nullptr || inputPath == nullptr || outputPath == nullptr) {
        return QCERT_E_BAD_PARAMETER;
    }
    return StrEncryptFile(c, *params, inputPath, outputPath);
}

QCERT_API uint32_t QCERT_EncryptMem(QCERT_CTX ctx, const EncryptParams* params,
                                    const MemoryBlock* data, MemoryBlock* result) {
    Context* c = FromHandle(ctx);
    CallScope scope(c);
    // Emptied before the arguments are checked, so a call refused for another argument also leaves
    // no stale pointer or length in the caller's block.
    if (result != nullptr) {
        *result = MemoryBlock{};
    }
    if (c == nullptr || params == nullptr || data == nullptr || result == nullptr) {
        return QCERT_E_BAD_PARAMETER;
    }
    return EncryptMem(c, *params, *data, *result);
}

}  // extern "C"
