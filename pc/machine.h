// Booting and stopping the stand-in PC as a whole.
#pragma once
#include "pc/config.h"

namespace pc {

// Builds memory, IVT, BIOS data area, the devices and DOS from the config.
// After boot, the program runs as a DOS program whose PSP is set up with the
// given command line (argv[1..]). Installs the signal handlers and the exit
// hooks that run shutdown() however the process ends. The interrupt flag is
// on when boot returns.
void boot(const Config& cfg, int argc, char** argv);
// Puts the host terminal back and closes the backends (the devices' shutdown
// functions in the reverse of boot order). Safe to call twice, and from the
// exit hooks.
void shutdown();

// The config in force (after boot).
const Config& config();

// Boots a machine for unit tests from `cfg` with a manual clock (starting at
// cfg.clockStart, step cfg.clockStepMicros) and a headless console; lines,
// FOSSIL, EMS/XMS and drives as `cfg` says (the default Config has null
// lines, no FOSSIL, and C: at "/"). Callable again and again: each call shuts
// the previous machine down and resets memory, stubs, PIC, pumps, poll
// sources, signal flags and the INT 2Fh table. Installs no signal handlers.
void bootForTest(const Config& cfg = Config{});

// Resets the core only (memory, CPU, PIC, host, clock, signal flags, BIOS),
// with no devices: for tests of the core itself.
void bootCoreForTest(const Config& cfg = Config{});

}  // namespace pc
