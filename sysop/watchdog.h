// The session watchdog: every key wait passes through awaitKey, which watches
// the carrier, offers local keys to the sysop hot keys first, warns about and
// ends on inactivity and the caller's time limit, and gives the time slice
// away between passes.
#pragma once
#include <cstdint>

#include "runtime/short_string.h"

namespace sysop {

uint8_t awaitKey();
void releaseTimeSlice();
void readCallerChar(uint8_t& ch);
bool keyWaiting();
[[noreturn]] void hangUpAndExit();

// The warning line: one row up, two bells, the text, and back to where the
// cursor stood.
void sendWarningLine(const runtime::ShortString& text);

}  // namespace sysop
