// libFuzzer target: arbitrary bytes through the local screen's ANSI
// emulation. Whatever arrives, the parser must stay within its limits, the
// cursor inside the window, nothing may be drawn outside the window (the
// status bar lives above it), and every byte must come out the other side
// (drawn, or acted on) without the emulation getting stuck in a sequence.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "pc/clock.h"
#include "pc/machine.h"
#include "pc/memory.h"
#include "pc/speaker.h"
#include "runtime/crt.h"
#include "runtime/short_string.h"
#include "term/local_screen.h"

namespace {

constexpr int COLUMNS = 80, ROWS = 25;
constexpr int BAR_ROWS = 2;  // the status bar's rows above the door's window
constexpr size_t ROW_BYTES = COLUMNS * 2;
// Video memory past the 25 rows: the rest of what a 50-line screen uses.
constexpr size_t PAGE_BYTES = COLUMNS * 50 * 2;

bool booted = false;
fuzz::MemorySnapshot atBoot;   // BIOS data area and screen, put back per run
fuzz::MemorySnapshot outside;  // what the window must never touch

void boot() {
    pc::bootForTest();
    pc::clockUseManual(pc::DateTime{}, 0);
    runtime::crtInit();
    runtime::clrScr();
    atBoot.save(pc::bda::SEG, 0, fuzz::BIOS_DATA_AREA_BYTES);
    atBoot.save(pc::COLOUR_TEXT_SEG, 0, PAGE_BYTES);
    booted = true;
}

void startRun(bool underBar) {
    if (fuzz::rebootDue()) boot();
    atBoot.restore();
    pc::clockUseManual(pc::DateTime{}, 0);
    pc::resetSpeaker();
    runtime::resetCrtState();
    runtime::crtInit();
    term::startLocalScreen();
    outside.clear();
    outside.save(pc::COLOUR_TEXT_SEG, uint16_t(ROWS * ROW_BYTES), PAGE_BYTES - ROWS * ROW_BYTES);
    if (underBar) {
        runtime::window(1, BAR_ROWS + 1, COLUMNS, ROWS);
        outside.save(pc::COLOUR_TEXT_SEG, 0, BAR_ROWS * ROW_BYTES);
    }
}

void checkInvariants() {
    const term::AnsiParser& p = term::ansiParser();
    fuzz::require(p.pendingLength <= term::PENDING_LIMIT);
    fuzz::require(p.paramCount >= 1 && p.paramCount <= term::PARAM_LIMIT);
    for (uint8_t i = 0; i < term::PARAM_LIMIT; ++i) fuzz::require(p.paramLength[i] <= term::PARAM_DIGITS);
    int width = runtime::windowRight() - runtime::windowLeft() + 1;
    int height = runtime::windowBottom() - runtime::windowTop() + 1;
    fuzz::require(runtime::whereX() >= 1 && runtime::whereX() <= width);
    fuzz::require(runtime::whereY() >= 1 && runtime::whereY() <= height);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!booted) boot();
    fuzz::Input in(data, size);
    // The first byte chooses the window: the whole screen, or the rows
    // under the status bar, as the door has them.
    startRun(in.byte() & 1);
    while (!in.empty()) {
        // The first half of each chunk goes as one text, the second character
        // by character, so both entry points see sequences split anywhere.
        std::string_view chunk = in.take(runtime::ShortString::CAPACITY);
        term::emulateAnsi(runtime::ShortString(chunk.substr(0, chunk.size() / 2)));
        checkInvariants();
        for (char c : chunk.substr(chunk.size() / 2)) {
            term::emulateChar(uint8_t(c));
            checkInvariants();
        }
    }
    fuzz::require(outside.unchanged());
    return 0;
}
