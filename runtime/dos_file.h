// The file half of the DOS interface (dos_services.h): the handle calls
// under text and record files, the swap engine and file transfers, and the
// directory search. Paths and data that come from host buffers pass through
// one transfer area in conventional memory, allocated from DOS (48h) on
// first use, since DOS only reads and writes emulated memory; the calls that
// take a far pointer use a name or buffer already there. Every function
// returns 0 or the DOS error code.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pc/dos.h"
#include "pc/memory.h"

namespace runtime {

// The DOS error codes the runtime and the kit act on: the DOS's own.
constexpr uint16_t DOS_ERROR_FILE_NOT_FOUND = pc::dos_error::FILE_NOT_FOUND;
constexpr uint16_t DOS_ERROR_PATH_NOT_FOUND = pc::dos_error::PATH_NOT_FOUND;
constexpr uint16_t DOS_ERROR_ACCESS_DENIED = pc::dos_error::ACCESS_DENIED;
constexpr uint16_t DOS_ERROR_INVALID_HANDLE = pc::dos_error::INVALID_HANDLE;
constexpr uint16_t DOS_ERROR_NO_MEMORY = pc::dos_error::INSUFFICIENT_MEMORY;
constexpr uint16_t DOS_ERROR_INVALID_DRIVE = pc::dos_error::INVALID_DRIVE;
constexpr uint16_t DOS_ERROR_SEEK = pc::dos_error::SEEK;
constexpr uint16_t DOS_ERROR_GENERAL_FAILURE = pc::dos_error::GENERAL_FAILURE;
constexpr uint16_t DOS_ERROR_SHARING_VIOLATION = pc::dos_error::SHARING_VIOLATION;
constexpr uint16_t DOS_ERROR_FILE_EXISTS = pc::dos_error::FILE_EXISTS;

// Access modes of function 3Dh (the sharing modes are ORed in).
constexpr uint8_t OPEN_READ = 0x00;
constexpr uint8_t OPEN_READ_WRITE = 0x02;

// Seek origins of function 42h.
constexpr uint8_t SEEK_FROM_START = 0;
constexpr uint8_t SEEK_FROM_CURRENT = 1;
constexpr uint8_t SEEK_FROM_END = 2;

// DOS paths longer than this are cut (the classic file record holds 79).
constexpr size_t DOS_PATH_MAX = 79;

constexpr uint16_t TRANSFER_BYTES = 4096;

struct DosFileState {
    uint16_t transferSeg = 0;   // 0: not allocated yet
    uint16_t transferOwner = 0; // the PSP that owned it when allocated
    bool transferHasMcb = false;  // its memory control block could be checked
};
DosFileState& dosFileState();
void resetDosFileState();

// The transfer area (TRANSFER_BYTES of data, then room for a path), or nil
// when DOS has no memory to give. Checked against its memory control block
// on every use, so a machine booted afresh under it gets a new one.
pc::FarPtr transferArea();

int dosOpen(std::string_view path, uint8_t mode, uint16_t& handle);
int dosCreate(std::string_view path, uint16_t& handle, uint16_t attributes = 0);
// Creates the file only when it does not exist yet (DOS error 50h if it does),
// so a file another process has just made is never truncated.
int dosCreateNew(std::string_view path, uint16_t& handle, uint16_t attributes = 0);
int dosClose(uint16_t handle);
// The attributes of a file or directory (43h AL=0); error 2/3 when absent.
int dosGetAttributes(std::string_view path, uint16_t& attributes);
int dosDelete(std::string_view path);
// Reads up to n bytes; `got` < n only at the end of the file.
int dosRead(uint16_t handle, void* dst, size_t n, size_t& got);
int dosReadFar(uint16_t handle, pc::FarPtr dst, uint32_t n, uint32_t& got);
// Writes n bytes; `put` < n means the disk is full (the caller's error).
int dosWrite(uint16_t handle, const void* src, size_t n, size_t& put);
int dosWriteFar(uint16_t handle, pc::FarPtr src, uint32_t n, uint32_t& put);
int dosSeek(uint16_t handle, uint8_t origin, int32_t offset, uint32_t& position);
// Cuts the file at the current position (a write of zero bytes).
int dosTruncate(uint16_t handle);

// The same calls on an ASCIZ name already in DOS memory, uncut.
int dosOpen(pc::FarPtr name, uint8_t mode, uint16_t& handle);
int dosCreate(pc::FarPtr name, uint16_t& handle, uint16_t attributes = 0);
int dosGetAttributes(pc::FarPtr name, uint16_t& attributes);
int dosDelete(pc::FarPtr name);
// A new file with a unique name (5Ah) in the directory named at `directory`
// (ending in a backslash); DOS appends the name it made there.
int dosCreateTemp(pc::FarPtr directory, uint16_t& handle, uint16_t attributes = 0);

// A second handle for the same file (45h), and making `to` one for the file
// of `from`, closing what `to` had (46h).
int dosDup(uint16_t handle, uint16_t& duplicate);
int dosForceDup(uint16_t from, uint16_t to);
// Whether the handle's file is on a remote (network) drive (440Ah); false
// when DOS cannot tell.
bool dosHandleIsRemote(uint16_t handle);
// The time and date stamp of an open file (5700h), in DOS's packed form.
int dosFileTime(uint16_t handle, uint16_t& time, uint16_t& date);

// The disk transfer area the directory search writes into (2Fh, 1Ah), and
// the search (4Eh with the mask at `mask`, then 4Fh).
pc::FarPtr dosGetDta();
void dosSetDta(pc::FarPtr dta);
int dosFindFirst(pc::FarPtr mask, uint16_t attributes);
int dosFindNext();

// A far pointer `bytes` further on, normalised so its offset stays small.
pc::FarPtr farAdvance(pc::FarPtr p, uint32_t bytes);

}  // namespace runtime
