/*
 * Brings the emulated PC up and down. boot() and bootForTest() both shut down the previous
 * machine, reset the core and then start the devices, while bootCoreForTest() stops after the
 * core. g holds the config in force and the flags that make shutdown() do nothing when no devices
 * are up.
 */
#include "pc/machine.h"

#include "pc/bios.h"
#include "pc/clock.h"
#include "pc/cpu.h"
#include "pc/devices.h"
#include "pc/host.h"
#include "pc/memory.h"
#include "pc/pic.h"
#include "pc/signals.h"

namespace pc {
namespace {

struct MachineState {
    Config cfg;
    bool devicesUp = false;
    bool shuttingDown = false;
};
MachineState g;

void useClock(const Config& cfg) {
    switch (cfg.clock) {
    case ClockKind::REAL: clockUseReal(); break;
    case ClockKind::SCALED: clockUseScaled(cfg.clockStart, cfg.clockRate); break;
    case ClockKind::MANUAL: clockUseManual(cfg.clockStart, cfg.clockStepMicros); break;
    }
}

void resetCore(const Config& cfg) {
    g.cfg = cfg;
    resetMemory();
    resetCpu();
    resetPic();
    resetHost();
    resetSignals();
    // The reset comes before useClock(), so it cannot undo the clock chosen there.
    resetClock();
    useClock(cfg);
    initBios(cfg);
}

void bootDevices(const Config& cfg, int argc, char** argv) {
    // The devices come up with interrupts off, as under a BIOS POST, and the
    // program starts with them on.
    setInterruptFlagQuiet(false);
    // Set before the first device starts, so a shutdown() during a partial boot still runs the
    // device shutdowns.
    g.devicesUp = true;
    bootVideo(cfg);
    bootKeyboard(cfg);
    bootDos(cfg, argc, argv);
    bootSerial(cfg);
    bootFossil(cfg);
    bootExpandedMemory(cfg);
    setInterruptFlagQuiet(true);
}

}  // namespace

void boot(const Config& cfg, int argc, char** argv) {
    shutdown();
    installSignalHandlers();
    resetCore(cfg);
    bootDevices(cfg, argc, argv);
}

void shutdown() {
    if (!g.devicesUp || g.shuttingDown) return;
    g.shuttingDown = true;
    // Cleared first, so a call arriving during the device shutdowns returns at the check above.
    g.devicesUp = false;
    shutdownSerial();
    shutdownKeyboard();
    shutdownVideo();
    g.shuttingDown = false;
}

const Config& config() { return g.cfg; }

void bootForTest(const Config& cfg) {
    bootCoreForTest(cfg);
    static char name[] = "test";
    static char* argv[] = {name, nullptr};
    // Passes config() because bootCoreForTest() changed the clock and console in its own copy, not
    // in cfg.
    bootDevices(config(), 1, argv);
}

void bootCoreForTest(const Config& cfg) {
    shutdown();
    Config c = cfg;
    c.clock = ClockKind::MANUAL;
    c.console = ConsoleMode::HEADLESS;
    resetCore(c);
}

}  // namespace pc
