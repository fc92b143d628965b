#include "pc/serial.h"

#include <bit>
#include <cstdio>

#include "pc/cpu.h"
#include "pc/devices.h"
#include "pc/host.h"
#include "pc/line_fd.h"
#include "pc/line_tcp.h"
#include "pc/memory.h"
#include "pc/signals.h"

namespace pc {

namespace {

constexpr int CONNECT_WAIT_MS = 10000;
// What the board (or MODE) leaves a port programmed to before a door runs:
// 8N1 at 115200 bps, the locked DTE rate of a fast modem.
constexpr uint16_t BOOT_DIVISOR = 1;
constexpr uint8_t BOOT_LCR = 0x03;

struct SerialPort;

constexpr unsigned ALL_PORTS = (1u << COM_PORTS) - 1;

struct PortIo final : IoDevice {
    SerialPort* port = nullptr;
    uint8_t read(uint16_t p) override;
    void write(uint16_t p, uint8_t v) override;
    void writeBlock(uint16_t p, const uint8_t* data, size_t n) override;
};

struct SerialPort {
    std::unique_ptr<Uart> uart;         // nullptr: no chip on this port
    std::unique_ptr<LineBackend> line;  // always set while booted
    bool fossilOwns = false;
    bool nullLine = false;  // nothing connected: its UART needs no pumping while idle
    bool mapped = false;
    uint16_t base = 0;  // as jumpered: COM_RESOURCES unless rewired
    uint8_t irq = 0;
    uint8_t index = 0;
    PortIo io;
};

struct SerialState {
    std::array<SerialPort, COM_PORTS> ports;
    int pumpId = -1;
    bool booted = false;
    // The host's time readings and poll passes as of the last pump.
    uint64_t samplesSeen = 0;
    uint64_t pollsSeen = 0;
    uint64_t idlesSeen = 0;
    int64_t nowUs = 0;
    // One bit per port whose chip has work for the pump (Uart::hasPendingWork)
    // or must be looked at once; all set after any rewiring.
    unsigned pendingPorts = ALL_PORTS;
    unsigned drivingPorts = 0;  // ports whose chip has its IRQ output high
    uint32_t hangups = 0;  // pc::hangupCount() last acted on
};

SerialState g;

bool validIndex(int i) { return i >= 0 && i < COM_PORTS; }

// A register access may leave the chip work for its pump (a byte the line
// refused, a received byte waiting); the pump itself clears the mark. What
// the line holds for the receiver only changes by news from the line, which
// pumps every port anyway.
void markIfPending(const SerialPort& p) {
    if (!p.uart->holdsBytes()) return;
    g.pendingPorts |= 1u << p.index;
    requestPump();
}

void lookAtAllPorts() {
    g.pendingPorts = ALL_PORTS;
    requestPump();
}

uint8_t PortIo::read(uint16_t p) {
    uint8_t v = port->uart->read(uint8_t(p - port->base));
    markIfPending(*port);
    return v;
}

void PortIo::write(uint16_t p, uint8_t v) {
    port->uart->write(uint8_t(p - port->base), v);
    markIfPending(*port);
}

void PortIo::writeBlock(uint16_t p, const uint8_t* data, size_t n) {
    port->uart->writeBlock(uint8_t(p - port->base), data, n);
    markIfPending(*port);
}

// COM1/COM3 share IRQ4 and COM2/COM4 IRQ3 (and COM5-8 IRQ3): the bus line is
// high while any chip whose OUT2 gate is open drives it. Only the chips
// driving are looked at: a transmitting port raises and drops its line for
// every character.
void updateIrqLine(uint8_t irq) {
    bool any = false;
    for (unsigned m = g.drivingPorts; m != 0 && !any; m &= m - 1)
        any = g.ports[std::countr_zero(m)].irq == irq;
    setIrqLine(irq, any);
}

void driveIrq(int index, bool level) {
    const unsigned bit = 1u << index;
    if (level) {
        g.drivingPorts |= bit;
        setIrqLine(g.ports[index].irq, true);  // this chip alone holds the line high
        return;
    }
    g.drivingPorts &= ~bit;
    updateIrqLine(g.ports[index].irq);
}

void pumpSerial() {
    // The lines' host work is timed in milliseconds: it runs when the
    // delivery machinery has read host time since the last pump, which it
    // does often enough for that and seldom enough to keep a port I/O cheap.
    const uint64_t samples = hostSamples(), polls = hostStats().pollPasses;
    const uint64_t idles = hostStats().idles;
    const bool timeRead = samples != g.samplesSeen;
    // A character time has gone by when host time moved on or the program
    // gave its time slice away (it may sleep next, and a delayed transmit
    // interrupt must not sleep with it).
    const bool charTime = timeRead || idles != g.idlesSeen;
    // A line's modem lines and input change by host I/O (a poll pass or the
    // lines' own pump), by what its chip does to it, or by a test driving an
    // in-memory line; the last is seen at the next reading of the time,
    // which on the manual clock of tests is every delivery point.
    const bool lineNews = charTime || polls != g.pollsSeen;
    g.samplesSeen = samples;
    g.pollsSeen = polls;
    g.idlesSeen = idles;
    if (timeRead) {
        g.nowUs = hostSampleMicros();
        if (uint32_t h = hangupCount(); h != g.hangups) {
            g.hangups = h;
            onHangupSignal();
        }
        for (SerialPort& p : g.ports)
            if (p.line) p.line->pump(g.nowUs);
    }
    // Characters arrive only while the CPU runs with interrupts on. On the
    // wire they come one character time apart, far slower than a handler
    // empties the FIFO; a host line has them all at once, and refilling the
    // FIFO under a handler's "while data ready" loop would let one interrupt
    // swallow the whole line. So a handler drains one FIFO's worth and
    // returns, and the next batch comes when the program runs again.
    // A chip with nothing pending and no news from its line has nothing a
    // pump could change: the common case at a driver's port accesses.
    if (!lineNews && g.pendingPorts == 0) return;
    const LineInput input = interruptsEnabled() ? LineInput::TAKE : LineInput::HOLD;
    const unsigned looked = lineNews ? ALL_PORTS : g.pendingPorts;
    g.pendingPorts &= ~looked;
    for (unsigned m = looked; m != 0; m &= m - 1) {
        SerialPort& p = g.ports[std::countr_zero(m)];
        const unsigned bit = 1u << p.index;
        if (!p.uart) continue;
        if (charTime) p.uart->characterTimePassed();
        // A chip with nothing on its connector only changes on register
        // access, unless loopback left characters in its receiver.
        if (p.nullLine && !p.fossilOwns && p.uart->rxLevel() == 0) continue;
        p.uart->pump(input);
        // Bytes the line holds while interrupts are off wait for the next
        // reading of host time (or an idle), which looks at every port: were
        // they pending work, every port access of a handler or a guarded
        // section would run all the pumps while a reply sits on the line.
        if (p.uart->hasPendingWork(input)) g.pendingPorts |= bit;
    }
    if (g.pendingPorts != 0) requestPump();
}

void wireUart(int i) {
    SerialPort& p = g.ports[i];
    p.uart->attach(p.fossilOwns ? nullptr : p.line.get());
    lookAtAllPorts();
}

void programAtBoot(Uart& u, const LineSetting& line) {
    u.write(UartReg::LCR, Lcr::DLAB);
    u.write(UartReg::DLL, uint8_t(BOOT_DIVISOR));
    u.write(UartReg::DLM, uint8_t(BOOT_DIVISOR >> 8));
    u.write(UartReg::LCR, BOOT_LCR);
    // A board hands its door a port with the modem lines up: DTR and RTS
    // raised, OUT2 gating the IRQ. A door that puts back the state it found
    // therefore leaves the caller on the line. A port with nothing behind it
    // is left as the power-on reset leaves it.
    if (line.kind != "null") u.write(UartReg::MCR, Mcr::DTR | Mcr::RTS | Mcr::OUT2);
    u.read(UartReg::MSR);  // plugging the line in is not news to the program
}

void publishBdaBases() {
    for (int i = 0; i < 4; ++i) {
        uint16_t base = g.ports[i].uart ? COM_RESOURCES[i].base : 0;
        poke16(bda::SEG, uint16_t(bda::COM_BASES + 2 * i), base);
    }
}

// Waits in pc::idle() (the one place that blocks) until `ready` says so.
template <typename Ready>
void waitOnLine(LineBackend* line, Ready ready) {
    addPollSource(line);
    while (!ready() && !breakPending()) {
        idle();
        line->service();
    }
    removePollSource(line);
}

}  // namespace

// ---- access ---------------------------------------------------------------------

Uart* uartOf(int comIndex) { return validIndex(comIndex) ? g.ports[comIndex].uart.get() : nullptr; }

LineBackend* lineOf(int comIndex) { return validIndex(comIndex) ? g.ports[comIndex].line.get() : nullptr; }

LineBackend* attachLine(int comIndex, std::unique_ptr<LineBackend> line) {
    if (!validIndex(comIndex) || !line) return lineOf(comIndex);
    SerialPort& p = g.ports[comIndex];
    if (p.line) removePollSource(p.line.get());
    if (p.uart) p.uart->attach(nullptr);
    p.line = std::move(line);
    p.nullLine = dynamic_cast<NullLine*>(p.line.get()) != nullptr;
    addPollSource(p.line.get());
    if (p.uart) wireUart(comIndex);
    return p.line.get();
}

void wireCom(int comIndex, uint16_t base, uint8_t irq) {
    if (!validIndex(comIndex) || irq > 15) return;
    SerialPort& p = g.ports[comIndex];
    if (p.mapped) unmapIo(p.base, UartReg::COUNT);
    uint8_t oldIrq = p.irq;
    p.base = base;
    p.irq = irq;
    if (oldIrq != irq) updateIrqLine(oldIrq);
    if (!p.uart) return;
    mapIo(base, UartReg::COUNT, &p.io);
    p.mapped = true;
    updateIrqLine(irq);
}

void setFossilOwnsLine(int comIndex, bool owns) {
    if (!validIndex(comIndex)) return;
    SerialPort& p = g.ports[comIndex];
    p.fossilOwns = owns;
    if (!p.uart) return;
    if (!owns && p.line) {
        // A FOSSIL drives DTR and RTS through the chip's MCR; hand the UART
        // back with the modem lines the FOSSIL left, so taking the line back
        // is no hang-up.
        p.uart->attach(nullptr);
        uint8_t mcr = uint8_t(p.uart->peekMcr() & ~(Mcr::DTR | Mcr::RTS));
        if (p.line->dtr()) mcr |= Mcr::DTR;
        if (p.line->rts()) mcr |= Mcr::RTS;
        p.uart->write(UartReg::MCR, mcr);
    }
    wireUart(comIndex);
}

void serviceLines() {
    for (SerialPort& p : g.ports)
        if (p.line) p.line->service();
    const LineInput input = interruptsEnabled() ? LineInput::TAKE : LineInput::HOLD;
    for (SerialPort& p : g.ports)
        if (p.uart) p.uart->pump(input);
}

void onHangupSignal() {
    for (SerialPort& p : g.ports)
        if (p.line) p.line->hangupSignal();
}

std::unique_ptr<LineBackend> openConfiguredLine(const LineSetting& setting, int comIndex) {
    std::string error;
    std::unique_ptr<LineBackend> line = makeLine(setting, comIndex, error);
    if (!line) {
        // The door then finds no carrier and ends the way a dead line makes
        // it end; this line says why.
        std::fprintf(stderr, "%s\n", error.c_str());
        return std::make_unique<NullLine>();
    }
    if (auto* listen = dynamic_cast<TcpListenLine*>(line.get())) {
        // A modem answers before the board starts the door: wait for the
        // first caller here, so the door's carrier check finds one.
        std::fprintf(stderr, "COM%d: waiting for a caller on port %u\n", comIndex + 1, unsigned(listen->port()));
        waitOnLine(listen, [&] { return listen->carrier(); });
    } else if (auto* pty = dynamic_cast<FdLine*>(line.get()); pty && pty->kind() == FdLine::Kind::PTY) {
        // The terminal program opens the slave after reading its name: a
        // pty's carrier is "somebody has the slave open", waited for here as
        // a listening line waits for its caller.
        std::fprintf(stderr, "COM%d: waiting for a terminal on %s\n", comIndex + 1, pty->ptyName().c_str());
        waitOnLine(pty, [&] { return pty->carrier(); });
    } else if (auto* fd = dynamic_cast<FdLine*>(line.get()); fd && fd->kind() == FdLine::Kind::TCP) {
        int64_t deadline = hostMicros() + int64_t(CONNECT_WAIT_MS) * 1000;
        waitOnLine(fd, [&] { return !fd->connecting() || hostMicros() >= deadline; });
        if (!fd->carrier()) std::fprintf(stderr, "COM%d: %s: no connection\n", comIndex + 1, setting.arg.c_str());
    }
    return line;
}

// ---- boot -------------------------------------------------------------------------

void bootSerial(const Config& cfg) {
    shutdownSerial();
    for (int i = 0; i < COM_PORTS; ++i) {
        SerialPort& p = g.ports[i];
        p.io.port = &p;
        p.index = uint8_t(i);
        p.base = COM_RESOURCES[i].base;
        p.irq = COM_RESOURCES[i].irq;
        p.line = openConfiguredLine(cfg.com[i], i);
        p.nullLine = dynamic_cast<NullLine*>(p.line.get()) != nullptr;
        addPollSource(p.line.get());
        if (cfg.uart[i] == UartChip::NONE) continue;
        p.uart = std::make_unique<Uart>(cfg.uart[i]);
        p.uart->setIrqSink([i](bool level) { driveIrq(i, level); });
        wireUart(i);
        programAtBoot(*p.uart, cfg.com[i]);
        mapIo(p.base, UartReg::COUNT, &p.io);
        p.mapped = true;
    }
    publishBdaBases();
    g.hangups = hangupCount();
    g.pumpId = addPump(pumpSerial, PumpMode::ON_NEWS);
    g.booted = true;
}

void shutdownSerial() {
    if (g.pumpId >= 0) removePump(g.pumpId);
    for (int i = 0; i < COM_PORTS; ++i) {
        SerialPort& p = g.ports[i];
        if (p.mapped) unmapIo(p.base, UartReg::COUNT);
        if (p.line) {
            p.line->finalFlush();
            removePollSource(p.line.get());
        }
        if (g.drivingPorts & (1u << i)) setIrqLine(p.irq, false);
    }
    g = SerialState{};
}

}  // namespace pc
