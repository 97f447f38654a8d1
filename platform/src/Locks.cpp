#include "platform/Locks.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/OpenFiles.h"
#include "platform/PrivateFolders.h"
#include "platform/Text.h"

namespace daskel::platform {

namespace {

constexpr size_t kMaxEncoded = 200;

uint64_t Fnv1a(std::string_view bytes, uint64_t hash) {
    for (char ch : bytes) {
        hash ^= static_cast<unsigned char>(ch);
        hash *= 0x100000001B3ULL;
    }
    return hash;
}

std::string Hex64(uint64_t value) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out(16, '0');
    for (int i = 15; i >= 0; --i, value >>= 4) {
        out[i] = kHex[value & 0xF];
    }
    return out;
}

}  // namespace

// Letters, digits, '-' and '_' stay; every other byte is %XX, so '/', '.', ".." and
// non-ASCII names all become one plain component. Names too long for one component keep
// a readable head and end in a 128-bit digest of the whole name.
std::string EncodeLockName(std::string_view name) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : name) {
        const auto byte = static_cast<unsigned char>(ch);
        if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
            (byte >= '0' && byte <= '9') || byte == '-' || byte == '_') {
            out += ch;
        } else {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        }
    }
    if (out.size() > kMaxEncoded) {
        const uint64_t a = Fnv1a(name, 0xCBF29CE484222325ULL);
        const uint64_t b = Fnv1a(name, a ^ 0x9E3779B97F4A7C15ULL);
        size_t cut = kMaxEncoded - 33;
        if (out[cut - 1] == '%') {  // never split a %XX
            cut -= 1;
        } else if (out[cut - 2] == '%') {
            cut -= 2;
        }
        out = out.substr(0, cut) + "~" + Hex64(a) + Hex64(b);
    }
    return out + ".lock";
}

uint32_t LockDirectory(std::string& out) {
    fs::path folder;
    if (uint32_t rc = PrivateFolder("/tmp", folder); rc != 0) {
        return rc;
    }
    out = folder.string();
    return 0;
}

uint32_t TryLockFile(const fs::path& path, UniqueFd& out) {
    UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        return WindowsCodeFromErrno(errno, ErrnoSite::CreateNew);
    }
    while (flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EINTR) {
            return errno == EWOULDBLOCK ? 183 : WindowsCodeFromErrno(errno);
        }
    }
    out = std::move(fd);
    return 0;
}

uint32_t ProfileLock::Acquire(const std::string& name) {
    Release();
    std::string folder;
    if (uint32_t rc = LockDirectory(folder); rc != 0) {
        return rc;
    }
    return TryLockFile(fs::path(folder) / EncodeLockName(name), fd_);
}

void ProfileLock::Release() {
    fd_.Reset();  // closing the only descriptor drops the flock
}

void StopSignal::Request() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        requested_ = true;
    }
    cv_.notify_all();
}

bool StopSignal::Test() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requested_;
}

bool StopSignal::WaitFor(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [this] { return requested_; });
}

void StopSignal::Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    requested_ = false;
}

}  // namespace daskel::platform
