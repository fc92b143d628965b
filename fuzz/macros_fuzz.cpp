// libFuzzer target: text macros with hostile texts and hostile values. The
// caller's record and the node configuration come from the input (whole
// records: a fill byte and patches), and so does the text; the board's
// CONFER.CFG holds conference names that spell macros themselves.
//
// Whatever the values: replacing ends, the text stays within 255
// characters, @CLS@ clears at most once per macro in the text, and a value
// is never read again as macros: a text that begins with a value's macro
// begins, after the replacement, with that value as it stands, at signs and
// all.
//
//   flags      bit 0: ANSI; bit 1: a local session; bit 2: the records are
//              filled with FFh (every length byte at its most) instead of 0
//   macro      which value's macro the text starts with, if below the count
//   text       a length byte and the text after the macro
//   patches    [record (1 bit) | length (7 bits)] [offset, 2 bytes] [bytes]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "pc/config.h"
#include "pc/console.h"
#include "pc/machine.h"
#include "runtime/short_string.h"
#include "session/door_state.h"
#include "session/records.h"
#include "sysop/startup.h"
#include "term/macros.h"

namespace {

using runtime::ShortString;

constexpr uint8_t ANSI = 0x01, LOCAL = 0x02, FILL_FF = 0x04;

// Macros whose values are texts straight from the records.
struct ValueMacro {
    std::string_view name;
    ShortString (*value)(const session::DoorState&);
};
const std::array<ValueMacro, 8> VALUE_MACROS{{
    {"@USERNAME@", [](const session::DoorState& s) { return s.userRecord.userName(); }},
    {"@LOCATION@", [](const session::DoorState& s) { return s.userRecord.location(); }},
    {"@BOARDNAME@", [](const session::DoorState& s) { return s.nodeConfig.boardName(); }},
    {"@SYSOP@", [](const session::DoorState& s) { return s.nodeConfig.sysopName(); }},
    {"@BBSLOCATION@", [](const session::DoorState& s) { return s.nodeConfig.bbsLocation(); }},
    {"@PHONENR@", [](const session::DoorState& s) { return s.userRecord.phoneNumber(); }},
    {"@LASTTIME@", [](const session::DoorState& s) { return s.userRecord.lastCallTime(); }},
    {"@LASTDATE@", [](const session::DoorState& s) { return s.userRecord.lastCallDate(); }},
}};

bool booted = false;
int clears = 0;

// A board whose conference names are macros, at signs and full-length
// fields; its call counters are any numbers.
void makeBoard(const std::string& dir) {
    std::string bytes;
    for (const char* name : {"@CONFNAME@", "@CLS@@USERNAME@", "MAIN@", "@", ""}) {
        session::ConferenceRecord c;
        c.setConferenceName(name);
        c.setConferenceDir("C:\\MSGS\\");
        bytes.append(reinterpret_cast<const char*>(c.data()), c.SIZE);
    }
    session::ConferenceRecord full;
    full.bytes.fill(0xFF);
    bytes.append(reinterpret_cast<const char*>(full.data()), full.SIZE);
    std::ofstream(dir + "/CONFER.CFG", std::ios::binary) << bytes;
    session::BbsStatsRecord stats;
    stats.setTotalCallsAll(-2147483647 - 1);
    stats.setCallsToday(65535);
    std::ofstream(dir + "/BBS.DAT", std::ios::binary)
        .write(reinterpret_cast<const char*>(stats.data()), std::streamsize(stats.SIZE));
}

void boot() {
    const std::string dir = fuzz::scratchDirectory("macros-fuzz");
    makeBoard(dir);
    pc::Config cfg;
    cfg.drives[0] = dir;
    pc::bootForTest(cfg);
    static int devNull = open("/dev/null", O_WRONLY);
    pc::consoleState().outFd = devNull;
    sysop::connectLayers();
    booted = true;
}

template <size_t N>
void patch(session::RecordBytes<N>& record, size_t offset, std::string_view bytes) {
    for (size_t i = 0; i < bytes.size() && offset + i < N; ++i) record.bytes[offset + i] = uint8_t(bytes[i]);
}

void makeRecords(fuzz::Input& in, session::DoorState& s, uint8_t flags) {
    const uint8_t fill = (flags & FILL_FF) ? 0xFF : 0x00;
    s.userRecord.bytes.fill(fill);
    s.nodeConfig.bytes.fill(fill);
    while (!in.empty()) {
        const uint8_t head = in.byte();
        const size_t offset = in.word();
        const std::string_view bytes = in.take(head & 0x7F);
        if (head & 0x80) patch(s.nodeConfig, offset, bytes);
        else patch(s.userRecord, offset, bytes);
    }
}

// How often `word` (upper case) stands in the text, in any case.
size_t count(const ShortString& original, std::string_view word) {
    std::string text = original.str();
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = char(c - 32);
    size_t n = 0;
    for (size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) ++n;
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!booted || fuzz::rebootDue()) boot();
    fuzz::Input in(data, size);
    const uint8_t flags = in.byte();
    const uint8_t macro = in.byte();
    const std::string_view rest = in.take(in.byte());

    session::resetDoorState();

    session::DoorState& s = session::doorState();
    s.ansiMode = flags & ANSI;
    s.localOnly = flags & LOCAL;
    s.bbsDirectory = "C:\\";
    makeRecords(in, s, flags);
    term::resetMacroState();
    term::macroState().clearScreen = [] { ++clears; };
    clears = 0;

    const bool leading = macro < VALUE_MACROS.size();
    const std::string_view name = leading ? VALUE_MACROS[macro].name : std::string_view();
    ShortString text = ShortString(name) + rest;
    // @CLREOL@ goes first, wherever it stands: one whose at sign closes the
    // leading macro takes that macro apart, as it should.
    const size_t clearEol = text.view().find("@CLREOL@");
    const bool intact = clearEol == std::string_view::npos || clearEol >= name.size();
    const size_t clsLimit = count(text, "@CLS@");
    const ShortString value = leading ? VALUE_MACROS[macro].value(s) : ShortString();
    term::replaceMacros(text);
    fuzz::require(text.size() <= ShortString::CAPACITY);
    fuzz::require(size_t(clears) <= clsLimit);
    if (leading && intact) fuzz::require(text.view().substr(0, value.size()) == value.view().substr(0, text.size()));
    return 0;
}
