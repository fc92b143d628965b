// Files and devices by handle: the job file table of each PSP (handle ->
// system file table index, FFh closed) and the system file table of open
// files and devices with their host fds.
#pragma once
#include <cstdint>

#include "pc/dos_state.h"

namespace pc {

// Device information words (4400h).
namespace device_info {
constexpr uint16_t CON = 0x80D3;   // device, stdin, stdout, special, not EOF
constexpr uint16_t NUL = 0x8084;
constexpr uint16_t AUX = 0x80C0;
constexpr uint16_t PRN = 0xA0C0;
constexpr uint16_t IS_DEVICE = 0x0080;
constexpr uint16_t NOT_WRITTEN = 0x0040;  // files: not written since opened
constexpr uint16_t RAW = 0x0020;          // devices: binary mode
}  // namespace device_info

// The job file table of a PSP: 20 handles in the PSP, 0-2 on CON, 3 on
// AUX, 4 on PRN, the rest closed.
void writeDefaultJft(uint16_t psp);

// The entry behind a handle of the current PSP, or nullptr with `err` = 06h.
OpenFile* handleEntry(uint16_t handle, uint16_t& err);

// Handle I/O as 3Fh/40h do it (the character functions go through these,
// so redirection applies to them too). 0 or a DOS error.
uint16_t readHandle(uint16_t handle, uint8_t* dst, uint16_t n, uint16_t& got);
uint16_t writeHandle(uint16_t handle, const uint8_t* src, uint16_t n, uint16_t& put);

}  // namespace pc
