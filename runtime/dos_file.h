// The plain file-handle layer under text and record files: DOS functions
// 3Ch-43h and 5Bh through INT 21h. Paths and data that come from host
// buffers pass through one transfer area in conventional memory, allocated
// from DOS (48h) on first use, since DOS only reads and writes emulated
// memory. Every function returns 0 or the DOS error code.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pc/memory.h"

namespace runtime {

// The DOS error codes the runtime and the kit act on.
constexpr uint16_t DOS_ERROR_FILE_NOT_FOUND = 2;
constexpr uint16_t DOS_ERROR_ACCESS_DENIED = 5;
constexpr uint16_t DOS_ERROR_INVALID_HANDLE = 6;
constexpr uint16_t DOS_ERROR_NO_MEMORY = 8;
constexpr uint16_t DOS_ERROR_SHARING_VIOLATION = 0x20;
constexpr uint16_t DOS_ERROR_FILE_EXISTS = 0x50;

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

// A far pointer `bytes` further on, normalised so its offset stays small.
pc::FarPtr farAdvance(pc::FarPtr p, uint32_t bytes);

}  // namespace runtime
