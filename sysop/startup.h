// The kit's start, from its top layer: every module's own start-up in the
// order they depend on each other, and the hooks through which the lower
// layers reach the upper ones.
#pragma once

namespace sysop {

// Fills session::hooks(): the key wait and the time slice of the output
// channel and the key input go to the watchdog, the macros' conference and
// call counters to the node files.
void connectLayers();

// The runtime, the console, the local screen and its ANSI parser, the
// support routines (failed allocations give nil from here on), the serial
// library (device and port tables, FOSSIL driver, UART driver, timers), the
// shell launcher, and the hooks between the layers.
void startModules();

}  // namespace sysop
