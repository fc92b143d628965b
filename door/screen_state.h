// The local screen as the door found it: start-up remembers its text colour
// and video mode, the exit procedure puts them back for the board.
#pragma once

namespace door {

// Remembers the console's attribute and mode; sets `monochrome` in mode 7.
void rememberScreenState();
// Switches back to the remembered mode when it changed (the sysop may have
// gone to 43 or 50 lines), then restores the remembered colour.
void restoreScreenState();

}  // namespace door
