// libFuzzer target: arbitrary bytes through the local screen's ANSI
// emulation. Whatever arrives, the parser must stay within its limits, the
// cursor inside the window, and every byte must come out the other side
// (drawn, or acted on) without the emulation getting stuck in a sequence.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "pc/machine.h"
#include "runtime/crt.h"
#include "runtime/short_string.h"
#include "term/local_screen.h"

namespace {

bool booted = false;

void check(bool ok) {
    if (!ok) std::abort();
}

void checkInvariants() {
    const term::AnsiParser& p = term::ansiParser();
    check(p.pendingLength <= term::PENDING_LIMIT);
    check(p.paramCount >= 1 && p.paramCount <= term::PARAM_LIMIT);
    for (uint8_t i = 0; i < term::PARAM_LIMIT; ++i) check(p.paramLength[i] <= term::PARAM_DIGITS);
    int width = runtime::windowRight() - runtime::windowLeft() + 1;
    int height = runtime::windowBottom() - runtime::windowTop() + 1;
    check(runtime::whereX() >= 1 && runtime::whereX() <= width);
    check(runtime::whereY() >= 1 && runtime::whereY() <= height);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!booted) {
        pc::bootForTest();
        booted = true;
    }
    runtime::resetCrtState();
    runtime::crtInit();
    term::startLocalScreen();
    if (size == 0) return 0;
    // The first byte chooses the window: the whole screen, or the rows
    // under the status bar, as the door has them.
    if (data[0] & 1) runtime::window(1, 3, 80, 25);
    ++data;
    --size;
    while (size > 0) {
        // The second half of each chunk goes character by character, so both
        // entry points see sequences split anywhere.
        size_t n = size < runtime::ShortString::CAPACITY ? size : runtime::ShortString::CAPACITY;
        runtime::ShortString chunk(std::string_view(reinterpret_cast<const char*>(data), n / 2));
        term::emulateAnsi(chunk);
        checkInvariants();
        for (size_t i = n / 2; i < n; ++i) {
            term::emulateChar(data[i]);
            checkInvariants();
        }
        data += n;
        size -= n;
    }
    return 0;
}
