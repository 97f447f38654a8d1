#include "platform/BusyProof.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>

#include "platform/Clock.h"
#include "platform/FolderWatch.h"
#include "platform/OpenFiles.h"
#include "platform/Text.h"

namespace daskel::platform {

namespace fs = std::filesystem;

namespace {

// A file of another account is taken on the watch's word only once it has had no write for
// this long: two opens merged into one leave a writer uncounted, and its writes show it.
constexpr auto kQuiet = std::chrono::seconds(2);
// A count of others' opens left up with no event for this long is no longer believed: two
// closes merged into one leave a finished file counted as open.
constexpr auto kStuck = std::chrono::seconds(60);
// LeaseProbe's answer where no lease can be had here.
constexpr uint32_t kNoLease = 0xFFFFFFFF;

uint32_t LastError() {
    return WindowsCodeFromErrno(errno);
}

bool HoldsLeaseCapability() {
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[2] = {};
    return syscall(SYS_capget, &header, data) == 0 &&
           (data[CAP_TO_INDEX(CAP_LEASE)].effective & CAP_TO_MASK(CAP_LEASE)) != 0;
}

// Whether the kernel lets this process lease the file.
bool MayLease(const struct stat& st) {
    return st.st_uid == geteuid() || HoldsLeaseCapability();
}

// A change within the last two seconds by the current clock: a writer at work. A time well
// in the future was not set by a writer at work (writes stamp "now"); no difference is
// taken, since a stamp at the clock's far ends would overflow it.
bool ChangedLately(const struct stat& st, bool changeTime) {
    const auto now = CurrentClock().Now();
    const auto recent = [&](const struct timespec& ts) {
        const auto time = FromTimespec(ts);
        return time > now - kQuiet && time < now + kQuiet;
    };
    return recent(st.st_mtim) || (changeTime && recent(st.st_ctim));
}

// What the watch of the file's folder has seen, or nothing where no watch runs.
FileSight LookAt(const fs::path& path) {
    FolderWatch* watch = CurrentFolderWatch();
    return watch != nullptr ? watch->Look(path) : FileSight{};
}

void Distrust(const fs::path& path) {
    if (FolderWatch* watch = CurrentFolderWatch()) {
        watch->Distrust(path);
    }
}

// How many descriptors of this process are open on the file; -1 when that cannot be told.
int64_t OwnDescriptorsOn(const struct stat& file) {
    DIR* folder = opendir("/proc/self/fd");
    if (folder == nullptr) {
        return -1;
    }
    int64_t own = 0;
    const int self = dirfd(folder);
    while (const struct dirent* entry = readdir(folder)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        struct stat st;
        if (*end == '\0' && end != entry->d_name && fd != self &&
            fstat(static_cast<int>(fd), &st) == 0 && st.st_dev == file.st_dev &&
            st.st_ino == file.st_ino) {
            ++own;
        }
    }
    closedir(folder);
    return own;
}

// The opens of others that the watch counts: its count less the descriptors of this process
// (held: as many as the caller knows it holds). False where that cannot be told.
bool OthersCounted(const FileSight& sight, const struct stat& st, int64_t held, int64_t& others) {
    others = 0;
    if (!sight.watched) {
        return false;
    }
    // As many opens counted as the caller holds: they are those opens. Only otherwise are this
    // process's descriptors counted, which costs a look at each of them.
    const int64_t own = sight.open == held ? held : OwnDescriptorsOn(st);
    if (own < 0) {
        return false;
    }
    others = sight.open - own;
    return true;
}

// A write lease on fd, taken and released at once: 0 when nobody else holds the file open, 32
// when someone does, kNoLease where none can be had (a file system without leases, a file this
// process may not lease) or where descriptors of this process's own keep it from telling.
uint32_t LeaseProbe(int fd, const struct stat& st) {
    // Should another process open the file in the moment the lease is held, the kernel
    // signals us; SIGIO would end the process, SIGURG is ignored unless handled.
    fcntl(fd, F_SETSIG, SIGURG);
    if (fcntl(fd, F_SETLEASE, F_WRLCK) == 0) {
        fcntl(fd, F_SETLEASE, F_UNLCK);
        return 0;
    }
    if (errno == EAGAIN) {
        return OwnDescriptorsOn(st) > 1 ? kNoLease : 32;
    }
    if (errno == EACCES || errno == EINVAL || errno == EPERM) {
        return kNoLease;
    }
    return LastError();
}

// Where no lease can be had: no flock held, and times 2 s old.
uint32_t FlockAndTimes(int fd, bool changeTime) {
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        return errno == EWOULDBLOCK ? 32 : LastError();
    }
    flock(fd, LOCK_UN);
    struct stat st;
    if (fstat(fd, &st) != 0) {
        return LastError();
    }
    return ChangedLately(st, changeTime) ? 32 : 0;
}

// What the watch tells of a file: someone else holds it open (busy), nobody does (free), or
// it cannot tell. Free only for a file whose every open was seen, with no other name through
// which it could be opened unseen, nobody's open counted, and quiet for 2 s: no write, and
// times (with changeTime the change time too) 2 s old. A count of others left up for a
// minute, or below what this process holds, is no longer believed.
enum class Holders { Busy, Free, Unknown };
Holders WatchedHolders(const fs::path& path, const FileSight& sight, const struct stat& st,
                       int64_t held, bool changeTime, int64_t& others) {
    if (!OthersCounted(sight, st, held, others)) {
        return Holders::Unknown;
    }
    // Not believed: counted from zero from now on, as the proof's base is.
    const auto distrust = [&] {
        Distrust(path);
        others -= sight.open;
        return Holders::Unknown;
    };
    if (others > 0) {
        return sight.sinceEvent < kStuck ? Holders::Busy : distrust();
    }
    if (!sight.known || st.st_nlink != 1) {
        return Holders::Unknown;
    }
    if (others < 0) {
        return distrust();
    }
    return sight.sinceWrite < kQuiet || ChangedLately(st, changeTime) ? Holders::Busy
                                                                      : Holders::Free;
}

void GiveProof(const FileSight& sight, const struct stat& st, int64_t others, FreeProof* proof) {
    if (proof != nullptr) {
        *proof = {FileStamp::Of(st), sight.mark, others};
    }
}

// The lease's answer where this process may take one on fd; kNoLease otherwise.
uint32_t ProbeByLease(const fs::path& path, int fd, const struct stat& st, int64_t held,
                      FreeProof* proof) {
    if (!MayLease(st)) {
        return kNoLease;
    }
    const uint32_t rc = LeaseProbe(fd, st);
    if (rc == 0) {
        const FileSight sight = LookAt(path);
        int64_t others = 0;
        OthersCounted(sight, st, held, others);
        GiveProof(sight, st, others, proof);
    }
    return rc;
}

// The watch's answer where it has one, else the fallback's; the proof rests on st (which
// the fallback may read anew).
uint32_t ProbeWatched(const fs::path& path, struct stat& st, int64_t held, bool changeTime,
                      FreeProof* proof, const std::function<uint32_t()>& fallback) {
    const FileSight sight = LookAt(path);
    int64_t others = 0;
    const Holders holders = WatchedHolders(path, sight, st, held, changeTime, others);
    const uint32_t rc = holders == Holders::Busy      ? 32
                        : holders == Holders::Unknown ? fallback()
                                                      : 0;
    if (rc == 0) {
        GiveProof(sight, st, others, proof);
    }
    return rc;
}

}  // namespace

OtherAccountsProof ProofForOtherAccounts() {
    return HoldsLeaseCapability() ? OtherAccountsProof::Lease : OtherAccountsProof::Watch;
}

uint32_t ProbeDescriptorFree(int fd, bool tryLease, bool changeTime) {
    if (tryLease) {
        struct stat st;
        if (fstat(fd, &st) != 0) {
            return LastError();
        }
        if (const uint32_t rc = LeaseProbe(fd, st); rc != kNoLease) {
            return rc;
        }
    }
    return FlockAndTimes(fd, changeTime);
}

uint32_t ProbeFileFree(const fs::path& path, FreeProof* proof) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        return LastError();
    }
    if (!S_ISREG(st.st_mode)) {
        return 5;
    }
    if (MayLease(st)) {
        UniqueFd fd;
        if (OpenRegularFile(path, false, fd, st) == 0) {
            if (const uint32_t rc = ProbeByLease(path, fd.Get(), st, 1, proof); rc != kNoLease) {
                return rc;
            }
        }
    }
    return ProbeWatched(path, st, 0, true, proof, [&] {
        UniqueFd fd;
        uint32_t rc = OpenRegularFile(path, false, fd, st);
        if (rc == 0) {
            rc = FlockAndTimes(fd.Get(), true);
        } else if (rc == 5) {
            // Not ours to open (another account's private file): nobody can flock it for
            // us, so its times alone tell.
            rc = ChangedLately(st, true) ? 32 : 0;
        }
        return rc;
    });
}

uint32_t ProbeOpenFileFree(const fs::path& path, int fd, FreeProof* proof) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        return LastError();
    }
    if (const uint32_t rc = ProbeByLease(path, fd, st, 1, proof); rc != kNoLease) {
        return rc;
    }
    return ProbeWatched(path, st, 1, false, proof, [&] { return FlockAndTimes(fd, false); });
}

uint32_t ProofHolds(const fs::path& path, const FreeProof& proof) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        return LastError();
    }
    if (!(FileStamp::Of(st) == proof.stamp)) {
        return 32;
    }
    // A write seen since, or an open of another's beyond those counted when it was given: a
    // writer perhaps, about to write.
    const FileSight sight = LookAt(path);
    if (!sight.watched) {
        return 0;
    }
    if (sight.lastWrite > proof.mark) {
        return 32;
    }
    // Only a count above the proof's can hold an open of another's: this process's descriptors
    // are looked at only then.
    if (sight.open > proof.others) {
        const int64_t own = OwnDescriptorsOn(st);
        if (own >= 0 && sight.open - own > proof.others) {
            return 32;
        }
    }
    return 0;
}

}  // namespace daskel::platform
