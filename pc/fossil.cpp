#include "pc/fossil.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "pc/clock.h"
#include "pc/cpu.h"
#include "pc/devices.h"
#include "pc/host.h"
#include "pc/line.h"
#include "pc/machine.h"
#include "pc/ring.h"
#include "pc/serial.h"
#include "pc/uart.h"

namespace pc {

using namespace fossil;

namespace {

// A wait inside INT 14h (transmit with wait, receive with wait, flush) gives
// up after this long without progress, so a caller who stops reading or a
// line that never answers cannot hang the machine. About a minute.
constexpr uint32_t WAIT_LIMIT_TICKS = 1092;
// Receive flow control: hold the far side at three quarters, let it go on
// below a quarter.
constexpr size_t HIGH_WATER = BUFFER_SIZE * 3 / 4;
constexpr size_t LOW_WATER = BUFFER_SIZE / 4;
constexpr size_t TICK_CHAIN_SLOTS = 8;
constexpr uint16_t CTRL_CK_MAGIC = 0x4F50;  // BX of 04h: ES:CX points at a flag byte
constexpr uint8_t CTRL_C = 0x03, CTRL_K = 0x0B;
constexpr uint16_t NO_CHAR = 0xFFFF;
constexpr uint8_t TIMER_INT = 0x1C;
constexpr uint8_t TICKS_PER_SECOND = 18;
constexpr uint16_t MS_PER_TICK = 55;

struct FossilPort {
    bool active = false;
    Ring<uint8_t, BUFFER_SIZE> rx, tx;
    uint8_t lineByte = DEFAULT_LINE;  // as function 00h's AL
    uint8_t flow = 0;
    bool txHeldByXoff = false;
    bool xoffSent = false;
    bool rtsHeld = false;
    bool ctrlCheck = false;
    bool ctrlSeen = false;
    bool txOff = false;
    bool overrun = false;
    bool watchdog = false;
    FarPtr ctrlFlag;
};

struct FossilState {
    bool installed = false;
    std::array<FossilPort, COM_PORTS> ports;
    std::vector<FarPtr> tickChain;
    uint32_t lastTick = UINT32_MAX;
};

FossilState g;

// ---- ports ------------------------------------------------------------------------

int portIndex(const Regs& r) { return r.dx < COM_PORTS && lineOf(r.dx) ? int(r.dx) : -1; }

FossilPort* activePort(const Regs& r) {
    int i = portIndex(r);
    return i >= 0 && g.ports[i].active ? &g.ports[i] : nullptr;
}

uint32_t ticksSince(uint32_t start) { return (biosTicks() + TICKS_PER_DAY - start) % TICKS_PER_DAY; }

// Waits in pc::idle() while `waiting` holds, for at most WAIT_LIMIT_TICKS
// without `progress` changing. Returns false on giving up.
template <typename Waiting, typename Progress>
bool waitWhile(Waiting waiting, Progress progress) {
    uint32_t start = biosTicks();
    auto last = progress();
    while (waiting()) {
        if (auto now = progress(); now != last) {
            last = now;
            start = biosTicks();
        }
        if (ticksSince(start) >= WAIT_LIMIT_TICKS) return false;
        idle();
    }
    return true;
}

void sendFlowChar(LineBackend& line, uint8_t ch) { line.send(&ch, 1); }

void takeInput(FossilPort& p, uint8_t b) {
    if (p.flow & flow::XON_XOFF_TRANSMIT) {
        if (b == flow::XOFF) {
            p.txHeldByXoff = true;
            return;
        }
        if (b == flow::XON) {
            p.txHeldByXoff = false;
            return;
        }
    }
    if (p.ctrlCheck && (b == CTRL_C || b == CTRL_K)) {
        p.ctrlSeen = true;
        if (!p.ctrlFlag.isNil()) poke8(p.ctrlFlag.seg, p.ctrlFlag.off, 0xFF);
    }
    p.rx.push(b);
}

void throttleInput(FossilPort& p, LineBackend& line) {
    if (p.rx.size() < HIGH_WATER) return;
    if ((p.flow & flow::XON_XOFF_RECEIVE) && !p.xoffSent) {
        p.xoffSent = true;
        sendFlowChar(line, flow::XOFF);
    }
    if ((p.flow & flow::CTS_RTS) && !p.rtsHeld) {
        p.rtsHeld = true;
        line.setModemControl(line.dtr(), false);
    }
}

void resumeInput(FossilPort& p, LineBackend& line) {
    if (p.rx.size() >= LOW_WATER) return;
    if (p.xoffSent) {
        p.xoffSent = false;
        sendFlowChar(line, flow::XON);
    }
    if (p.rtsHeld) {
        p.rtsHeld = false;
        line.setModemControl(line.dtr(), true);
    }
}

void receive(FossilPort& p, LineBackend& line) {
    // Only what fits is taken from the line, so nothing is ever lost here;
    // the line (and TCP behind it) holds the rest.
    uint8_t buf[256];
    while (!p.rx.full() && !line.holdsForRts()) {
        size_t n = line.receive(buf, std::min(p.rx.free(), sizeof buf));
        if (n == 0) break;
        for (size_t i = 0; i < n; ++i) takeInput(p, buf[i]);
    }
    throttleInput(p, line);
}

void transmit(FossilPort& p, LineBackend& line) {
    if (p.txOff || p.txHeldByXoff) return;
    if ((p.flow & flow::CTS_RTS) && !line.modemLines().cts) return;
    while (!p.tx.empty()) {
        auto [data, len] = p.tx.readable();
        size_t n = line.send(data, len);
        p.tx.consume(n);
        if (n < len) return;
    }
}

[[noreturn]] void reboot() {
    std::fprintf(stderr, "FOSSIL: reboot requested; the machine stops\n");
    shutdown();
    std::exit(0);
}

void pumpPort(int i) {
    FossilPort& p = g.ports[i];
    LineBackend* line = lineOf(i);
    if (!p.active || !line) return;
    receive(p, *line);
    transmit(p, *line);
    if (p.watchdog && !line->carrier()) reboot();
}

void runTickChain() {
    if (g.tickChain.empty()) return;
    uint32_t t = biosTicks();
    if (t == g.lastTick) return;
    g.lastTick = t;
    for (FarPtr routine : std::vector<FarPtr>(g.tickChain)) {
        Regs r;
        farCall(routine, r);
    }
}

// Runs on news only (host time read, a poll pass, or asked for): the lines
// change by host I/O, the tick chain by time, and every INT 14h function
// pumps its own port. Output the line refused is the one piece of work in
// hand, so the pump asks for the next delivery point while there is some.
void pumpFossil() {
    bool txLeft = false;
    for (int i = 0; i < COM_PORTS; ++i) {
        pumpPort(i);
        txLeft = txLeft || (g.ports[i].active && !g.ports[i].tx.empty());
    }
    runTickChain();
    if (txLeft) requestPump();
}

uint16_t statusWord(int i) {
    uint16_t s = status::ALWAYS;
    LineBackend* line = lineOf(i);
    if (!line) return s;
    ModemLines m = line->modemLines();
    if (m.dcd) s |= status::DCD;
    if (m.cts) s |= status::CTS;
    if (m.dsr) s |= status::DSR;
    if (m.ri) s |= status::RI;
    const FossilPort& p = g.ports[i];
    if (!p.active) return uint16_t(s | status::THRE | status::TSRE);
    if (!p.rx.empty()) s |= status::RDA;
    if (p.overrun) s |= status::OVRN;
    if (!p.tx.full()) s |= status::THRE;
    if (p.tx.empty() && line->sendDrained()) s |= status::TSRE;
    return s;
}

// ---- functions 00h-1Bh -----------------------------------------------------------

void setLine(Regs& r) {
    int i = portIndex(r);
    if (i < 0) return;
    uint8_t al = r.al();
    uint16_t divisor = uint16_t(115200 / BAUD_RATES[al >> 5]);
    uint8_t lcr = al & (Lcr::WORD_MASK | Lcr::STOP2);
    uint8_t parity = (al >> 3) & 3;
    if (parity == 1) lcr |= Lcr::PARITY;               // odd
    if (parity == 3) lcr |= Lcr::PARITY | Lcr::EVEN;   // even
    lineOf(i)->setLineSettings(divisor, lcr);
    g.ports[i].lineByte = al;
    r.ax = statusWord(i);
}

void transmitWait(Regs& r) {
    int i = portIndex(r);
    FossilPort* p = activePort(r);
    if (!p) return;
    pumpPort(i);
    waitWhile([&] { return p->active && p->tx.full(); }, [&] { return p->tx.size(); });
    if (p->active) p->tx.push(r.al());
    pumpPort(i);
    r.ax = statusWord(i);
}

void receiveWait(Regs& r) {
    int i = portIndex(r);
    FossilPort* p = activePort(r);
    if (!p) {
        r.ax = NO_CHAR;
        return;
    }
    pumpPort(i);
    // Waiting for a caller who has gone would be forever: an empty buffer
    // and no carrier (or a minute of silence) answers "nothing" instead,
    // with AH's low bits all set as a BIOS timeout would have them.
    waitWhile([&] { return p->active && p->rx.empty() && lineOf(i) && lineOf(i)->carrier(); }, [] { return 0; });
    if (!p->active || p->rx.empty()) {
        r.ax = NO_CHAR;
        return;
    }
    r.ax = p->rx.pop();
    resumeInput(*p, *lineOf(i));
}

void requestStatus(Regs& r) {
    int i = portIndex(r);
    if (i >= 0) pumpPort(i);
    r.ax = i >= 0 ? statusWord(i) : status::ALWAYS;
}

void initialise(Regs& r) {
    auto signature = [&] {
        r.ax = SIGNATURE;
        r.setBl(MAX_FUNCTION);
        r.setBh(SPEC_REVISION);
    };
    if (r.dx == NO_PORT) return signature();
    int i = portIndex(r);
    if (i < 0) return;  // no such port: no signature
    FossilPort& p = g.ports[i];
    bool fresh = !p.active;
    if (fresh) p = FossilPort{};
    p.active = true;
    if (r.bx == CTRL_CK_MAGIC) p.ctrlFlag = FarPtr{r.cx, r.es};
    setFossilOwnsLine(i, true);
    LineBackend& line = *lineOf(i);
    line.setModemControl(true, true);
    signature();
}

void deinitialise(Regs& r) {
    int i = portIndex(r);
    FossilPort* p = activePort(r);
    if (!p) return;
    pumpPort(i);  // what the line takes now still goes out
    *p = FossilPort{};
    setFossilOwnsLine(i, false);  // DTR stays as it is
}

void raiseLowerDtr(Regs& r) {
    int i = portIndex(r);
    if (i < 0) return;
    LineBackend& line = *lineOf(i);
    line.setModemControl(r.al() != 0, line.rts());
}

void timerInfo(Regs& r) {
    r.setAl(TIMER_INT);
    r.setAh(TICKS_PER_SECOND);
    r.dx = MS_PER_TICK;
}

void flushOutput(Regs& r) {
    int i = portIndex(r);
    FossilPort* p = activePort(r);
    if (!p) return;
    pumpPort(i);
    waitWhile(
        [&] {
            LineBackend* line = lineOf(i);
            return p->active && line && line->carrier() && !(p->tx.empty() && line->sendDrained());
        },
        [&] { return p->tx.size(); });
}

void purgeOutput(Regs& r) {
    if (FossilPort* p = activePort(r)) p->tx.clear();
}

void purgeInput(Regs& r) {
    FossilPort* p = activePort(r);
    if (!p) return;
    p->rx.clear();
    p->overrun = false;
    resumeInput(*p, *lineOf(portIndex(r)));
}

void transmitNoWait(Regs& r) {
    FossilPort* p = activePort(r);
    if (!p || !p->tx.push(r.al())) {
        r.ax = 0;
        return;
    }
    pumpPort(portIndex(r));
    r.ax = 1;
}

void peek(Regs& r) {
    FossilPort* p = activePort(r);
    if (p) pumpPort(portIndex(r));
    r.ax = (p && !p->rx.empty()) ? p->rx.peek() : NO_CHAR;
}

void keyPeek(Regs& r) {
    Regs k;
    k.ax = 0x0100;
    k.flags = Regs::ZERO;  // no keyboard service at all reads as "no key"
    intr(0x16, k);
    r.ax = k.zero() ? NO_CHAR : k.ax;
}

void keyRead(Regs& r) {
    Regs k;
    k.ax = 0x0000;
    intr(0x16, k);
    r.ax = k.ax;
}

void flowControl(Regs& r) {
    FossilPort* p = activePort(r);
    if (!p) return;
    p->flow = r.al() & (flow::XON_XOFF_TRANSMIT | flow::CTS_RTS | flow::XON_XOFF_RECEIVE);
    LineBackend& line = *lineOf(portIndex(r));
    if (!(p->flow & flow::XON_XOFF_TRANSMIT)) p->txHeldByXoff = false;
    if (!(p->flow & flow::XON_XOFF_RECEIVE) && p->xoffSent) {
        p->xoffSent = false;
        sendFlowChar(line, flow::XON);
    }
    if (!(p->flow & flow::CTS_RTS) && p->rtsHeld) {
        p->rtsHeld = false;
        line.setModemControl(line.dtr(), true);
    }
}

void ctrlCheck(Regs& r) {
    FossilPort* p = activePort(r);
    if (!p) {
        r.ax = 0;
        return;
    }
    pumpPort(portIndex(r));
    p->ctrlCheck = r.al() & 0x01;
    p->txOff = r.al() & 0x02;
    r.ax = p->ctrlSeen ? 1 : 0;
    p->ctrlSeen = false;
}

void setCursor(Regs& r) {
    Regs v;
    v.ax = 0x0200;
    v.dx = r.dx;
    intr(0x10, v);
}

void getCursor(Regs& r) {
    Regs v;
    v.ax = 0x0300;
    intr(0x10, v);
    r.dx = v.dx;
}

void writeAnsi(Regs& r) {
    Regs d;  // through DOS, where an ANSI driver would see it
    d.ax = 0x0200;
    d.dx = r.al();
    intr(0x21, d);
}

void watchdog(Regs& r) {
    if (FossilPort* p = activePort(r)) p->watchdog = r.al() != 0;
}

void writeBios(Regs& r) {
    Regs v;
    v.ax = uint16_t(0x0E00 | r.al());
    v.bx = 0x0007;
    intr(0x10, v);
}

void tickChain(Regs& r) {
    FarPtr routine{r.dx, r.es};
    auto& chain = g.tickChain;
    auto it = std::find(chain.begin(), chain.end(), routine);
    if (r.al() == 1) {
        bool ok = it == chain.end() && chain.size() < TICK_CHAIN_SLOTS;
        if (ok) chain.push_back(routine);
        r.ax = ok ? 0 : 1;
    } else if (r.al() == 0) {
        bool ok = it != chain.end();
        if (ok) chain.erase(it);
        r.ax = ok ? 0 : 1;
    } else {
        r.ax = 1;
    }
}

void rebootRequest(Regs&) { reboot(); }

void readBlockFn(Regs& r) {
    FossilPort* p = activePort(r);
    uint16_t done = 0;
    if (p) {
        pumpPort(portIndex(r));
        uint32_t at = FarPtr{r.di, r.es}.linear();
        while (done < r.cx && !p->rx.empty()) {
            auto [data, len] = p->rx.readable();
            size_t k = std::min<size_t>(len, r.cx - done);
            pc::writeBlock(at + done, data, k);
            p->rx.consume(k);
            done = uint16_t(done + k);
        }
        resumeInput(*p, *lineOf(portIndex(r)));
    }
    r.ax = done;
}

void writeBlockFn(Regs& r) {
    FossilPort* p = activePort(r);
    uint16_t done = 0;
    if (p) {
        uint32_t at = FarPtr{r.di, r.es}.linear();
        while (done < r.cx && !p->tx.full()) {
            auto [room, len] = p->tx.writable();
            size_t k = std::min<size_t>(len, r.cx - done);
            pc::readBlock(at + done, room, k);
            p->tx.commit(k);
            done = uint16_t(done + k);
        }
        pumpPort(portIndex(r));
    }
    r.ax = done;
}

void sendBreak(Regs& r) {
    int i = portIndex(r);
    if (i >= 0) lineOf(i)->setBreak(r.al() == 1);
}

// The 19-byte revision-5 information block, built byte for byte.
using InfoBlock = std::array<uint8_t, info::SIZE>;
static_assert(info::BAUD + 1 == info::SIZE && info::OFREE + 2 == info::SWIDTH);

void put16(InfoBlock& b, uint16_t at, uint16_t v) {
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}

void driverInfo(Regs& r) {
    InfoBlock b{};
    put16(b, info::STRSIZ, info::SIZE);
    b[info::MAJVER] = SPEC_REVISION;
    b[info::MINVER] = DRIVER_REVISION;
    put16(b, info::IDENT, IDENT_OFF);
    put16(b, info::IDENT + 2, FOSSIL_SEG);
    b[info::SWIDTH] = uint8_t(peek16(bda::SEG, bda::VIDEO_COLUMNS));
    b[info::SHEIGHT] = uint8_t(peek8(bda::SEG, bda::VIDEO_ROWS) + 1);
    int i = portIndex(r);
    if (i >= 0) {
        pumpPort(i);
        const FossilPort& p = g.ports[i];
        put16(b, info::IBUFR, BUFFER_SIZE);
        put16(b, info::IFREE, uint16_t(p.rx.free()));
        put16(b, info::OBUFR, BUFFER_SIZE);
        put16(b, info::OFREE, uint16_t(p.tx.free()));
        b[info::BAUD] = p.lineByte;
    }
    uint16_t n = std::min<uint16_t>(r.cx, info::SIZE);
    writeBlock(FarPtr{r.di, r.es}.linear(), b.data(), n);
    r.ax = n;
}

using Function = void (*)(Regs&);
constexpr Function FUNCTIONS[MAX_FUNCTION + 1] = {
    setLine,     transmitWait, receiveWait,  requestStatus, initialise,   deinitialise, raiseLowerDtr,
    timerInfo,   flushOutput,  purgeOutput,  purgeInput,    transmitNoWait, peek,       keyPeek,
    keyRead,     flowControl,  ctrlCheck,    setCursor,     getCursor,    writeAnsi,    watchdog,
    writeBios,   tickChain,    rebootRequest, readBlockFn,  writeBlockFn, sendBreak,    driverInfo,
};

void int14(Regs& r) {
    uint8_t ah = r.ah();
    if (ah <= MAX_FUNCTION) FUNCTIONS[ah](r);  // anything else: registers as they were
}

void installResidentImage() {
    FarPtr entry{ENTRY_OFF, FOSSIL_SEG};
    installStubAt(entry, int14);
    poke16(FOSSIL_SEG, uint16_t(ENTRY_OFF + SIGNATURE_OFF), SIGNATURE);
    poke8(FOSSIL_SEG, uint16_t(ENTRY_OFF + MAX_FUNCTION_OFF), MAX_FUNCTION);
    writeBlock(FarPtr{IDENT_OFF, FOSSIL_SEG}.linear(), IDENT, sizeof IDENT);
    setVector(INT_FOSSIL, entry);
}

}  // namespace

bool fossilPortActive(int comIndex) {
    return comIndex >= 0 && comIndex < COM_PORTS && g.installed && g.ports[comIndex].active;
}

void bootFossil(const Config& cfg) {
    // The core forgets every pump at boot; only our own state is left over.
    g = FossilState{};
    if (!cfg.fossil) return;  // INT 14h stays the BIOS's: no signature answers
    installResidentImage();
    addPump(pumpFossil, PumpMode::ON_NEWS);
    g.installed = true;
}

}  // namespace pc
