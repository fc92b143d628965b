// libFuzzer target: the field editor fed a stream of keys from both sides.
// A caller on COM1 (a memory line behind the FOSSIL) sends bytes, cursor sequences, lone
// escapes and hangs up; the local keyboard (a script behind INT 16h) gives
// keys the editor and getKey see; time passes between them. The editor runs
// as the door runs it, through getKey and the watchdog's key wait.
//
// Whatever the keys: the field ends within its length, the field's columns
// show exactly the text the editor hands back (padded with blanks), the
// cursor ends at the start of the next row, and the only ways out of the
// editor other than Enter and Esc are the watchdog's: carrier lost (99) and
// inactivity (0).
//
//   header   field length (0..80), flags (bit 0 clear first, bit 1 upper case),
//            fill character, column, length of the starting text, its bytes
//   events   [kind (2 bits) | n (6 bits)]:
//              0  the caller sends the next n + 1 bytes
//              1  a local key: the next byte is its ASCII; 0 = an extended
//                 key whose scan code is the byte after it
//              2  a pass of the key wait with nothing new, the clock
//                 moved on by n * 3 seconds first (63: past the time-out)
//              3  the caller sends ESC [ and the next byte; with n = 63 the
//                 caller hangs up instead
//            When the events run out the local Esc key ends the field. Only
//            the first EVENT_BYTES are read: that is many fields' worth of
//            keys, and longer streams only make each run slower.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "comm/fossil_driver.h"
#include "comm/modem.h"
#include "comm/port.h"
#include "comm/startup.h"
#include "fuzz/fuzz_support.h"
#include "pc/clock.h"
#include "pc/config.h"
#include "pc/console.h"
#include "pc/cpu.h"
#include "pc/line.h"
#include "pc/machine.h"
#include "pc/memory.h"
#include "pc/serial.h"
#include "pc/speaker.h"
#include "runtime/crt.h"
#include "runtime/exit_chain.h"
#include "runtime/module_reset.h"
#include "runtime/system.h"
#include "session/door_state.h"
#include "session/exit_codes.h"
#include "sysop/hotkeys.h"
#include "sysop/startup.h"
#include "term/key_input.h"
#include "term/local_screen.h"
#include "term/output.h"

namespace {

constexpr uint8_t KEYBOARD_INT = 0x16;
namespace bios_key {  // INT 16h functions, plain and enhanced
constexpr uint8_t READ = 0x00, AVAILABLE = 0x01, READ_ENHANCED = 0x10, AVAILABLE_ENHANCED = 0x11;
}
constexpr uint16_t ESC_KEY = 0x011B;
// The scan code given with a key that has an ASCII code, which is all a
// reader of such a key looks at.
constexpr uint8_t ANY_SCAN = 0x10;
constexpr int FIELD_ROW = 5;
constexpr int LAST_COLUMN = 80;  // and the screen's width
constexpr size_t SCREEN_BYTES = LAST_COLUMN * 25 * 2;
constexpr uint8_t HANG_UP = 0xFF;
// Past this much emulated time the watchdog's warning line may have been
// drawn over the field, so its columns no longer tell what the editor did.
constexpr uint64_t QUIET_MICROS = 100'000'000;
constexpr uint64_t QUIET_STEP_MICROS = 3'000'000;
constexpr size_t EVENT_BYTES = 1024;
const pc::DateTime START{2026, 3, 14, 6, 10, 0, 0, 0};

// ---------------------------------------------------------------------------
// The events of one run, handed out as the key wait asks.

struct Script {
    fuzz::Input events{nullptr, 0};
    std::optional<uint16_t> localKey;  // reported available, not read yet
    pc::MemoryLine* line = nullptr;
    bool hungUp = false;
};
Script script;

// Codes that the sysop's hot keys take before the editor sees them; the
// local keyboard here plays a user at the editor, not the sysop.
bool isHotKey(term::KeyCode k) {
    using namespace sysop::alt_key;
    if (k >= term::key::F1 && k <= term::key::F10) return true;
    for (uint8_t alt : {Q, T, S, G, H, J, L, Z, C})
        if (k == alt) return true;
    return false;
}

// The next event; true when it left a local key to report.
bool nextEvent() {
    if (script.events.empty()) {
        script.localKey = ESC_KEY;
        return true;
    }
    const uint8_t head = script.events.byte();
    const unsigned n = head >> 2;
    switch (head & 3) {
    case 0: {
        std::string_view bytes = script.events.take(n + 1);
        script.line->feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        return false;
    }
    case 1: {
        const uint8_t ascii = script.events.byte();
        const uint8_t scan = ascii ? ANY_SCAN : script.events.byte();
        const term::KeyCode code = ascii ? ascii : term::mapScanCode(scan);
        if (isHotKey(code)) return false;
        script.localKey = uint16_t(scan << 8 | ascii);
        return true;
    }
    case 2: pc::clockAdvanceMicros(n * QUIET_STEP_MICROS); return false;
    default:
        if (head == HANG_UP) {
            script.line->setCarrier(false);
            script.hungUp = true;
            return false;
        }
        script.line->feed(std::string("\x1B[") + char(script.events.byte()));
        return false;
    }
}

void scriptedKeyboard(pc::Regs& r) {
    switch (r.ah()) {
    case bios_key::READ:
    case bios_key::READ_ENHANCED:
        r.ax = script.localKey.value_or(ESC_KEY);
        script.localKey.reset();
        return;
    case bios_key::AVAILABLE:
    case bios_key::AVAILABLE_ENHANCED: {
        const bool ready = script.localKey.has_value() || nextEvent();
        r.setZero(!ready);
        if (ready) r.ax = *script.localKey;
        return;
    }
    default: r.ax = 0; return;
    }
}

// ---------------------------------------------------------------------------
// The machine and the session, made once and put back before every run.

struct Session {
    bool up = false;
    fuzz::MemorySnapshot memory;  // BIOS data area and the text screen
    session::DoorState door;
    std::string boardDir;
    uint64_t runStart = 0;
};
Session fixture;

void startSession() {
    if (fixture.boardDir.empty()) fixture.boardDir = fuzz::scratchDirectory("editor-fuzz");
    pc::Config cfg;
    cfg.drives[0] = fixture.boardDir;
    cfg.fossil = true;
    pc::bootForTest(cfg);
    static int devNull = open("/dev/null", O_WRONLY);
    pc::consoleState().outFd = devNull;
    pc::clockUseManual(START, 0);
    runtime::resetModules();
    sysop::connectLayers();
    pc::setVector(KEYBOARD_INT, pc::installStub(scriptedKeyboard));
    runtime::crtInit();
    term::startLocalScreen();
    runtime::clrScr();

    auto line = std::make_unique<pc::MemoryLine>();
    script.line = line.get();
    pc::attachLine(0, std::move(line));
    comm::startComm();
    session::DoorState& ds = session::doorState();
    // The caller's line through the FOSSIL driver, opened as the door opens
    // it. Keys reach the editor the same way through either driver; the
    // FOSSIL moves a byte in one call where the UART model takes a delivery
    // point and an interrupt per byte, which made the echo most of a run.
    comm::selectFossilDriver();
    ds.uartSelected = false;
    comm::PortHandle& port = term::outputState().port;
    comm::openPortKeep(port, 0, comm::DOOR_RING_SIZE, comm::DOOR_RING_SIZE);
    fuzz::require(port != nullptr);
    comm::setPortOptions(port, comm::option::FOSSIL_DEFAULTS);
    comm::setDtr(port, true);
    comm::setRts(port, true);
    comm::setHardwareFlowOn(port, comm::DOOR_FLOW_OFF_LEVEL, comm::DOOR_FLOW_ON_LEVEL,
                            comm::DOOR_FLOW_OPTIONS);
    comm::initModem(ds.modem, port);
    ds.localOnly = false;
    ds.checkCarrier = true;
    // The board's display directory holds no TIMEOUT screen.
    ds.nodeConfig.setDisplayPath("C:\\");

    fixture.memory.clear();
    fixture.memory.save(pc::bda::SEG, 0, fuzz::BIOS_DATA_AREA_BYTES);
    fixture.memory.save(pc::COLOUR_TEXT_SEG, 0, SCREEN_BYTES);
    fixture.door = ds;
    fixture.up = true;
}

void startRun() {
    if (!fixture.up || fuzz::rebootDue()) startSession();
    pc::clockUseManual(START, 0);
    fixture.memory.restore();
    pc::resetSpeaker();
    runtime::resetCrtState();
    runtime::crtInit();
    term::startLocalScreen();
    session::doorState() = fixture.door;
    // What the last caller sent and the door did not read: first what is
    // still on the line, then what the FOSSIL took in (a delivery point
    // lets it), then its buffers.
    uint8_t drop[256];
    while (script.line->receive(drop, sizeof drop) > 0) {
    }
    pc::deliveryPoint();
    pc::deliveryPoint();
    comm::PortHandle port = term::outputState().port;
    comm::purgeInput(port);
    comm::purgeOutput(port);
    comm::asyncStatus() = 0;
    runtime::resetExitState();
    script.line->takeSent();
    script.line->setCarrier(true);
    script.localKey.reset();
    script.hungUp = false;
    fixture.runStart = pc::microsSinceMidnight();
}

// The starting text and the fill character are the program's own, never
// control characters.
char printable(char c) { return uint8_t(c) < 32 || c == 0x7F ? char(c | 0x40) : c; }

runtime::ShortString startingText(fuzz::Input& in) {
    std::string s(in.take(in.byte() % 64));
    for (char& c : s) c = printable(c);
    return runtime::ShortString(s);
}

std::string fieldOnScreen(int column, size_t width) {
    std::string s;
    for (size_t i = 0; i < width; ++i)
        s += char(pc::peek8(pc::COLOUR_TEXT_SEG, uint16_t(((FIELD_ROW - 1) * LAST_COLUMN + column - 1 + int(i)) * 2)));
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    startRun();
    fuzz::Input in(data, size);
    // Fields as wide as a screen row at most (the door's are 22 and 51);
    // the echo of a wider one only costs time.
    const uint8_t maxLength = in.byte() % (LAST_COLUMN + 1);
    const uint8_t flags = in.byte();
    const char fill = printable(char(in.byte()));
    const int column = 1 + in.byte() % LAST_COLUMN;
    runtime::ShortString target = startingText(in);
    const std::string_view events = in.take(EVENT_BYTES);
    script.events = fuzz::Input(reinterpret_cast<const uint8_t*>(events.data()), events.size());

    const size_t width = std::max<size_t>(maxLength, 1);
    const bool clearFirst = flags & 1, upperCase = flags & 2;
    term::gotoXY(uint8_t(column), FIELD_ROW);
    runtime::HaltResult r = runtime::catchHalt(
        [&] { term::editField(target, maxLength, clearFirst, upperCase, fill); });
    if (r.halted) {
        // Carrier lost, or the inactivity time-out (which has hung up and
        // raised DTR again); the next run puts the line back.
        fuzz::require(r.exitCode == (script.hungUp ? session::EXIT_NO_CARRIER : 0));
        return 0;
    }
    // A caller who hung up is noticed before the editor can end.
    fuzz::require(!script.hungUp);
    fuzz::require(target.size() <= width);
    if (upperCase && clearFirst)
        fuzz::require(std::none_of(target.view().begin(), target.view().end(),
                                   [](char c) { return c >= 'a' && c <= 'z'; }));
    const bool fits = column + int(width) - 1 < LAST_COLUMN;
    if (fits && pc::microsSinceMidnight() - fixture.runStart < QUIET_MICROS) {
        std::string want = target.str() + std::string(width - target.size(), ' ');
        fuzz::require(fieldOnScreen(column, width) == want);
        fuzz::require(runtime::whereX() == 1 && runtime::whereY() == FIELD_ROW + 1);
    }
    return 0;
}
