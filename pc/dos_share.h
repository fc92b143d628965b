// File sharing as SHARE enforces it, across every process on the host.
//
// Each open of a file records what it holds and what it denies as shared
// (read) OFD byte-range locks on a few fixed bytes far past any data a DOS
// file can have (DOS files end below 4 GiB): one byte per fact, so "does any
// other open deny writing?" is one F_OFD_GETLK. The locks belong to an open
// file description of the open's own, so they are checked against every
// other open (of this process or another) and vanish on close or when the
// process dies. A new open takes its records first and then looks for a
// conflict (dropping them again if there is one); two opens racing each see
// at least one of the other's records, so no conflicting pair ever both
// succeed. A gate (an exclusive lock on one more byte, held only while
// taking and checking) keeps such a race from refusing both.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>

namespace pc::share {

constexpr off_t LOCK_BASE = 0x7FFF'FFFF'0000'0000;
enum Record : off_t {
    SHARED_HOLDS_READ = 0,   // an open with a sharing mode (10h-40h) reads
    SHARED_HOLDS_WRITE,
    SHARED_DENIES_READ,
    SHARED_DENIES_WRITE,
    COMPAT_HOLDS_READ,       // a compatibility-mode open (00h) reads
    COMPAT_HOLDS_WRITE,
    COMPAT_DENIES_READ,      // what a compatibility open denies to sharing-mode opens
    COMPAT_DENIES_WRITE,
    RECORD_COUNT,
};
constexpr off_t GATE = LOCK_BASE + 0x100;

// Sharing modes (open mode bits 4-6, shifted down).
constexpr uint8_t MODE_COMPAT = 0, MODE_DENY_ALL = 1, MODE_DENY_WRITE = 2, MODE_DENY_READ = 3,
                  MODE_DENY_NONE = 4;

// Records an open of the file behind `fd` with `access` (0 read, 1 write,
// 2 both) and sharing `mode`. Returns 0 and the fd that holds the records
// (-1 when the file cannot carry them, such as a write-only host file), or
// 20h with nothing recorded.
uint16_t acquire(int fd, const std::string& hostPath, uint8_t access, uint8_t mode, int& lockFd);
void release(int& lockFd);

// True when any open anywhere holds the file (delete and rename refuse it).
bool inUse(const std::string& hostPath);

}  // namespace pc::share
