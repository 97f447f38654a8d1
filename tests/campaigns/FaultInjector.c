/* A fault injector for the campaigns, loaded into the handler with LD_PRELOAD (tests only).
 *
 * It sits at the system-call boundary, in front of the C library, so that it sees every
 * write, rename, link and sync of a file, whether our code, OpenSSL, zlib, minizip, SQLite
 * or the C++ library makes it. Only calls on paths below the watched folders count;
 * calls are counted per kind and in all, and one of them can be made to fail with a chosen
 * errno, or to kill the process before it happens.
 *
 *   DASKEL_FAULT_ROOTS  folders whose files count, separated by ':'
 *   DASKEL_FAULT_PLAN   "<kind>:<n>:<action>": the n-th call of that kind (1-based) fails
 *                       with the errno named by action (ENOSPC, EIO, EACCES, EXDEV, ...)
 *                       or, for action "kill", the process dies of SIGKILL before it,
 *                       or, for action "stop", the process stops (SIGSTOP) before it and,
 *                       once continued, makes the call;
 *                       or, for action "writeback" (kind sync), a write error of the file
 *                       system, kept as the kernel keeps one: that sync fails with EIO, and so
 *                       does the next one through every other open file (syncfs through any
 *                       file or folder, fsync and fdatasync through a regular file), once;
 *                       or, for action "nproc", the process may start no more processes or
 *                       threads from it on (RLIMIT_NPROC 1; not for root) and makes the call;
 *                       kind "any" counts every call. Without a plan calls are only counted.
 *                       "<kind>:<n>:<errno>:<times>" fails that many calls from the n-th on.
 *   DASKEL_FAULT_NO_NOREPLACE  when set, the folders below the roots are on a file system
 *                       without RENAME_NOREPLACE: renameat2 with that flag fails with EINVAL
 *                       there (before it is counted), as on a network share
 *   DASKEL_FAULT_TRACE  a file that receives one line per counted call:
 *                       "<n in all> <kind> <n of kind> <function> <path> [<what was done>]"
 *
 * Kinds: write (write, pwrite, writev, pwritev), rename (rename, renameat, renameat2),
 * link (link, linkat), sync (fsync, fdatasync, syncfs), create (open and openat creating a file,
 * O_TMPFILE included; mkdir; mkstemp and its kin), unlink (unlink, unlinkat, rmdir),
 * attr (fchmod, fchmodat, chmod, futimens, utimensat, ftruncate); and, counted only when the
 * plan names it, open (open and openat of an existing file, not a folder), so that a plan can
 * act in the moment a file is taken up again.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

enum Kind { WRITE, RENAME, LINK, SYNC, CREATE, UNLINK, ATTR, OPEN, KINDS };
static const char* const kKindNames[KINDS] = {"write",  "rename", "link", "sync",
                                              "create", "unlink", "attr", "open"};

static atomic_long counts[KINDS];
static atomic_long total;

struct Plan {
    int active;
    int any;        /* counts every kind */
    enum Kind kind; /* else this one */
    long n;
    long times; /* calls that fail from the n-th on */
    int kill;
    int stop;
    int nproc;
    int writeback;
    int error;
};
static struct Plan plan;
static char roots[4096];
static int noNoReplace;
static int traceFd = -1;
static atomic_int ready;

#define REAL(name) real_##name
#define DECLARE_REAL(ret, name, ...)                         \
    static ret (*real_##name)(__VA_ARGS__);                  \
    static void load_##name(void) {                          \
        if (real_##name == NULL) {                           \
            *(void**)&real_##name = dlsym(RTLD_NEXT, #name); \
        }                                                    \
    }

DECLARE_REAL(ssize_t, write, int, const void*, size_t)
DECLARE_REAL(ssize_t, pwrite, int, const void*, size_t, off_t)
DECLARE_REAL(ssize_t, pwrite64, int, const void*, size_t, off_t)
DECLARE_REAL(ssize_t, writev, int, const struct iovec*, int)
DECLARE_REAL(ssize_t, pwritev, int, const struct iovec*, int, off_t)
DECLARE_REAL(int, rename, const char*, const char*)
DECLARE_REAL(int, renameat, int, const char*, int, const char*)
DECLARE_REAL(int, renameat2, int, const char*, int, const char*, unsigned)
DECLARE_REAL(int, link, const char*, const char*)
DECLARE_REAL(int, linkat, int, const char*, int, const char*, int)
DECLARE_REAL(int, fsync, int)
DECLARE_REAL(int, fdatasync, int)
DECLARE_REAL(int, syncfs, int)
DECLARE_REAL(int, close, int)
DECLARE_REAL(int, open, const char*, int, ...)
DECLARE_REAL(int, open64, const char*, int, ...)
DECLARE_REAL(int, openat, int, const char*, int, ...)
DECLARE_REAL(int, openat64, int, const char*, int, ...)
DECLARE_REAL(int, mkdir, const char*, mode_t)
DECLARE_REAL(int, mkdirat, int, const char*, mode_t)
DECLARE_REAL(int, mkostemp, char*, int)
DECLARE_REAL(int, mkstemp, char*)
DECLARE_REAL(int, unlink, const char*)
DECLARE_REAL(int, unlinkat, int, const char*, int)
DECLARE_REAL(int, rmdir, const char*)
DECLARE_REAL(int, fchmod, int, mode_t)
DECLARE_REAL(int, fchmodat, int, const char*, mode_t, int)
DECLARE_REAL(int, chmod, const char*, mode_t)
DECLARE_REAL(int, futimens, int, const struct timespec*)
DECLARE_REAL(int, utimensat, int, const char*, const struct timespec*, int)
DECLARE_REAL(int, ftruncate, int, off_t)

static int ErrnoByName(const char* name) {
    static const struct {
        const char* name;
        int value;
    } kNames[] = {{"ENOSPC", ENOSPC}, {"EIO", EIO},       {"EACCES", EACCES}, {"EXDEV", EXDEV},
                  {"EPERM", EPERM},   {"EROFS", EROFS},   {"EDQUOT", EDQUOT}, {"EFBIG", EFBIG},
                  {"ENOENT", ENOENT}, {"EEXIST", EEXIST}, {"EINTR", EINTR}};
    for (size_t i = 0; i < sizeof(kNames) / sizeof(kNames[0]); ++i) {
        if (strcmp(kNames[i].name, name) == 0) {
            return kNames[i].value;
        }
    }
    return 0;
}

__attribute__((constructor)) static void Setup(void) {
    load_write();
    const char* r = getenv("DASKEL_FAULT_ROOTS");
    if (r != NULL) {
        snprintf(roots, sizeof(roots), "%s", r);
    }
    noNoReplace = getenv("DASKEL_FAULT_NO_NOREPLACE") != NULL;
    const char* trace = getenv("DASKEL_FAULT_TRACE");
    if (trace != NULL && *trace != '\0') {
        load_open();
        traceFd = REAL(open)(trace, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    }
    const char* p = getenv("DASKEL_FAULT_PLAN");
    if (p != NULL && *p != '\0') {
        char kind[32] = {0};
        char action[32] = {0};
        long n = 0;
        long times = 1;
        const int fields = sscanf(p, "%31[a-z]:%ld:%31[A-Za-z]:%ld", kind, &n, action, &times);
        if (fields >= 3 && n > 0 && times > 0) {
            plan.n = n;
            plan.times = times;
            plan.any = strcmp(kind, "any") == 0;
            for (int k = 0; k < KINDS; ++k) {
                if (strcmp(kind, kKindNames[k]) == 0) {
                    plan.kind = (enum Kind)k;
                    plan.active = 1;
                }
            }
            plan.active |= plan.any;
            plan.kill = strcmp(action, "kill") == 0;
            plan.stop = strcmp(action, "stop") == 0;
            plan.nproc = strcmp(action, "nproc") == 0;
            plan.writeback = strcmp(action, "writeback") == 0;
            plan.error = plan.writeback ? EIO : ErrnoByName(action);
            if (!plan.kill && !plan.stop && !plan.nproc && plan.error == 0) {
                plan.active = 0;
            }
        }
        if (!plan.active) {
            static const char kBad[] = "fault injector: DASKEL_FAULT_PLAN not understood\n";
            REAL(write)(2, kBad, sizeof(kBad) - 1);
        }
    }
    atomic_store(&ready, 1);
}

static int UnderRoots(const char* path) {
    if (path == NULL || path[0] != '/' || roots[0] == '\0') {
        return 0;
    }
    const char* root = roots;
    while (*root != '\0') {
        const char* end = strchr(root, ':');
        size_t length = end != NULL ? (size_t)(end - root) : strlen(root);
        if (length > 0 && strncmp(path, root, length) == 0 &&
            (path[length] == '/' || path[length] == '\0')) {
            return 1;
        }
        if (end == NULL) {
            break;
        }
        root = end + 1;
    }
    return 0;
}

/* The path of a descriptor ("... (deleted)" for an unnamed file, which is still below its
 * folder); empty when unknown. */
static void FdPath(int fd, char* out, size_t size) {
    char link[64];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, out, size - 1);
    out[n > 0 ? n : 0] = '\0';
}

/* A relative path resolved against the descriptor it is relative to. */
static void AtPath(int dirfd, const char* path, char* out, size_t size) {
    if (path == NULL) {
        out[0] = '\0';
        return;
    }
    if (path[0] == '/' || dirfd == AT_FDCWD) {
        if (path[0] == '/') {
            snprintf(out, size, "%s", path);
        } else {
            char cwd[PATH_MAX / 2];
            if (getcwd(cwd, sizeof(cwd)) == NULL) {
                cwd[0] = '\0';
            }
            snprintf(out, size, "%s/%s", cwd, path);
        }
        return;
    }
    char dir[PATH_MAX / 2];
    FdPath(dirfd, dir, sizeof(dir));
    snprintf(out, size, "%s/%s", dir, path);
}

static void Trace(long n, enum Kind kind, long k, const char* function, const char* path,
                  const char* done) {
    if (traceFd < 0) {
        return;
    }
    char line[PATH_MAX + 256];
    int length = snprintf(line, sizeof(line), "%ld %s %ld %s %s%s%s\n", n, kKindNames[kind], k,
                          function, path, done[0] != '\0' ? " " : "", done);
    if (length > 0) {
        REAL(write)
        (traceFd, line, (size_t)(length < (int)sizeof(line) ? length : (int)sizeof(line) - 1));
    }
}

/* Counts a call on path; returns 0 to let it happen, or -1 with errno set to fail it. */
static int Decide(enum Kind kind, const char* function, const char* path) {
    if (!atomic_load(&ready) || !UnderRoots(path)) {
        return 0;
    }
    const long n = atomic_fetch_add(&total, 1) + 1;
    const long k = atomic_fetch_add(&counts[kind], 1) + 1;
    const long at = plan.any ? n : k;
    const int hit =
        plan.active && (plan.any || kind == plan.kind) && at >= plan.n && at < plan.n + plan.times;
    if (!hit) {
        Trace(n, kind, k, function, path, "");
        return 0;
    }
    if (plan.nproc) {
        const struct rlimit one = {1, 1};
        Trace(n, kind, k, function, path, setrlimit(RLIMIT_NPROC, &one) == 0 ? "NPROC" : "NPROC?");
        return 0;
    }
    if (plan.stop) {
        Trace(n, kind, k, function, path, "STOP");
        /* To this thread: one sent to the process may be taken by another thread, and this
         * one would go on for a few calls before the whole process stops. */
        raise(SIGSTOP);
        return 0;
    }
    if (plan.kill) {
        Trace(n, kind, k, function, path, "KILL");
        kill(getpid(), SIGKILL);
        for (;;) {
            pause();
        }
    }
    char done[64];
    snprintf(done, sizeof(done), "FAILED %s", strerror(plan.error));
    Trace(n, kind, k, function, path, done);
    errno = plan.error;
    return -1;
}

static int DecideFd(enum Kind kind, const char* function, int fd) {
    if (!atomic_load(&ready) || roots[0] == '\0') {
        return 0;
    }
    char path[PATH_MAX];
    FdPath(fd, path, sizeof(path));
    return Decide(kind, function, path);
}

static int DecideAt(enum Kind kind, const char* function, int dirfd, const char* name) {
    if (!atomic_load(&ready) || roots[0] == '\0') {
        return 0;
    }
    char path[PATH_MAX];
    AtPath(dirfd, name, path, sizeof(path));
    return Decide(kind, function, path);
}

/* A call on two paths (rename, link) counts when either is watched. */
static int DecidePair(enum Kind kind, const char* function, int fromDir, const char* from,
                      int toDir, const char* to) {
    if (!atomic_load(&ready) || roots[0] == '\0') {
        return 0;
    }
    char a[PATH_MAX];
    char b[PATH_MAX];
    AtPath(fromDir, from, a, sizeof(a));
    AtPath(toDir, to, b, sizeof(b));
    return Decide(kind, function, UnderRoots(b) ? b : a);
}

ssize_t write(int fd, const void* data, size_t size) {
    load_write();
    if (DecideFd(WRITE, "write", fd) != 0) {
        return -1;
    }
    return REAL(write)(fd, data, size);
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
    load_pwrite();
    if (DecideFd(WRITE, "pwrite", fd) != 0) {
        return -1;
    }
    return REAL(pwrite)(fd, data, size, offset);
}

ssize_t pwrite64(int fd, const void* data, size_t size, off_t offset) {
    load_pwrite64();
    if (DecideFd(WRITE, "pwrite64", fd) != 0) {
        return -1;
    }
    return REAL(pwrite64)(fd, data, size, offset);
}

ssize_t writev(int fd, const struct iovec* iov, int count) {
    load_writev();
    if (DecideFd(WRITE, "writev", fd) != 0) {
        return -1;
    }
    return REAL(writev)(fd, iov, count);
}

ssize_t pwritev(int fd, const struct iovec* iov, int count, off_t offset) {
    load_pwritev();
    if (DecideFd(WRITE, "pwritev", fd) != 0) {
        return -1;
    }
    return REAL(pwritev)(fd, iov, count, offset);
}

int rename(const char* from, const char* to) {
    load_rename();
    if (DecidePair(RENAME, "rename", AT_FDCWD, from, AT_FDCWD, to) != 0) {
        return -1;
    }
    return REAL(rename)(from, to);
}

int renameat(int fromDir, const char* from, int toDir, const char* to) {
    load_renameat();
    if (DecidePair(RENAME, "renameat", fromDir, from, toDir, to) != 0) {
        return -1;
    }
    return REAL(renameat)(fromDir, from, toDir, to);
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
    load_renameat2();
    if (noNoReplace && (flags & RENAME_NOREPLACE) != 0 && atomic_load(&ready)) {
        char a[PATH_MAX];
        char b[PATH_MAX];
        AtPath(fromDir, from, a, sizeof(a));
        AtPath(toDir, to, b, sizeof(b));
        if (UnderRoots(a) || UnderRoots(b)) {
            errno = EINVAL;
            return -1;
        }
    }
    if (DecidePair(RENAME, "renameat2", fromDir, from, toDir, to) != 0) {
        return -1;
    }
    return REAL(renameat2)(fromDir, from, toDir, to, flags);
}

int link(const char* from, const char* to) {
    load_link();
    if (DecidePair(LINK, "link", AT_FDCWD, from, AT_FDCWD, to) != 0) {
        return -1;
    }
    return REAL(link)(from, to);
}

int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) {
    load_linkat();
    // A link of /proc/self/fd/N names the unnamed file by its target.
    if (DecidePair(LINK, "linkat", toDir, to, toDir, to) != 0) {
        return -1;
    }
    return REAL(linkat)(fromDir, from, toDir, to, flags);
}

/* Action "writeback": the open files that have reported the write error (by descriptor; one
 * closed forgets it). */
enum { kReportedFds = 4096 };
static atomic_int writebackError;
static atomic_uchar reported[kReportedFds];

static int DecideSync(const char* function, int fd) {
    if (!atomic_load(&ready) || roots[0] == '\0') {
        return 0;
    }
    char path[PATH_MAX];
    FdPath(fd, path, sizeof(path));
    struct stat st;
    const int reports =
        fd >= 0 && fd < kReportedFds &&
        (strcmp(function, "syncfs") == 0 || (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)));
    if (atomic_load(&writebackError) && reports && UnderRoots(path) &&
        !atomic_exchange(&reported[fd], 1)) {
        const long n = atomic_fetch_add(&total, 1) + 1;
        const long k = atomic_fetch_add(&counts[SYNC], 1) + 1;
        Trace(n, SYNC, k, function, path, "FAILED writeback");
        errno = EIO;
        return -1;
    }
    const int rc = Decide(SYNC, function, path);
    if (rc != 0 && plan.writeback) {
        if (reports) {
            atomic_store(&reported[fd], 1);
        }
        atomic_store(&writebackError, 1);
    }
    return rc;
}

int close(int fd) {
    load_close();
    if (fd >= 0 && fd < kReportedFds) {
        atomic_store(&reported[fd], 0);
    }
    return REAL(close)(fd);
}

int fsync(int fd) {
    load_fsync();
    if (DecideSync("fsync", fd) != 0) {
        return -1;
    }
    return REAL(fsync)(fd);
}

int fdatasync(int fd) {
    load_fdatasync();
    if (DecideSync("fdatasync", fd) != 0) {
        return -1;
    }
    return REAL(fdatasync)(fd);
}

int syncfs(int fd) {
    load_syncfs();
    if (DecideSync("syncfs", fd) != 0) {
        return -1;
    }
    return REAL(syncfs)(fd);
}

static int Creates(int flags) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

/* The kind an open counts as: create, open (when the plan names it), or none (-1). */
static int OpenKind(int flags) {
    if (Creates(flags)) {
        return CREATE;
    }
    if ((flags & O_DIRECTORY) != 0 || !plan.active || plan.any || plan.kind != OPEN) {
        return -1;
    }
    return OPEN;
}

static mode_t ModeOf(int flags, va_list args) {
    return Creates(flags) ? (mode_t)va_arg(args, int) : 0;
}

int open(const char* path, int flags, ...) {
    load_open();
    va_list args;
    va_start(args, flags);
    const mode_t mode = ModeOf(flags, args);
    va_end(args);
    const int kind = OpenKind(flags);
    if (kind >= 0 && DecideAt((enum Kind)kind, "open", AT_FDCWD, path) != 0) {
        return -1;
    }
    return REAL(open)(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    load_open64();
    va_list args;
    va_start(args, flags);
    const mode_t mode = ModeOf(flags, args);
    va_end(args);
    const int kind = OpenKind(flags);
    if (kind >= 0 && DecideAt((enum Kind)kind, "open64", AT_FDCWD, path) != 0) {
        return -1;
    }
    return REAL(open64)(path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
    load_openat();
    va_list args;
    va_start(args, flags);
    const mode_t mode = ModeOf(flags, args);
    va_end(args);
    const int kind = OpenKind(flags);
    if (kind >= 0 && DecideAt((enum Kind)kind, "openat", dirfd, path) != 0) {
        return -1;
    }
    return REAL(openat)(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
    load_openat64();
    va_list args;
    va_start(args, flags);
    const mode_t mode = ModeOf(flags, args);
    va_end(args);
    const int kind = OpenKind(flags);
    if (kind >= 0 && DecideAt((enum Kind)kind, "openat64", dirfd, path) != 0) {
        return -1;
    }
    return REAL(openat64)(dirfd, path, flags, mode);
}

int mkdir(const char* path, mode_t mode) {
    load_mkdir();
    if (DecideAt(CREATE, "mkdir", AT_FDCWD, path) != 0) {
        return -1;
    }
    return REAL(mkdir)(path, mode);
}

int mkdirat(int dirfd, const char* path, mode_t mode) {
    load_mkdirat();
    if (DecideAt(CREATE, "mkdirat", dirfd, path) != 0) {
        return -1;
    }
    return REAL(mkdirat)(dirfd, path, mode);
}

int mkostemp(char* pattern, int flags) {
    load_mkostemp();
    if (DecideAt(CREATE, "mkostemp", AT_FDCWD, pattern) != 0) {
        return -1;
    }
    return REAL(mkostemp)(pattern, flags);
}

int mkstemp(char* pattern) {
    load_mkstemp();
    if (DecideAt(CREATE, "mkstemp", AT_FDCWD, pattern) != 0) {
        return -1;
    }
    return REAL(mkstemp)(pattern);
}

int unlink(const char* path) {
    load_unlink();
    if (DecideAt(UNLINK, "unlink", AT_FDCWD, path) != 0) {
        return -1;
    }
    return REAL(unlink)(path);
}

int unlinkat(int dirfd, const char* path, int flags) {
    load_unlinkat();
    if (DecideAt(UNLINK, "unlinkat", dirfd, path) != 0) {
        return -1;
    }
    return REAL(unlinkat)(dirfd, path, flags);
}

int rmdir(const char* path) {
    load_rmdir();
    if (DecideAt(UNLINK, "rmdir", AT_FDCWD, path) != 0) {
        return -1;
    }
    return REAL(rmdir)(path);
}

int fchmod(int fd, mode_t mode) {
    load_fchmod();
    if (DecideFd(ATTR, "fchmod", fd) != 0) {
        return -1;
    }
    return REAL(fchmod)(fd, mode);
}

int fchmodat(int dirfd, const char* path, mode_t mode, int flags) {
    load_fchmodat();
    if (DecideAt(ATTR, "fchmodat", dirfd, path) != 0) {
        return -1;
    }
    return REAL(fchmodat)(dirfd, path, mode, flags);
}

int chmod(const char* path, mode_t mode) {
    load_chmod();
    if (DecideAt(ATTR, "chmod", AT_FDCWD, path) != 0) {
        return -1;
    }
    return REAL(chmod)(path, mode);
}

int futimens(int fd, const struct timespec times[2]) {
    load_futimens();
    if (DecideFd(ATTR, "futimens", fd) != 0) {
        return -1;
    }
    return REAL(futimens)(fd, times);
}

int utimensat(int dirfd, const char* path, const struct timespec times[2], int flags) {
    load_utimensat();
    if (DecideAt(ATTR, "utimensat", dirfd, path) != 0) {
        return -1;
    }
    return REAL(utimensat)(dirfd, path, times, flags);
}

int ftruncate(int fd, off_t length) {
    load_ftruncate();
    if (DecideFd(ATTR, "ftruncate", fd) != 0) {
        return -1;
    }
    return REAL(ftruncate)(fd, length);
}
