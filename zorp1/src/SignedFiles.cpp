#include "SignedFiles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "Context.h"
#include "Errors.h"
#include "ScratchBuffer.h"
#include "platform/OpenFiles.h"
#include "platform/Text.h"

namespace zorp1 {

namespace {

std::string SystemText(uint32_t code) {
    return platform::WindowsErrorText(code) + " (" + std::to_string(code) + ")";
}

}  // namespace

uint32_t OpenInput(Context* ctx, const char* path, platform::UniqueFd& fd) {
    if (const uint32_t rc = platform::OpenRegularFile(path, false, fd); rc != 0) {
        return ZORP1_FAIL(ctx, QCERT_E_FILE_OPEN, QuotedPath(path) + ": " + SystemText(rc));
    }
    return QCERT_OK;
}

uint32_t ForEachChunk(Context* ctx, ByteSource& source, const std::string& what,
                      const ChunkCallback& chunk) {
    // Many small files pass through here: the megabyte is neither cleared nor given back to
    // the system for each of them.
    const ScratchBuffer buffer(kSignChunk);
    for (;;) {
        const ptrdiff_t n = source.Read(buffer.data(), kSignChunk);
        if (n < 0) {
            const uint32_t system = platform::WindowsCodeFromErrno(errno);
            return ZORP1_FAIL(ctx, QCERT_E_FILE_READ, what + ": " + SystemText(system));
        }
        if (n == 0) {
            return QCERT_OK;
        }
        if (const uint32_t rc = chunk(buffer.data(), static_cast<size_t>(n)); rc != QCERT_OK) {
            return rc;
        }
    }
}

uint32_t ReadSignatureFile(Context* ctx, const char* path, Bytes& out) {
    platform::UniqueFd fd;
    if (const uint32_t rc = OpenInput(ctx, path, fd); rc != QCERT_OK) {
        return rc;
    }
    out.clear();
    FdSource source(fd.Get());
    return ForEachChunk(ctx, source, QuotedPath(path), [&](const uint8_t* data, size_t size) {
        if (out.size() + size > kMaxSignatureFile) {
            return ZORP1_FAIL(ctx, QCERT_E_CMS_CORRUPT,
                              QuotedPath(path) + ": larger than any signature file");
        }
        out.insert(out.end(), data, data + size);
        return QCERT_OK;
    });
}

uint32_t ReadFailure(Context* ctx, SignedDataReader& reader, const std::string& what) {
    if (reader.CallbackCode() != QCERT_OK) {
        return reader.CallbackCode();  // explained where it happened
    }
    BerReader& r = reader.Reader();
    if (r.Fault() == BerFault::Io) {
        const uint32_t system = platform::WindowsCodeFromErrno(r.FaultErrno());
        return ZORP1_FAIL(ctx, QCERT_E_FILE_READ, what + ": " + SystemText(system));
    }
    if (reader.NotSigned()) {
        return ZORP1_FAIL(
            ctx, QCERT_E_NO_SIGNATURE,
            what + ": " +
                (reader.OtherType().empty() ? std::string("not a CMS signed message")
                                            : "CMS " + reader.OtherType() + ", not SignedData"));
    }
    return ZORP1_FAIL(ctx, QCERT_E_CMS_CORRUPT, what + ": " + r.FaultText());
}

SourceOpener FileOpener(int fd) {
    return [fd] {
        ::lseek(fd, 0, SEEK_SET);
        return std::unique_ptr<ByteSource>(std::make_unique<FdSource>(fd));
    };
}

SourceOpener BlockOpener(const MemoryBlock& block) {
    return [block] {
        return std::unique_ptr<ByteSource>(
            std::make_unique<MemorySource>(block.Data, block.Length));
    };
}

ContentCopy CopyMessageContent(Context* ctx, const SourceOpener& open, const std::string& what) {
    return [ctx, open, what](OutputSink& out, Bytes* fingerprint, uint64_t* copied) {
        ContentFingerprint second;
        std::unique_ptr<ByteSource> again = open();
        SignedDataReader copier(*again);
        const bool ok = copier.Read([&](const uint8_t* data, size_t size) {
            second.Update(data, size);
            *copied += size;
            return out.Write(data, size);
        });
        *fingerprint = second.Final();
        return ok ? QCERT_OK : ReadFailure(ctx, copier, what);
    };
}

uint32_t WriteSignedMessage(Context* ctx, const SignedParts& parts, OutputSink& sink,
                            const ContentCopy& copy, const Bytes& fingerprint,
                            const std::string& what) {
    const SignedEncoding encoding = EncodeSignedData(parts);
    if (const uint32_t rc = sink.Write(encoding.prefix.data(), encoding.prefix.size());
        rc != QCERT_OK) {
        return rc;
    }
    if (parts.hasContent) {
        Bytes again;
        uint64_t length = 0;
        if (const uint32_t rc = copy(sink, &again, &length); rc != QCERT_OK) {
            return rc;
        }
        if (length != parts.contentLength || again != fingerprint) {
            return ZORP1_FAIL(ctx, QCERT_E_FILE_READ, what + ": changed while it was being signed");
        }
    }
    return sink.Write(encoding.suffix.data(), encoding.suffix.size());
}

bool ValidBlock(const MemoryBlock* block) {
    return block != nullptr && (block->Length == 0 || block->Data != nullptr);
}

uint32_t SignedFileSink::Fail(uint32_t system, const char* what) {
    return ZORP1_FAIL(ctx_, QCERT_E_FILE_WRITE,
                      QuotedPath(path_) + ": " + what + ": " + SystemText(system));
}

uint32_t SignedFileSink::Create(const char* path) {
    path_ = path;
    struct stat st {};
    if (::lstat(path, &st) == 0) {
        if (!S_ISREG(st.st_mode) || st.st_size != 0) {
            return Fail(80, "output exists");
        }
        reserved_ = true;
    }
    if (const uint32_t rc = reserved_ ? file_.Create(path) : OpenOutput(file_, path); rc != 0) {
        return Fail(rc, "create");
    }
    return QCERT_OK;
}

uint32_t SignedFileSink::Write(const uint8_t* data, size_t size) {
    if (const uint32_t rc = file_.Write(data, size); rc != 0) {
        return Fail(rc, "write");
    }
    return QCERT_OK;
}

uint32_t SignedFileSink::Commit() {
    if (reserved_) {
        // Still the empty file the caller made? Then the output takes its name.
        struct stat st {};
        if (::lstat(path_.c_str(), &st) == 0) {
            if (!S_ISREG(st.st_mode) || st.st_size != 0) {
                return Fail(80, "output exists");
            }
            if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
                return Fail(platform::WindowsCodeFromErrno(errno), "replace");
            }
        }
    }
    if (const uint32_t rc = file_.Commit(); rc != 0) {
        return Fail(rc, "complete");
    }
    committed_ = true;
    return QCERT_OK;
}

void SignedFileSink::Remove() {
    if (committed_) {
        ::unlink(path_.c_str());
        committed_ = false;
    }
}

uint32_t BlockSink::Write(const uint8_t* data, size_t size) {
    if (bytes_.size() + size > UINT32_MAX) {
        return ZORP1_FAIL(ctx_, QCERT_E_NO_MEMORY, "result exceeds a memory block");
    }
    bytes_.insert(bytes_.end(), data, data + size);
    return QCERT_OK;
}

uint32_t BlockSink::Release(MemoryBlock* block) {
    *block = MemoryBlock{};
    if (bytes_.empty()) {
        return QCERT_OK;
    }
    auto* data = static_cast<uint8_t*>(AllocateMemory(bytes_.size()));
    if (data == nullptr) {
        return ZORP1_FAIL(ctx_, QCERT_E_NO_MEMORY, std::to_string(bytes_.size()) + " bytes");
    }
    std::memcpy(data, bytes_.data(), bytes_.size());
    block->Length = static_cast<uint32_t>(bytes_.size());
    block->Data = data;
    Bytes().swap(bytes_);
    return QCERT_OK;
}

ContentFingerprint::ContentFingerprint() : md_(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(md_.get(), EVP_sha256(), nullptr);
}

void ContentFingerprint::Update(const uint8_t* data, size_t size) {
    EVP_DigestUpdate(md_.get(), data, size);
}

Bytes ContentFingerprint::Final() {
    Bytes value(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    EVP_DigestFinal_ex(md_.get(), value.data(), &n);
    value.resize(n);
    return value;
}

}  // namespace zorp1
