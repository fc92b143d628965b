#include "runtime/exit_chain.h"

#include <cstdio>
#include <new>

#include "runtime/heap.h"
#include "runtime/module_reset.h"
#include "runtime/system.h"

namespace runtime {

namespace {

// The one unwinding the runtime does. Private so that nobody can catch it by
// name; runProgram, runExitChain and catchHalt are the only catchers.
struct HaltUnwind {};

ExitState g_exit;
const ModuleReset registeredReset{Layer::RUNTIME, resetExitState};

// FNV-1a: fixed, simple, and the same on every build.
uint32_t fnv1a(std::string_view text, uint32_t h = 2166136261u) {
    for (unsigned char c : text) {
        h ^= c;
        h *= 16777619u;
    }
    return h;
}

// "door/node_files.cpp" out of whatever absolute path the compiler recorded.
std::string_view siteName(std::string_view file) {
    size_t last = file.find_last_of("/\\");
    if (last == std::string_view::npos || last == 0) return file;
    size_t prev = file.find_last_of("/\\", last - 1);
    return prev == std::string_view::npos ? file : file.substr(prev + 1);
}

// What an exception that is not ours ends the program with, unless it is
// the host running out of memory (that is the heap overflow it would be).
constexpr int FOREIGN_EXCEPTION_EXIT_CODE = 255;

// An exception that is not ours must still end the program through the chain,
// so the caller's record goes back to the board.
void foreignException() noexcept {
    ExitState& st = exitState();
    int n = FOREIGN_EXCEPTION_EXIT_CODE;
    try {
        throw;
    } catch (const std::bad_alloc&) {
        n = RUNTIME_ERROR_HEAP_OVERFLOW;
    } catch (...) {
    }
    st.exitCode = n;
    st.errorAddr = errorAddrFor(SourceLocation::current());
}

}  // namespace

ExitState& exitState() { return g_exit; }
void resetExitState() { g_exit = ExitState{}; }

ExitProc installExitProc(ExitProc p) {
    ExitProc old = g_exit.exitProc;
    g_exit.exitProc = p;
    return old;
}

void halt(int code) {
    g_exit.exitCode = code;
    g_exit.errorAddr.reset();
    throw HaltUnwind{};
}

void runError(int n, SourceLocation where) {
    g_exit.exitCode = n;
    g_exit.errorAddr = errorAddrFor(where);
    throw HaltUnwind{};
}

ErrorAddr errorAddrFor(std::string_view file, uint32_t line) {
    std::string_view name = siteName(file);
    uint32_t segHash = fnv1a(name);
    char lineText[16];
    int len = std::snprintf(lineText, sizeof lineText, ":%u", unsigned(line));
    uint32_t offHash = fnv1a(std::string_view(lineText, size_t(len)), segHash);
    return ErrorAddr{uint16_t(segHash & 0x0FFF), uint16_t(offHash ^ (offHash >> 16))};
}

ErrorAddr errorAddrFor(const SourceLocation& where) {
    return errorAddrFor(where.file_name(), where.line());
}

void runExitChain() {
    // The runtime takes each procedure off the head before calling it; the
    // procedure puts back the one it replaced. One that forgets ends the
    // chain instead of running forever.
    while (ExitProc p = g_exit.exitProc) {
        g_exit.exitProc = nullptr;
        try {
            p();
        } catch (const HaltUnwind&) {
            // A halt inside an exit procedure: its exit code stands and the
            // chain goes on with whatever is at the head now.
        } catch (...) {
            foreignException();
        }
    }
}

int runProgram(void (*body)()) {
    g_exit.exitCode = 0;
    g_exit.errorAddr.reset();
    try {
        runtimeStartup();
        body();
    } catch (const HaltUnwind&) {
    } catch (...) {
        foreignException();
    }
    runExitChain();
    try {
        runtimeFinalSteps();
    } catch (const HaltUnwind&) {
        // Nothing in the final steps may end the program a second time.
    } catch (...) {
    }
    return g_exit.exitCode & 0xFF;
}

HaltResult catchHalt(const std::function<void()>& body) {
    HaltResult r;
    try {
        body();
        return r;
    } catch (const HaltUnwind&) {
        r.halted = true;
    }
    r.exitCode = g_exit.exitCode;
    r.errorAddr = g_exit.errorAddr;
    return r;
}

std::string runtimeErrorLine(int n, ErrorAddr at) {
    char line[48];
    std::snprintf(line, sizeof line, "Runtime error %d at %04X:%04X.", n, unsigned(at.seg),
                  unsigned(at.off));
    return line;
}

}  // namespace runtime
