// The CON device and DOS's character functions (01h-0Ch). Input comes from
// the BIOS keyboard (INT 16h); a read of CON in its normal (cooked) mode
// collects a whole line with echo and editing, as DOS does, and hands it
// out with CR LF. Output goes to the local console.
#pragma once
#include <cstddef>
#include <cstdint>

namespace pc {

bool conInputReady();
// Cooked: the rest of the current line, a new line typed when none is left.
// Raw: n keys as they come (extended keys as 0 and the scan code).
uint16_t conRead(uint8_t* dst, uint16_t n, bool raw);
void conWrite(const uint8_t* src, size_t n);

}  // namespace pc
