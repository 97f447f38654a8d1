// What the signature functions share around files and blocks: opening inputs, reading them
// in chunks, explaining a message that cannot be read, and outputs that appear whole.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "OpenSslPtr.h"
#include "OutputSink.h"
#include "SignedData.h"
#include "platform/OpenFiles.h"
#include "platform/OutputFile.h"
#include "zorp1/zorp1.h"

namespace zorp1 {

struct Context;

namespace platform = daskel::platform;

// Content is read and handed on in pieces of this size.
inline constexpr size_t kSignChunk = 1024 * 1024;
// A signature file (detached) is small; anything larger is no signature of ours to read.
inline constexpr uint64_t kMaxSignatureFile = 256 * 1024 * 1024;

uint32_t OpenInput(Context* ctx, const char* path, platform::UniqueFd& fd);

using ChunkCallback = std::function<uint32_t(const uint8_t*, size_t)>;

// Reads `source` to its end, chunk by chunk; `what` names it in a read error.
uint32_t ForEachChunk(Context* ctx, ByteSource& source, const std::string& what,
                      const ChunkCallback& chunk);

// Opens a source anew at its start: a file is read twice when its signature must be made
// before it is copied.
using SourceOpener = std::function<std::unique_ptr<ByteSource>()>;
// The file behind a descriptor, from its start; the descriptor stays the caller's.
SourceOpener FileOpener(int fd);
// A block that the caller keeps alive.
SourceOpener BlockOpener(const MemoryBlock& block);

// Delivers a message's content again to `out`, with the fingerprint and length of what it
// delivered.
using ContentCopy = std::function<uint32_t(OutputSink& out, Bytes* fingerprint, uint64_t* length)>;
// A ContentCopy that reads the content of the signed message that `open` gives anew.
ContentCopy CopyMessageContent(Context* ctx, const SourceOpener& open, const std::string& what);

// Writes the message of `parts`: its prefix, the content delivered anew by `copy`, and its
// suffix. The content must be the one first read: same length, same `fingerprint`
// (ContentFingerprint), or the call fails, since the signatures are over the first.
uint32_t WriteSignedMessage(Context* ctx, const SignedParts& parts, OutputSink& sink,
                            const ContentCopy& copy, const Bytes& fingerprint,
                            const std::string& what);

// A whole (small) file in memory.
uint32_t ReadSignatureFile(Context* ctx, const char* path, Bytes& out);

// The code and stack line for a message that could not be read: a read error, no
// signature at all (plain data, another CMS type), or a damaged SignedData.
uint32_t ReadFailure(Context* ctx, SignedDataReader& reader, const std::string& what);

// A block passed in, checked: bytes present when the length says so.
bool ValidBlock(const MemoryBlock* block);

// A file that appears under its name only when complete. An existing name is refused,
// except an empty regular file: that is a name the caller reserved (a temporary file it
// made), which the complete output then takes over.
class SignedFileSink final : public OutputSink {
  public:
    explicit SignedFileSink(Context* ctx) : ctx_(ctx) {}
    uint32_t Create(const char* path);
    uint32_t Write(const uint8_t* data, size_t size) override;
    uint32_t Commit();
    // Takes a committed file away again (the other output of a pair failed).
    void Remove();

  private:
    uint32_t Fail(uint32_t system, const char* what);
    Context* ctx_;
    platform::OutputFile file_;
    std::string path_;
    bool reserved_ = false;
    bool committed_ = false;
};

// Collects bytes in memory and hands them over as library memory.
class BlockSink final : public OutputSink {
  public:
    explicit BlockSink(Context* ctx) : ctx_(ctx) {}
    uint32_t Write(const uint8_t* data, size_t size) override;
    uint32_t Release(MemoryBlock* block);

  private:
    Context* ctx_;
    Bytes bytes_;
};

// SHA-256 of the content as first read, to prove that the second read saw the same bytes.
class ContentFingerprint {
  public:
    ContentFingerprint();
    void Update(const uint8_t* data, size_t size);
    Bytes Final();

  private:
    EvpMdCtxPtr md_;
};

}  // namespace zorp1
