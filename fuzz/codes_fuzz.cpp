// libFuzzer target: the three translations every text of the output channel
// passes through (pipe codes, macros, X codes), on hostile texts and with
// hostile record values: a caller's name or location that spells macros or
// codes must never make the expansion loop, grow without bound, or read
// outside its tables.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "pc/config.h"
#include "pc/machine.h"
#include "runtime/short_string.h"
#include "session/door_state.h"
#include "sysop/startup.h"
#include "term/colour_codes.h"
#include "term/macros.h"

namespace {

bool booted = false;
int clears = 0;

void countClear() { ++clears; }

std::string_view take(const uint8_t*& data, size_t& size, size_t n) {
    n = n < size ? n : size;
    std::string_view s(reinterpret_cast<const char*>(data), n);
    data += n;
    size -= n;
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!booted) {
        // C: is a directory of its own: @CONFNAME@ and the call counters
        // look for the board's files there, and find none.
        pc::Config cfg;
        cfg.drives[0] = fuzz::scratchDirectory("codes-fuzz");
        pc::bootForTest(cfg);
        sysop::connectLayers();
        booted = true;
    }
    if (size < 4) return 0;
    session::resetDoorState();
    term::resetMacroState();
    term::macroState().clearScreen = countClear;
    clears = 0;

    auto& s = session::doorState();
    const uint8_t flags = data[0];
    s.ansiMode = flags & 1;
    s.localOnly = flags & 2;
    s.userRecord.setRatioType(data[1]);
    s.userRecord.setComputerType(uint16_t(data[2] * 4));
    const size_t nameLength = data[3] % 31;
    data += 4;
    size -= 4;
    s.userRecord.setUserName(take(data, size, nameLength));
    s.userRecord.setLocation(take(data, size, 30));
    s.nodeConfig.setColour1(take(data, size, 10));

    runtime::ShortString text(take(data, size, runtime::ShortString::CAPACITY));
    term::translatePipeCodes(text);
    term::replaceMacros(text);
    term::translateXCodes(text);
    // Every @CLS@ clears once: a bounded number for a bounded text.
    if (clears > int(runtime::ShortString::CAPACITY)) std::abort();
    return 0;
}
