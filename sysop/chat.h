// The two hot keys that take the session over: a chat between the sysop and
// the caller, and the lockout that throws the caller out with no access.
#pragma once

namespace sysop {

// Runs one chat, framed by the board's CHATSTART and CHATEND screens, until
// either side presses Esc. The key wait stays the watched one, so the hot
// keys, inactivity, carrier and the time limit all still apply inside it.
void sysopChat();

// Level 0, the board's LOCKOUT screen, hang-up, exit code 0.
[[noreturn]] void lockOut();

}  // namespace sysop
