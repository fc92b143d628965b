#include "pc/keyboard.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "pc/devices.h"
#include "pc/host.h"
#include "pc/host_terminal.h"
#include "pc/memory.h"
#include "pc/signals.h"
#include "pc/speaker.h"

namespace pc {

namespace {

KeyboardState state;

// --- the ring in the BIOS data area ----------------------------------------

struct Ring {
    uint16_t start, end;
};

// The buffer's bounds as the BDA gives them; nonsense there (a program that
// scribbled over 0080h/0082h) falls back to the standard buffer.
Ring ring() {
    uint16_t s = peek16(bda::SEG, bda::KBD_START), e = peek16(bda::SEG, bda::KBD_END);
    bool sane = s < e && !(s & 1) && !(e & 1) && e - s >= 4 && size_t(e - s) / 2 <= kbd::SLOTS;
    return sane ? Ring{s, e} : Ring{kbd::BUFFER_START, kbd::BUFFER_END};
}

bool inRing(const Ring& r, uint16_t p) { return p >= r.start && p < r.end && !((p - r.start) & 1); }

uint16_t nextSlot(const Ring& r, uint16_t p) { return uint16_t(p + 2 >= r.end ? r.start : p + 2); }

size_t slotIndex(const Ring& r, uint16_t p) { return size_t(p - r.start) / 2 % kbd::SLOTS; }

// Head and tail, made sane first: pointers outside the buffer empty it.
void pointers(const Ring& r, uint16_t& head, uint16_t& tail) {
    head = peek16(bda::SEG, bda::KBD_HEAD);
    tail = peek16(bda::SEG, bda::KBD_TAIL);
    if (!inRing(r, head) || !inRing(r, tail)) {
        head = tail = r.start;
        poke16(bda::SEG, bda::KBD_HEAD, head);
        poke16(bda::SEG, bda::KBD_TAIL, tail);
    }
}

void setShiftFlags(uint8_t shift) {
    uint8_t f1 = peek8(bda::SEG, bda::SHIFT_FLAGS);
    poke8(bda::SEG, bda::SHIFT_FLAGS, uint8_t((f1 & ~shift_bits::MODIFIERS) | (shift & shift_bits::MODIFIERS)));
    uint8_t f2 = peek8(bda::SEG, kbd::FLAGS2) & ~(kbd::FLAGS2_LEFT_CTRL | kbd::FLAGS2_LEFT_ALT);
    if (shift & shift_bits::CTRL) f2 |= kbd::FLAGS2_LEFT_CTRL;
    if (shift & shift_bits::ALT) f2 |= kbd::FLAGS2_LEFT_ALT;
    poke8(bda::SEG, kbd::FLAGS2, f2);
}

bool store(uint16_t word, uint8_t shift) {
    Ring r = ring();
    uint16_t head, tail;
    pointers(r, head, tail);
    uint16_t next = nextSlot(r, tail);
    if (next == head) {  // full: the BIOS beeps and forgets the key
        ++state.droppedKeys;
        speakerBeep();
        return false;
    }
    if (head == tail) setShiftFlags(shift);
    poke16(bda::SEG, tail, word);
    state.slots[slotIndex(r, tail)] = {word, shift};
    poke16(bda::SEG, bda::KBD_TAIL, next);
    return true;
}

// What INT 16h does with a stored word. The 83/84-key functions (00h/01h)
// never see keys that a PC/AT keyboard does not have and get the grey keys
// as their number-pad twins; the enhanced ones (10h/11h) get everything.
enum class Filter { DISCARD, KEEP };
Filter filterStandard(uint16_t& w) {
    uint8_t scan = uint8_t(w >> 8), ascii = uint8_t(w);
    if (scan == kbd::GREY_KEY) {  // keypad Enter and keypad /
        w = (ascii == 0x0D || ascii == 0x0A) ? uint16_t(0x1C00 | ascii) : uint16_t(0x3500 | ascii);
        return Filter::KEEP;
    }
    if (scan > kbd::LAST_STANDARD_SCAN) return Filter::DISCARD;
    if (ascii == kbd::ENHANCED_KEY && scan) return Filter::DISCARD;
    if (ascii == kbd::GREY_KEY && scan) w &= 0xFF00;
    return Filter::KEEP;
}
void filterEnhanced(uint16_t& w) {
    if ((w & 0xFF) == kbd::ENHANCED_KEY && (w >> 8)) w &= 0xFF00;
}

void offerHostKey();

// The next key for a read (remove) or peek, with the filter of the call.
bool takeKey(bool enhanced, bool remove, uint16_t& out) {
    offerHostKey();
    Ring r = ring();
    uint16_t head, tail;
    pointers(r, head, tail);
    while (head != tail) {
        uint16_t stored = peek16(bda::SEG, head), w = stored;
        const KeyboardState::Slot& slot = state.slots[slotIndex(r, head)];
        uint8_t shift = slot.word == stored ? slot.shift : 0;
        bool keep = true;
        if (enhanced) filterEnhanced(w);
        else keep = filterStandard(w) == Filter::KEEP;
        if (!keep || remove) {
            head = nextSlot(r, head);
            poke16(bda::SEG, bda::KBD_HEAD, head);
            if (state.hostKeysInRing > 0) --state.hostKeysInRing;
        }
        if (!keep) continue;
        if (remove) setShiftFlags(shift);
        out = w;
        return true;
    }
    return false;
}

// --- INT 16h -----------------------------------------------------------------

void readBlocking(Regs& r, bool enhanced) {
    uint16_t w;
    deliveryPoint();
    while (!takeKey(enhanced, true, w)) idle();
    r.ax = w;
}

void peekKey(Regs& r, bool enhanced) {
    uint16_t w;
    deliveryPoint();
    if (takeKey(enhanced, false, w)) {
        r.ax = w;
        r.setZero(false);
    } else {
        r.setZero(true);
    }
}

void extendedShiftFlags(Regs& r) {
    uint8_t f2 = peek8(bda::SEG, kbd::FLAGS2);
    uint8_t ah = uint8_t((f2 & (kbd::FLAGS2_LEFT_CTRL | kbd::FLAGS2_LEFT_ALT)) | (f2 & 0x70));
    if (f2 & 0x04) ah |= 0x80;  // SysReq down
    r.setAl(peek8(bda::SEG, bda::SHIFT_FLAGS));
    r.setAh(ah);
}

// --- host key reader ---------------------------------------------------------

void queueEvents(const std::vector<KeyEvent>& keys) {
    for (const KeyEvent& k : keys) {
        if (k.ctrlBreak) {
            state.backlog.clear();
            keyboardCtrlBreak();
        } else {
            state.backlog.push_back(k);
        }
    }
}

bool ringEmpty() {
    Ring r = ring();
    uint16_t head, tail;
    pointers(r, head, tail);
    return head == tail;
}

// Typed keys reach the BIOS buffer one at a time, when it is empty and the
// program asks for a key or goes idle: a terminal hands over a burst (a fast
// typist, a paste, a test) in one read, and a program that empties the
// type-ahead after every key it takes would otherwise lose the rest. A host
// key that vanishes from the buffer without being read was flushed, and the
// keys typed after it go with it, as type-ahead would.
void offerHostKey() {
    if (state.backlog.empty() || !ringEmpty()) return;
    if (state.hostKeysInRing > 0) {
        state.backlog.clear();
        state.hostKeysInRing = 0;
        return;
    }
    const KeyEvent& k = state.backlog.front();
    if (store(k.word(), k.shift)) state.hostKeysInRing = 1;
    state.backlog.pop_front();
}

void offerWhenIdle() {
    if (hostStats().idles == state.idlesAtLastOffer) return;
    state.idlesAtLastOffer = hostStats().idles;
    offerHostKey();
}

void armOrDisarmEscapeWait() {
    state.escapeDeadlineMs = state.decoder.pending() ? hostMonotonicMs() + kbd::ESCAPE_WAIT_MS : -1;
}

void feedBytes(const uint8_t* p, size_t n) {
    std::vector<KeyEvent> keys;
    state.decoder.feed(p, n, keys);
    queueEvents(keys);
    armOrDisarmEscapeWait();
}

void checkEscapeWait() {
    if (state.escapeDeadlineMs >= 0 && hostMonotonicMs() >= state.escapeDeadlineMs) keyboardEscapeTimeout();
}

void readHost() {
    uint8_t buf[kbd::READ_CHUNK];
    ssize_t n = ::read(state.fd, buf, sizeof buf);
    if (n > 0) {
        feedBytes(buf, size_t(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
        state.eof = true;  // the terminal is gone: no more keys, nothing else changes
    }
}

struct HostKeyReader : PollSource {
    void addFds(std::vector<pollfd>& fds) override {
        // Past a generous backlog the rest waits in the terminal's own buffer.
        if (state.fd >= 0 && !state.eof && state.backlog.size() < kbd::BACKLOG_LIMIT)
            fds.push_back({state.fd, POLLIN, 0});
    }
    void onEvents(const pollfd* fds, size_t n) override {
        for (size_t i = 0; i < n; ++i)
            if (fds[i].fd == state.fd && state.fd >= 0 && !state.eof &&
                (fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                readHost();
        checkEscapeWait();
    }
    int64_t nextDeadlineMs() override {
        if (state.escapeDeadlineMs < 0) return -1;
        int64_t left = state.escapeDeadlineMs - hostMonotonicMs();
        return left > 0 ? left : 0;
    }
};
HostKeyReader reader;
int pumpId = -1;
bool readerRegistered = false;

// A terminal on stdin is the keyboard, unless the console is headless (no
// local console at all: tests, boards that run the door unattended) or a COM
// port uses stdin as its line.
bool stdinIsKeyboard(const Config& cfg) {
    if (cfg.console == ConsoleMode::HEADLESS) return false;
    for (const LineSetting& l : cfg.com)
        if (l.kind == "stdio" || (l.kind == "fd" && l.arg == "0")) return false;
    return isatty(STDIN_FILENO);
}

}  // namespace

KeyboardState& keyboardState() { return state; }

void resetKeyboard() {
    int fd = state.fd;
    bool raw = state.rawMode;
    state = KeyboardState{};
    state.fd = fd;
    state.rawMode = raw;
    poke16(bda::SEG, bda::KBD_START, kbd::BUFFER_START);
    poke16(bda::SEG, bda::KBD_END, kbd::BUFFER_END);
    poke16(bda::SEG, bda::KBD_HEAD, kbd::BUFFER_START);
    poke16(bda::SEG, bda::KBD_TAIL, kbd::BUFFER_START);
    poke8(bda::SEG, bda::SHIFT_FLAGS, 0);
    poke8(bda::SEG, kbd::FLAGS2, 0);
    poke8(bda::SEG, kbd::BREAK_FLAG, 0);
}

void bootKeyboardBios() {
    resetKeyboard();
    poke8(bda::SEG, kbd::STATUS3, kbd::STATUS3_ENHANCED);
    setVector(0x16, installStub(int16));
}

void int16(Regs& r) {
    switch (r.ah()) {
        case 0x00: readBlocking(r, false); break;
        case 0x01: peekKey(r, false); break;
        case 0x02: r.setAl(peek8(bda::SEG, bda::SHIFT_FLAGS)); break;
        case 0x05: r.setAl(store(r.cx, 0) ? 0 : 1); break;  // store a key: AL 1 = buffer full
        case 0x10: readBlocking(r, true); break;
        case 0x11: peekKey(r, true); break;
        case 0x12: extendedShiftFlags(r); break;
        default: break;
    }
}

bool keyboardPush(uint8_t scan, uint8_t ascii, uint8_t shiftFlags) {
    return store(uint16_t(scan << 8 | ascii), shiftFlags);
}

void keyboardFeedHostBytes(const char* p, size_t n) { feedBytes(reinterpret_cast<const uint8_t*>(p), n); }

void keyboardEscapeTimeout() {
    std::vector<KeyEvent> keys;
    state.decoder.timeout(keys);
    state.escapeDeadlineMs = -1;
    queueEvents(keys);
}

void keyboardCtrlBreak() {
    // The BIOS order: empty the buffer, set the flag, INT 1Bh, store 0000h;
    // then the machine's own break handling (exit chain, code 255), which a
    // DOS would start from its INT 1Bh hook.
    Ring r = ring();
    poke16(bda::SEG, bda::KBD_HEAD, r.start);
    poke16(bda::SEG, bda::KBD_TAIL, r.start);
    state.hostKeysInRing = 0;
    poke8(bda::SEG, kbd::BREAK_FLAG, kbd::BREAK_BIT);
    Regs regs;
    intr(kbd::BREAK_VECTOR, regs);
    store(0x0000, shift_bits::CTRL);
    requestBreak();
}

size_t keyboardBuffered() {
    Ring r = ring();
    uint16_t head, tail;
    pointers(r, head, tail);
    return size_t((tail >= head ? tail - head : (r.end - head) + (tail - r.start)) / 2);
}

void bootKeyboard(const Config& cfg) {
    bootKeyboardBios();
    state.fd = -1;
    state.rawMode = false;
    if (stdinIsKeyboard(cfg)) {
        state.fd = STDIN_FILENO;
        state.rawMode = hostTerminalEnterRaw(STDIN_FILENO);
    }
    state.idlesAtLastOffer = hostStats().idles;
    // Both are timed in host milliseconds or follow an idle: news enough.
    pumpId = addPump(
        [] {
            checkEscapeWait();
            offerWhenIdle();
        },
        PumpMode::ON_NEWS);
    addPollSource(&reader);
    readerRegistered = true;
}

void shutdownKeyboard() {
    if (readerRegistered) {
        removePollSource(&reader);
        readerRegistered = false;
    }
    if (pumpId >= 0) {
        removePump(pumpId);
        pumpId = -1;
    }
    if (state.rawMode) hostTerminalLeaveRaw();
    state.rawMode = false;
    state.fd = -1;
}

}  // namespace pc
