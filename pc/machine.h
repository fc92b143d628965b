// Booting and stopping the stand-in PC as a whole.
#pragma once
#include "pc/config.h"

namespace pc {

// Builds memory, IVT, BIOS data area, the devices and DOS from the config.
// After boot, the program runs as a DOS program whose PSP is set up with the
// given command line (argv[1..]).
void boot(const Config& cfg, int argc, char** argv);
// Puts the host terminal back and closes the backends. Safe to call twice.
void shutdown();

// The config in force (after boot).
const Config& config();

// Boots a machine for unit tests: manual clock, headless console, null lines,
// no FOSSIL, no EMS/XMS unless the config says so, drive C: at `cRoot`.
void bootForTest(const Config& cfg = Config{});

}  // namespace pc
