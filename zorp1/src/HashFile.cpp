// GOST R 34.11-2012 (256 bits) of a file, read in fixed-size chunks so that files of any
// size hash in constant memory.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "Context.h"
#include "Gost.h"
#include "ScratchBuffer.h"
#include "platform/OpenFiles.h"
#include "platform/Text.h"

namespace zorp1 {
namespace {

namespace platform = daskel::platform;

// 1 << 20 is 1,048,576 bytes, the most that one read asks for.
constexpr size_t kChunkSize = 1 << 20;

// The algorithm and the digest are settled before the file is opened. `out` is written only after
// the last step that can fail, so on an error it stays as the caller emptied it.
uint32_t HashFile(Context* ctx, const std::string& oid, const char* path, MemoryBlock& out) {
    if (oid != QCERT_OID_GOST12_256) {
        return ZORP1_FAIL(ctx, QCERT_E_HASH_ALGORITHM, oid);
    }
    EvpMdPtr md = FetchGostDigest(256);
    if (!md) {
        return ZORP1_FAIL(ctx, QCERT_E_GOST_UNAVAILABLE, "md_gost12_256");
    }
    // Like every input: a FIFO would block the caller for good, a link is not followed.
    platform::UniqueFd fd;
    if (const uint32_t rc = platform::OpenRegularFile(path, false, fd); rc != 0) {
        return ZORP1_FAIL(ctx, QCERT_E_FILE_OPEN,
                          std::string(path) + ": " + platform::WindowsCodeDescription(rc) + " (" +
                              std::to_string(rc) + ")");
    }
    EvpMdCtxPtr hash(EVP_MD_CTX_new());
    if (!hash || EVP_DigestInit_ex(hash.get(), md.get(), nullptr) != 1) {
        return ZORP1_FAIL(ctx, QCERT_E_HASH_FAILED, path);
    }
    const ScratchBuffer chunk(kChunkSize);
    for (;;) {
        const ssize_t n = ::read(fd.Get(), chunk.data(), chunk.size());
        // A signal interrupted the read before it delivered data, so repeating it loses nothing.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return ZORP1_FAIL(ctx, QCERT_E_FILE_READ,
                              std::string(path) + ": " + std::strerror(errno));
        }
        // Zero means end of file. An empty file leaves here at once and still gets a digest, that
        // of no data.
        if (n == 0) {
            break;
        }
        // Only the n bytes just read are hashed, as a read may fall short of the chunk: 2,500,000
        // bytes can come as 1,048,576, 1,048,576 and 402,848.
        if (EVP_DigestUpdate(hash.get(), chunk.data(), static_cast<size_t>(n)) != 1) {
            return ZORP1_FAIL(ctx, QCERT_E_HASH_FAILED, path);
        }
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(hash.get(), digest, &length) != 1 || length != QCERT_GOST12_256_SIZE) {
        return ZORP1_FAIL(ctx, QCERT_E_HASH_FAILED, path);
    }
    // Library memory, because the caller releases the digest with QCERT_FreeMem.
    auto* data = static_cast<uint8_t*>(AllocateMemory(length));
    if (data == nullptr) {
        return ZORP1_FAIL(ctx, QCERT_E_NO_MEMORY, path);
    }
    std::memcpy(data, digest, length);
    out.Length = length;
    out.Data = data;
    return QCERT_OK;
}

}  // namespace
}  // namespace zorp1

using namespace zorp1;

// The scope clears old errors even when a parameter is then refused, and that refusal adds no
// line. Whatever `digest` pointed to before is overwritten, not freed.
extern "C" QCERT_API uint32_t QCERT_StrHashFile(QCERT_CTX ctx, const char* algorithmOid,
                                                const char* path, MemoryBlock* digest) {
    Context* c = FromHandle(ctx);
    CallScope scope(c);
    if (c == nullptr || algorithmOid == nullptr || path == nullptr || digest == nullptr) {
        return QCERT_E_BAD_PARAMETER;
    }
    *digest = MemoryBlock{};
    return HashFile(c, algorithmOid, path, *digest);
}
