// Where encrypted or decrypted bytes go: a file that appears under its name only when
// complete, or a block of library memory. Failures are recorded on the context's error stack
// and returned as library codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/OutputFile.h"
#include "zorp1/zorp1.h"

namespace zorp1 {

struct Context;

class OutputSink {
  public:
    virtual ~OutputSink() = default;
    virtual uint32_t Write(const uint8_t* data, size_t size) = 0;
};

// Starts the output file of `path`: an unnamed file in its folder, named by the file's
// Commit(); or, for a hidden work name that the caller reserved (IsPartialOutputName), that
// file itself, which the caller then syncs and names. 0 or the platform's code.
uint32_t OpenOutput(daskel::platform::OutputFile& file, const std::string& path);

class FileSink final : public OutputSink {
  public:
    explicit FileSink(Context* ctx) : ctx_(ctx) {}

    // Starts the output (OpenOutput); refused when `path` exists already, since an output
    // never replaces a file.
    uint32_t Create(const std::string& path);
    uint32_t Write(const uint8_t* data, size_t size) override;
    // Gives the complete file its name.
    uint32_t Commit();
    uint64_t Written() const { return written_; }

  private:
    uint32_t Fail(uint32_t system, const char* what);

    Context* ctx_;
    daskel::platform::OutputFile file_;
    std::string path_;
    uint64_t written_ = 0;
};

class MemorySink final : public OutputSink {
  public:
    explicit MemorySink(Context* ctx) : ctx_(ctx) {}

    // Room for `capacity` bytes at most; a memory block holds less than 4 GiB.
    uint32_t Reserve(uint64_t capacity);
    uint32_t Write(const uint8_t* data, size_t size) override;
    // Hands the bytes over as a block that QCERT_FreeMem releases; empty: (0, NULL).
    void Release(MemoryBlock* block);

  private:
    struct Deleter {
        void operator()(uint8_t* p) const;
    };
    Context* ctx_;
    std::unique_ptr<uint8_t, Deleter> data_;
    size_t capacity_ = 0;
    size_t size_ = 0;
};

// A path as it may appear in an error-stack line.
std::string QuotedPath(const std::string& path);

}  // namespace zorp1
