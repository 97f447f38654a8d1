// The detached-to-detached re-sign of a data file of any size: the data is read once, each
// slice of it fed to a stream verifying the old detached signature, to a stream making the
// new one, and into the data copy, so that memory stays bounded by one slice whatever the
// size. Where the output folder shares the data's file system the copy is the data file
// itself under a second name, and nothing is copied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "handler/common/protocol/RuleFileTask.h"
#include "handler/common/types/MemoryBlock.h"
#include "handler/ops/signature/VerificationSteps.h"
#include "platform/OutputFile.h"
#include "zorp1/zorp1.h"

namespace daskel::handler {

inline constexpr uint32_t kResignChunkSize = 100000000;
// What a chunk is read and passed on in: small enough to stay in the processor's cache. The
// streams see the same bytes in the same order whatever the slices: where a chunk ends is
// seen nowhere outside.
inline constexpr size_t kResignSliceSize = 1 << 20;

// What the chunked step works on for one pair.
struct ChunkedResignJob {
    QCERT_CTX verifyContext = nullptr;
    QCERT_CTX signContext = nullptr;
    VerifyParams verifyParams{};
    SignParams signParams{};
    std::string verifyProfile;  // the CS profiles as records name them
    std::string signProfile;
    std::string prefix;  // the rule prefix
    const FileJob* signature = nullptr;
    const FileJob* data = nullptr;
    std::filesystem::path dataCopy;      // where the copy is to appear
    std::filesystem::path newSignature;  // where the new signature is to appear (records)
    uint32_t chunkSize = kResignChunkSize;
};

// Verifies the old signature (the signature block, released once the verification stream
// holds it) over the data file's temporary name while signing the same bytes anew and
// writing them into copy (or linking the data file as copy), which is left for the caller to
// commit. On success the
// new detached signature is in newSignature and the verification in result; otherwise the
// failure's record, the copy discarded and every stream closed.
std::optional<StepFailure> ResignInChunks(const ChunkedResignJob& job, HeapBlock& signatureBlock,
                                          platform::OutputFile& copy, LibraryBlock& newSignature,
                                          OwnedVerifyResult& result);

}  // namespace daskel::handler
