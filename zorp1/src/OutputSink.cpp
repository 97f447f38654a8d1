#include "OutputSink.h"

#include <sys/stat.h>

#include <cstring>
#include <filesystem>

#include "Errors.h"
#include "platform/Files.h"
#include "platform/PrivateFolders.h"
#include "platform/Text.h"

namespace zorp1 {

namespace platform = daskel::platform;

namespace {

// The system codes of a folder the handler may not write, one it finds read-only (a service
// unit's ProtectSystem= makes every folder not named in ReadWritePaths= so) and a full disk.
constexpr uint32_t kAccessDenied = 5;
constexpr uint32_t kWriteProtected = 19;
constexpr uint32_t kDiskFull = 112;

}  // namespace

std::string QuotedPath(const std::string& path) {
    return "'" + platform::EscapeControls(path) + "'";
}

uint32_t FileSink::Fail(uint32_t system, const char* what) {
    // A hidden work name means nothing to whoever reads this: its folder is named instead,
    // with what to do where the code tells it.
    const std::filesystem::path path(path_);
    const bool hidden = platform::IsPartialOutputName(path.filename().string());
    const std::string folder = QuotedPath(path.parent_path().string());
    std::string detail = (hidden ? folder : QuotedPath(path_)) + ": " + what + ": " +
                         platform::WindowsCodeDescription(system) + " (" + std::to_string(system) +
                         ")";
    const struct {
        uint32_t code;
        Hint hint;
    } hints[] = {{kAccessDenied, Hint::OutputDenied},
                 {kWriteProtected, Hint::OutputReadOnly},
                 {kDiskFull, Hint::OutputFull}};
    for (const auto& h : hints) {
        if (h.code == system) {
            detail += ": " + HintText(h.hint, {folder});
        }
    }
    return ZORP1_FAIL(ctx_, QCERT_E_FILE_WRITE, detail);
}

uint32_t OpenOutput(platform::OutputFile& file, const std::string& path) {
    // A caller's reserved hidden name is where nobody looks: the output is written there
    // directly, and the caller makes it durable and names it. A caller's temporary file is
    // written there directly too, and never made durable: it is read back and thrown away.
    if (platform::IsPartialOutputName(std::filesystem::path(path).filename().string()) ||
        platform::IsPrivateTemporary(path)) {
        return file.CreateInPlace(path);
    }
    return file.Create(path);
}

uint32_t FileSink::Create(const std::string& path) {
    path_ = path;
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        return Fail(80, "output exists");
    }
    if (const uint32_t rc = OpenOutput(file_, path); rc != 0) {
        return Fail(rc, "create");
    }
    return QCERT_OK;
}

uint32_t FileSink::Write(const uint8_t* data, size_t size) {
    if (const uint32_t rc = file_.Write(data, size); rc != 0) {
        return Fail(rc, "write");
    }
    written_ += size;
    return QCERT_OK;
}

uint32_t FileSink::Commit() {
    if (const uint32_t rc = file_.Commit(); rc != 0) {
        return Fail(rc, "complete");
    }
    return QCERT_OK;
}

void MemorySink::Deleter::operator()(uint8_t* p) const {
    FreeMemory(p);
}

uint32_t MemorySink::Reserve(uint64_t capacity) {
    if (capacity > UINT32_MAX) {
        return ZORP1_FAIL(
            ctx_, QCERT_E_NO_MEMORY,
            "result of " + std::to_string(capacity) + " bytes exceeds a memory block");
    }
    data_.reset(static_cast<uint8_t*>(AllocateMemory(capacity == 0 ? 1 : capacity)));
    if (!data_) {
        return ZORP1_FAIL(ctx_, QCERT_E_NO_MEMORY, std::to_string(capacity) + " bytes");
    }
    capacity_ = static_cast<size_t>(capacity);
    size_ = 0;
    return QCERT_OK;
}

uint32_t MemorySink::Write(const uint8_t* data, size_t size) {
    if (size > capacity_ - size_) {
        return ZORP1_FAIL(ctx_, QCERT_E_NO_MEMORY, "result larger than reserved");
    }
    std::memcpy(data_.get() + size_, data, size);
    size_ += size;
    return QCERT_OK;
}

void MemorySink::Release(MemoryBlock* block) {
    if (size_ == 0) {
        data_.reset();
        *block = MemoryBlock{};
        return;
    }
    block->Length = static_cast<uint32_t>(size_);
    block->Reserved = 0;
    block->Data = data_.release();
    size_ = 0;
    capacity_ = 0;
}

}  // namespace zorp1
