// Prepared screens (the door's own, the board's chat, lockout and time-out
// screens, files the sysop types to the caller) sent to both sides.
#pragma once
#include "runtime/short_string.h"

namespace term {

constexpr int SCREEN_OPEN_ATTEMPTS = 101;
constexpr const char* MORE_PROMPT = "More [Y/n] >";

// Shows the file under `name`, or name.ANS / name.ASC as the caller's
// terminal suits; nothing when none exists.
void showScreenFile(runtime::ShortString name, bool paging);

// The file showScreenFile would pick, empty when there is none.
runtime::ShortString chooseScreenFile(runtime::ShortString name);

}  // namespace term
