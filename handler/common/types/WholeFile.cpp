/*
 * Moves one whole file between disk and memory; each failure returns a code and names the step
 * that failed. Reading opens and probes the file, checks its size, fills a local block and hands
 * it over once it is complete, so a failure leaves the caller's buffer as it was. Writing commits
 * last, after all bytes have been accepted. On success step is not touched, so it has a meaning
 * only beside a nonzero code.
 */
#include "handler/common/types/WholeFile.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "platform/BusyProof.h"
#include "platform/OpenFiles.h"
#include "platform/OutputFile.h"
#include "platform/Text.h"

namespace daskel::handler {

namespace {

constexpr uint32_t kHandleEof = 38;

}  // namespace

uint32_t ReadWholeFile(const std::filesystem::path& path, uint32_t& step, HeapBlock& buffer) {
    platform::UniqueFd fd;
    uint32_t rc = platform::OpenRegularFile(path, false, fd);
    if (rc == 0) {
        // Read without sharing: a file another process holds is busy, as every input is.
        rc = platform::ProbeOpenFileFree(path, fd.Get());
    }
    if (rc != 0) {
        step = kStepOpen;
        return rc;
    }
    struct stat st {};
    if (fstat(fd.Get(), &st) != 0) {
        step = kStepSize;
        return platform::WindowsCodeFromErrno(errno);
    }
    const auto length = static_cast<uint64_t>(st.st_size);
    if (length == 0 || length > kMaxWholeFile) {
        step = kStepSize;
        return kBadWholeFileSize;
    }
    HeapBlock block;
    // The extra byte holds the terminating zero. The size check above comes first, so length + 1
    // is at most 0x7FFFFFC8.
    if (!block.Allocate(length + 1)) {
        step = kStepRead;
        return kErrorNotEnoughMemory;
    }
    std::memset(block.Data(), 0, length + 1);
    size_t got = 0;
    if (const uint32_t rc = platform::ReadAll(fd.Get(), block.Data(), length, &got); rc != 0) {
        step = kStepRead;
        return rc;
    }
    if (got != length) {
        step = kStepRead;
        return kHandleEof;  // the file shrank while it was read
    }
    // Takes the terminator out of the count: a 5-byte file has 6 bytes allocated but Size() is 5.
    block.Shorten(length);
    buffer = std::move(block);
    return 0;
}

uint32_t WriteWholeFile(const std::filesystem::path& path, uint32_t& step,
                        const MemoryBlock& buffer) {
    platform::OutputFile out;
    if (const uint32_t rc = out.Create(path); rc != 0) {
        step = kStepOpen;
        return rc;
    }
    if (const uint32_t rc = out.Write(buffer.data, buffer.length); rc != 0) {
        step = kStepWrite;
        return rc;
    }
    if (const uint32_t rc = out.Commit(); rc != 0) {
        // A name taken meanwhile is a creation failure; anything else failed the write.
        step = CommitFailure(rc, kStepOpen, kStepWrite);
        return rc;
    }
    return 0;
}

}  // namespace daskel::handler
