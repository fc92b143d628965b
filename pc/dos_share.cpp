#include "pc/dos_share.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>

#include "pc/dos.h"

namespace pc::share {

namespace {

// The gate is held for a few system calls at a time; a holder that is
// stopped or slow only costs us the protection against a double refusal.
constexpr int GATE_ATTEMPTS = 64;

struct flock lockAt(short type, off_t start, off_t len) {
    struct flock l {};
    l.l_type = type;
    l.l_whence = SEEK_SET;
    l.l_start = start;
    l.l_len = len;
    l.l_pid = 0;  // required for OFD locks
    return l;
}

bool othersHold(int fd, Record r) {
    struct flock l = lockAt(F_WRLCK, LOCK_BASE + r, 1);
    if (::fcntl(fd, F_OFD_GETLK, &l) != 0) return false;
    return l.l_type != F_UNLCK;
}

bool take(int fd, Record r) {
    struct flock l = lockAt(F_RDLCK, LOCK_BASE + r, 1);
    return ::fcntl(fd, F_OFD_SETLK, &l) == 0;
}

bool takeGate(int fd) {
    struct flock l = lockAt(F_WRLCK, GATE, 1);
    for (int i = 0; i < GATE_ATTEMPTS; ++i) {
        if (::fcntl(fd, F_OFD_SETLK, &l) == 0) return true;
        if (errno != EAGAIN && errno != EACCES && errno != EINTR) return false;  // not writable
        ::sched_yield();
    }
    return false;
}

void dropGate(int fd) {
    struct flock l = lockAt(F_UNLCK, GATE, 1);
    ::fcntl(fd, F_OFD_SETLK, &l);
}

// A second open file description of the same file (not a dup: OFD locks
// belong to the description), read-write when allowed so it can take the
// gate, else read-only.
int openLockFd(int fd, const std::string& hostPath) {
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    for (int flags : {O_RDWR, O_RDONLY}) {
        int l = ::open(self.c_str(), flags | O_CLOEXEC | O_NOCTTY);
        if (l < 0) l = ::open(hostPath.c_str(), flags | O_CLOEXEC | O_NOCTTY);
        if (l >= 0) return l;
    }
    return -1;
}

struct Wants {
    bool holdsRead, holdsWrite, deniesRead, deniesWrite;
};

Wants wantsOf(uint8_t access, uint8_t mode) {
    Wants w{access != 1, access != 0, false, false};
    if (mode == MODE_COMPAT) {
        // Toward sharing-mode opens a compatibility open reading acts as
        // deny-write, one writing as deny-all (the SHARE table's rows and
        // columns for compatibility mode, with the read-only-file cases
        // allowed as FreeDOS and DOS 7 allow them).
        w.deniesWrite = true;
        w.deniesRead = access != 0;
    } else {
        w.deniesRead = mode == MODE_DENY_ALL || mode == MODE_DENY_READ;
        w.deniesWrite = mode == MODE_DENY_ALL || mode == MODE_DENY_WRITE;
    }
    return w;
}

bool takeRecords(int fd, const Wants& w, bool compat) {
    bool ok = true;
    if (compat) {
        if (w.holdsRead) ok = ok && take(fd, COMPAT_HOLDS_READ);
        if (w.holdsWrite) ok = ok && take(fd, COMPAT_HOLDS_WRITE);
        if (w.deniesRead) ok = ok && take(fd, COMPAT_DENIES_READ);
        if (w.deniesWrite) ok = ok && take(fd, COMPAT_DENIES_WRITE);
    } else {
        if (w.holdsRead) ok = ok && take(fd, SHARED_HOLDS_READ);
        if (w.holdsWrite) ok = ok && take(fd, SHARED_HOLDS_WRITE);
        if (w.deniesRead) ok = ok && take(fd, SHARED_DENIES_READ);
        if (w.deniesWrite) ok = ok && take(fd, SHARED_DENIES_WRITE);
    }
    return ok;
}

// Compatibility opens mix freely with one another; every other pair is
// held against the other's denials in both directions.
bool conflicts(int fd, const Wants& w, bool compat) {
    if (w.holdsRead && othersHold(fd, SHARED_DENIES_READ)) return true;
    if (w.holdsWrite && othersHold(fd, SHARED_DENIES_WRITE)) return true;
    if (w.deniesRead && othersHold(fd, SHARED_HOLDS_READ)) return true;
    if (w.deniesWrite && othersHold(fd, SHARED_HOLDS_WRITE)) return true;
    if (compat) return false;
    if (w.holdsRead && othersHold(fd, COMPAT_DENIES_READ)) return true;
    if (w.holdsWrite && othersHold(fd, COMPAT_DENIES_WRITE)) return true;
    if (w.deniesRead && othersHold(fd, COMPAT_HOLDS_READ)) return true;
    if (w.deniesWrite && othersHold(fd, COMPAT_HOLDS_WRITE)) return true;
    return false;
}

}  // namespace

uint16_t acquire(int fd, const std::string& hostPath, uint8_t access, uint8_t mode, int& lockFd) {
    lockFd = openLockFd(fd, hostPath);
    if (lockFd < 0) return 0;
    bool compat = mode == MODE_COMPAT;
    Wants w = wantsOf(access, mode);
    bool gated = takeGate(lockFd);
    bool refused = !takeRecords(lockFd, w, compat) || conflicts(lockFd, w, compat);
    if (gated) dropGate(lockFd);
    if (refused) {
        release(lockFd);
        return dos_error::SHARING_VIOLATION;
    }
    return 0;
}

void release(int& lockFd) {
    if (lockFd >= 0) ::close(lockFd);  // closing the description drops its locks
    lockFd = -1;
}

bool inUse(const std::string& hostPath) {
    int fd = ::open(hostPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    struct flock l = lockAt(F_WRLCK, LOCK_BASE, RECORD_COUNT);
    bool held = ::fcntl(fd, F_OFD_GETLK, &l) == 0 && l.l_type != F_UNLCK;
    ::close(fd);
    return held;
}

}  // namespace pc::share
