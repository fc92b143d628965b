#include "runtime/system.h"

#include <array>

#include "pc/cpu.h"
#include "pc/dos.h"
#include "pc/host.h"
#include "runtime/console.h"
#include "runtime/crt.h"
#include "runtime/dos_file.h"
#include "runtime/dos_services.h"
#include "runtime/exit_chain.h"
#include "runtime/module_reset.h"
#include "runtime/text_file.h"

namespace runtime {

namespace {

struct TakenVector {
    uint8_t number = 0;
    pc::FarPtr saved;  // what was there before
    pc::FarPtr stub;   // ours
};

struct SystemState {
    bool started = false;
    std::array<TakenVector, 3> vectors{};
    size_t taken = 0;
};
SystemState g_sys;
void resetSystemState() { g_sys = SystemState{}; }
const ModuleReset registeredReset{Layer::RUNTIME, resetSystemState};

void takeVector(uint8_t n, pc::HostHandler handler) {
    TakenVector& v = g_sys.vectors[g_sys.taken++];
    v.number = n;
    v.saved = dosGetVector(n);
    v.stub = pc::installStub(std::move(handler));
    dosSetVector(n, v.stub);
}

void giveVectorsBack() {
    while (g_sys.taken > 0) {
        TakenVector& v = g_sys.vectors[--g_sys.taken];
        dosSetVector(v.number, v.saved);
        pc::removeStub(v.stub);
    }
}

// The keyboard BIOS of a real PC reports Ctrl-Break through INT 1Bh; the
// stand-in PC's break handler does the same, so whoever holds INT 1Bh (the
// runtime, or a later owner) hears it.
void breakThroughInt1B() {
    pc::Regs r;
    pc::intr(BIOS_BREAK_INT, r);
}

}  // namespace

void runtimeStartup() {
    if (g_sys.started) return;
    g_sys.started = true;
    takeVector(DIVIDE_ERROR_INT, [](pc::Regs&) { runError(RUNTIME_ERROR_DIVISION_BY_ZERO); });
    takeVector(BIOS_BREAK_INT, [](pc::Regs&) { breakSignal(); });
    takeVector(DOS_BREAK_INT, [](pc::Regs&) { halt(EXIT_CODE_BREAK); });
    pc::setBreakHandler(breakThroughInt1B);
    // A program end through DOS (4Ch, 00h, INT 20h) runs the exit chain too.
    pc::setTerminateHook([](uint8_t code) { halt(code); });
    transferArea();  // early, while DOS still has memory to give
    openStandardFiles();
    crtInit();
}

void runtimeFinalSteps() {
    if (g_sys.started) {
        closeStandardFiles();
        pc::setBreakHandler([] {});
        pc::setTerminateHook(nullptr);
        giveVectorsBack();
        g_sys.started = false;
    }
    const ExitState& st = exitState();
    if (st.errorAddr) consoleWriteLine(runtimeErrorLine(st.exitCode, *st.errorAddr));
}

void runtimeReleaseVectors() {
    for (size_t i = 0; i < g_sys.taken; ++i) dosSetVector(g_sys.vectors[i].number, g_sys.vectors[i].saved);
}

void runtimeRetakeVectors() {
    for (size_t i = 0; i < g_sys.taken; ++i) dosSetVector(g_sys.vectors[i].number, g_sys.vectors[i].stub);
}

}  // namespace runtime
