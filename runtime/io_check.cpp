/*
 * Keeps the one pending I/O result that file operations set through ioFail and that ioCheck or
 * ioResult later consumes.
 */
#include "runtime/io_check.h"

#include "runtime/exit_chain.h"
#include "runtime/module_reset.h"

namespace runtime {

namespace {
IoState g_io;
const ModuleReset registeredReset{Layer::RUNTIME, resetIoState};
}

IoState& ioState() { return g_io; }
void resetIoState() { g_io = IoState{}; }

uint8_t fileMode() { return g_io.fileMode; }
void setFileMode(uint8_t mode) { g_io.fileMode = mode; }

int ioResult() {
    int r = g_io.result;
    g_io.result = 0;
    return r;
}

bool ioChecksOn() { return g_io.checks; }
bool ioPending() { return g_io.result != 0; }

void ioFail(int code) {
    if (g_io.result == 0) g_io.result = code;
}

void ioCheck(const SourceLocation& where) {
    if (!g_io.checks || g_io.result == 0) return;
    // Taken through ioResult, so the result is already cleared when runError starts.
    int n = ioResult();
    runError(n, where);
}

}  // namespace runtime
