#include "pc/uart.h"

#include <algorithm>

#include "pc/line.h"

namespace pc {

namespace {

constexpr uint8_t TRIGGER_LEVELS[4] = {1, 4, 8, 14};
constexpr uint8_t SCRATCH_ABSENT = 0xFF;  // an undriven bus reads all ones

uint8_t wordMask(uint8_t lcr) { return uint8_t((1u << (5 + (lcr & Lcr::WORD_MASK))) - 1); }

}  // namespace

Uart::Uart(UartChip chip) : chip_(chip) { reset(); }

void Uart::reset() {
    s_ = State{};
    // The modem lines present at power-on are not a change.
    sampleModemLines();
    s_.msrDeltas = 0;
    pushModemControl();
    updateIrq();
}

void Uart::attach(LineBackend* line) {
    line_ = line;
    pushModemControl();
    pushLineSettings();
    sampleModemLines();
    updateIrq();
}

void Uart::setIrqSink(std::function<void(bool)> sink) {
    sink_ = std::move(sink);
    if (sink_) sink_(irqOut_);
}

// ---- register access -------------------------------------------------------

// The chip's address decoder: one reader per register, each doing only its
// own register's work. A read recomputes the interrupt only where it changes
// the chip; the cause a handler reads IIR for is the one worked out at the
// last change.
uint8_t Uart::read(uint8_t offset) {
    using Reader = uint8_t (Uart::*)();
    static constexpr Reader READERS[UartReg::COUNT] = {&Uart::readRbr, &Uart::readIer, &Uart::readIir,
                                                       &Uart::readLcr, &Uart::readMcr, &Uart::readLsr,
                                                       &Uart::readMsr, &Uart::readScr};
    return (this->*READERS[offset & 7])();
}

void Uart::write(uint8_t offset, uint8_t value) {
    const bool dlab = s_.lcr & Lcr::DLAB;
    switch (offset & 7) {
        case UartReg::THR:
            if (dlab) {
                s_.divisor = uint16_t((s_.divisor & 0xFF00) | value);
                return;
            }
            writeThr(value);
            break;
        case UartReg::IER:
            if (dlab) {
                s_.divisor = uint16_t((s_.divisor & 0x00FF) | (value << 8));
                return;
            }
            writeIer(value);
            break;
        case UartReg::FCR: writeFcr(value); break;
        case UartReg::LCR: writeLcr(value); break;
        case UartReg::MCR: writeMcr(value); break;
        case UartReg::SCR:
            if (hasScratch()) s_.scr = value;
            return;
        default: return;  // LSR and MSR are read-only (a factory test register on some parts)
    }
    updateIrq();
}

void Uart::writeBlock(uint8_t offset, const uint8_t* data, size_t n) {
    if (n == 0) return;
    if ((offset & 7) != UartReg::THR || (s_.lcr & Lcr::DLAB)) {
        for (size_t i = 0; i < n; ++i) write(offset, data[i]);
        return;
    }
    writeThrBlock(data, n);
}

uint8_t Uart::readRbr() {
    if (s_.lcr & Lcr::DLAB) return uint8_t(s_.divisor);
    if (s_.rx.empty()) return s_.lastRbr;  // the register keeps its last byte
    s_.lastRbr = uint8_t(s_.rx.peek());
    popRx();
    s_.timeoutPending = false;
    updateIrq();
    return s_.lastRbr;
}

uint8_t Uart::readIer() { return s_.lcr & Lcr::DLAB ? uint8_t(s_.divisor >> 8) : s_.ier; }

uint8_t Uart::readScr() { return hasScratch() ? s_.scr : SCRATCH_ABSENT; }

uint8_t Uart::readIir() {
    const uint8_t id = cause_;
    // Reading IIR acknowledges a THRE interrupt, but only when it is the
    // one being reported (a higher one hides it and keeps it pending).
    if (id == Iir::THRE) {
        s_.thrPending = false;
        setCause(causeBelowThre());  // THRE was the highest one pending
    }
    uint8_t fifoBits = 0;
    if (s_.fifoEnabled) fifoBits = chip_ == UartChip::U16550A ? Iir::FIFO_ENABLED : Iir::FIFO_UNUSABLE;
    return uint8_t(id | fifoBits);
}

uint8_t Uart::readLsr() {
    // A wait for THRE/TEMT must see the transmitter move even where no
    // delivery point pumps the model.
    const bool transmitting = !transmitterIdle();
    if (transmitting) progressTx();
    const uint8_t v = lsrValue();
    if (!transmitting && s_.lineErrors == 0) return v;  // nothing changed
    s_.lineErrors = 0;
    updateIrq();
    return v;
}

uint8_t Uart::readMsr() {
    sampleModemLines();
    const uint8_t v = uint8_t(s_.msrLines | s_.msrDeltas);
    if (s_.msrDeltas != 0) {
        s_.msrDeltas = 0;
        updateIrq();
    }
    return v;
}

uint8_t Uart::lsrValue() {
    uint8_t v = s_.lineErrors;
    if (!s_.rx.empty()) v |= Lsr::DR;
    if (s_.tx.empty()) {
        v |= Lsr::THRE;
        bool lineIdle = loopback() || !line_ || line_->sendDrained();
        if (!s_.tsrFull && lineIdle) v |= Lsr::TEMT;
    }
    if (fifoMode() && s_.rxErrorsInFifo > 0) v |= Lsr::FIFO_ERROR;
    return v;
}

void Uart::writeThr(uint8_t v) {
    size_t capacity = fifoMode() ? UART_FIFO_DEPTH : 1;
    // Writing a full THR/FIFO loses the byte, as on the chip.
    if (s_.tx.size() < capacity) s_.tx.push(v);
    s_.thrPending = false;
    s_.thrDelayed = false;
    if (s_.thrWrites < 2) ++s_.thrWrites;
    progressTx();
}

void Uart::writeIer(uint8_t v) {
    uint8_t changed = (s_.ier ^ v) & Ier::MASK;
    s_.ier = v & Ier::MASK;
    // Turning the THRE interrupt on while THR is empty raises it at once,
    // even if an IIR read had acknowledged it before. Like Bochs and QEMU we
    // resample on the rising edge of the enable bit; drivers that toggle IER
    // to 0 and back (to re-arm an edge-triggered PIC) rely on it.
    if (changed & Ier::THRE) s_.thrPending = (s_.ier & Ier::THRE) && s_.tx.empty();
    if (s_.thrPending) s_.thrDelayed = false;
}

void Uart::writeFcr(uint8_t v) {
    if (!hasFcr()) return;
    bool enable = v & Fcr::ENABLE;
    // Switching the FIFOs on or off empties both of them; the clear and
    // trigger bits only take effect with the enable bit set.
    bool toggled = enable != s_.fifoEnabled;
    s_.fifoEnabled = enable;
    if (toggled || (enable && (v & Fcr::CLEAR_RX))) {
        s_.rx.clear();
        s_.rxErrorsInFifo = 0;
        s_.timeoutPending = false;
    }
    if (toggled || (enable && (v & Fcr::CLEAR_TX))) {
        s_.tx.clear();
        raiseThre();  // the first interrupt after a FIFO change is not delayed
    }
    if (enable) s_.fcrTrigger = v & Fcr::TRIGGER_MASK;
}

void Uart::writeLcr(uint8_t v) {
    uint8_t old = s_.lcr;
    s_.lcr = v;
    if (((old ^ v) & Lcr::BREAK) && line_ && !loopback()) line_->setBreak(v & Lcr::BREAK);
    // The divisor is written with DLAB set; apply speed and framing when the
    // program closes the latch (or changes framing with it closed).
    if (!(v & Lcr::DLAB)) pushLineSettings();
}

void Uart::writeMcr(uint8_t v) {
    s_.mcr = v & Mcr::MASK;
    pushModemControl();
    sampleModemLines();
}

// ---- receiver ---------------------------------------------------------------

size_t Uart::rxCapacity() const {
    return fifoMode() ? UART_FIFO_DEPTH : 1;
}

size_t Uart::triggerLevel() const { return TRIGGER_LEVELS[s_.fcrTrigger >> 6]; }

void Uart::receiveFromWire(uint8_t byte, uint8_t errors) {
    pushRx(byte, errors & (Lsr::PE | Lsr::FE | Lsr::BI));
    updateIrq();
}

void Uart::pushRx(uint8_t byte, uint8_t errors) {
    byte &= wordMask(s_.lcr);
    s_.rxActivity = true;
    s_.timeoutPending = false;
    if (s_.rx.size() >= rxCapacity()) {
        s_.lineErrors |= Lsr::OE;
        // Without a FIFO the new character overwrites RBR; with one, the
        // character in the shift register is lost and the FIFO is kept.
        if (rxCapacity() > 1) return;
        popRx();
    }
    s_.rx.push(uint16_t(byte | (errors << 8)));
    if (errors) ++s_.rxErrorsInFifo;
    if (s_.rx.size() == 1) noteHeadErrors();
}

void Uart::popRx() {
    uint16_t v = s_.rx.pop();
    if (v >> 8) --s_.rxErrorsInFifo;
    s_.rxActivity = true;
    if (!s_.rx.empty()) noteHeadErrors();
}

// PE, FE and BI belong to the character at the top of the FIFO (in RBR) and
// show in LSR when that character gets there.
void Uart::noteHeadErrors() { s_.lineErrors |= uint8_t(s_.rx.peek() >> 8); }

void Uart::pullFromLine() {
    if (loopback() || !line_) return;  // loopback disconnects the serial input
    if (line_->holdsForRts()) return;
    size_t room = rxCapacity() - s_.rx.size();
    if (room == 0 || line_->receivable() == 0) return;
    uint8_t buf[UART_FIFO_DEPTH];
    size_t n = line_->receive(buf, room);
    for (size_t i = 0; i < n; ++i) pushRx(buf[i], 0);
}

void Uart::checkCharTimeout() {
    // The 16550A reports a timeout when characters sit below the trigger
    // level with no activity for four character times. Host-speed lines have
    // no character time; a whole pump interval without a push or pop stands
    // for it, so a single keystroke still reaches a driver using trigger 14.
    bool quiet = !s_.rxActivity;
    s_.rxActivity = false;
    if (quiet && fifoMode() && !s_.rx.empty()) s_.timeoutPending = true;
}

// ---- transmitter ------------------------------------------------------------

void Uart::progressTx() {
    for (;;) {
        if (!s_.tsrFull) {
            if (s_.tx.empty()) return;
            if (runsToLine()) {
                if (!sendRun()) return;
                continue;
            }
            s_.tsr = s_.tx.pop();
            s_.tsrFull = true;
            if (s_.tx.empty()) thrBecameEmpty();
        }
        if (!deliver(s_.tsr)) return;  // the line is full: shift register stays busy
        s_.tsrFull = false;
    }
}

void Uart::thrBecameEmpty() {
    if (fifoMode() && s_.thrWrites < 2) s_.thrDelayed = true;
    else raiseThre();
}

// Bytes go to the line as they are, so they may go as a run: 8-bit words, a
// line on the connector, no loopback, no break. A line refuses nothing more
// once it has refused (until host I/O, which no register access does), so a
// run the line cut short ends where byte-by-byte sending would have stopped.
bool Uart::runsToLine() const {
    return line_ && !loopback() && !(s_.lcr & Lcr::BREAK) && wordMask(s_.lcr) == 0xFF;
}

// The FIFO's oldest contiguous run goes to the line in one send, as the
// shift register takes byte after byte while the line keeps taking them.
// False when the line refused: the next byte then waits in the shift
// register.
bool Uart::sendRun() {
    auto [data, len] = s_.tx.readable();
    const size_t k = line_->send(data, len);
    s_.tx.consume(k);
    if (k < len) {
        s_.tsr = s_.tx.pop();
        s_.tsrFull = true;
    }
    if (s_.tx.empty()) thrBecameEmpty();
    return k == len;
}

// ---- string writes to THR ---------------------------------------------------

void Uart::writeThrBlock(const uint8_t* data, size_t n) {
    while (n > 0) {
        if (runsToLine() && transmitterIdle()) {
            const size_t k = line_->send(data, n);
            passedThrough(k);
            data += k;
            n -= k;
            if (n == 0) return;
        }
        // The line refused (or the bytes cannot go as a run): this byte the
        // ordinary way, and behind a refusal the rest only queue.
        writeThr(*data++);
        --n;
        updateIrq();
        if (n > 0 && s_.tsrFull && runsToLine()) {
            queueBehindRefusal(data, n);
            return;
        }
    }
}

// `k` bytes written to an idle transmitter, each taken by the line at once:
// per byte THR filled and emptied again, so each write raised THRE, or on the
// 16550A with its FIFO on delayed it when it was the first write since THRE
// was raised; the two alternate.
void Uart::passedThrough(size_t k) {
    if (k == 0) return;
    s_.thrPending = false;
    s_.thrDelayed = false;
    s_.thrWrites = uint8_t(std::min(s_.thrWrites + 1, 2));
    thrBecameEmpty();
    if (!fifoMode() || k == 1) {
        updateIrq();
        return;
    }
    const bool firstDelayed = s_.thrDelayed;
    if (firstDelayed == (k % 2 == 1)) {
        s_.thrPending = false;
        s_.thrDelayed = true;
        s_.thrWrites = 1;
    } else {
        raiseThre();
    }
    updateIrqAfterAlternation();
}

// The interrupt line as byte-by-byte writes left it: the write before the
// last had the opposite THRE state, so a THRE raised by the last write rises
// from the level without it (a request the controller latches anew). A line
// that was low gets the same edges from the last write alone.
void Uart::updateIrqAfterAlternation() {
    if (s_.thrPending && irqOut_) {
        s_.thrPending = false;
        updateIrq();
        s_.thrPending = true;
    }
    updateIrq();
}

// Behind a byte the line refused, the shift register stays busy: written
// bytes fill the FIFO (THR), the rest is lost, and THRE stays low.
void Uart::queueBehindRefusal(const uint8_t* data, size_t n) {
    const size_t capacity = fifoMode() ? UART_FIFO_DEPTH : 1;
    const size_t room = capacity > s_.tx.size() ? capacity - s_.tx.size() : 0;
    s_.tx.pushSome(data, std::min(n, room));
    s_.thrPending = false;
    s_.thrDelayed = false;
    s_.thrWrites = uint8_t(std::min<size_t>(s_.thrWrites + n, 2));
    progressTx();
    updateIrq();
}

void Uart::raiseThre() {
    s_.thrPending = true;
    s_.thrDelayed = false;
    s_.thrWrites = 0;
}

void Uart::characterTimePassed() {
    if (!s_.thrDelayed) return;
    raiseThre();
    updateIrq();
}

bool Uart::deliver(uint8_t byte) {
    byte &= wordMask(s_.lcr);
    if (s_.lcr & Lcr::BREAK) return true;  // the line is held spacing; the character is lost
    if (loopback()) {
        pushRx(byte, 0);
        return true;
    }
    if (!line_) return true;  // nothing on the connector
    return line_->send(&byte, 1) == 1;
}

// ---- modem lines ------------------------------------------------------------

void Uart::pushModemControl() {
    // In loopback the modem outputs are disconnected from the connector. We
    // leave the line as it was instead of forcing DTR low: a modem ignores a
    // DTR blip that short, and a probe must not hang up the caller.
    if (!line_ || loopback()) return;
    line_->setModemControl(s_.mcr & Mcr::DTR, s_.mcr & Mcr::RTS);
    line_->setBinary(s_.mcr & Mcr::OUT1);
}

void Uart::pushLineSettings() {
    if (!line_ || loopback()) return;
    line_->setLineSettings(s_.divisor, uint8_t(s_.lcr & ~Lcr::DLAB));
}

void Uart::sampleModemLines() {
    uint8_t now = 0;
    if (loopback()) {
        // Loopback wires RTS->CTS, DTR->DSR, OUT1->RI, OUT2->DCD.
        if (s_.mcr & Mcr::RTS) now |= Msr::CTS;
        if (s_.mcr & Mcr::DTR) now |= Msr::DSR;
        if (s_.mcr & Mcr::OUT1) now |= Msr::RI;
        if (s_.mcr & Mcr::OUT2) now |= Msr::DCD;
    } else if (line_) {
        ModemLines l = line_->modemLines();
        if (l.cts) now |= Msr::CTS;
        if (l.dsr) now |= Msr::DSR;
        if (l.ri) now |= Msr::RI;
        if (l.dcd) now |= Msr::DCD;
    }
    const uint8_t changed = now ^ s_.msrLines;
    if (changed == 0) return;
    if (changed & Msr::CTS) s_.msrDeltas |= Msr::DCTS;
    if (changed & Msr::DSR) s_.msrDeltas |= Msr::DDSR;
    if (changed & Msr::DCD) s_.msrDeltas |= Msr::DDCD;
    if ((s_.msrLines & Msr::RI) && !(now & Msr::RI)) s_.msrDeltas |= Msr::TERI;  // trailing edge only
    s_.msrLines = now;
}

// ---- delivery point and interrupt --------------------------------------------

void Uart::pump(LineInput input) {
    progressTx();
    if (input == LineInput::TAKE) pullFromLine();
    sampleModemLines();
    checkCharTimeout();
    updateIrq();
}

bool Uart::hasPendingWork(LineInput input) const {
    if (holdsBytes()) return true;
    return input == LineInput::TAKE && line_ && !loopback() && !line_->holdsForRts() && line_->receivable() > 0;
}

uint8_t Uart::currentInterrupt() const {
    if ((s_.ier & Ier::RLS) && (s_.lineErrors & Lsr::ERRORS)) return Iir::RLS;
    // An empty receiver reports neither (no trigger level is below 1).
    if ((s_.ier & Ier::RDA) && !s_.rx.empty()) {
        if (!fifoMode() || s_.rx.size() >= triggerLevel()) return Iir::RDA;
        if (s_.timeoutPending) return Iir::CHAR_TIMEOUT;
    }
    if ((s_.ier & Ier::THRE) && s_.thrPending) return Iir::THRE;
    return causeBelowThre();
}

uint8_t Uart::causeBelowThre() const {
    return (s_.ier & Ier::MS) && s_.msrDeltas ? Iir::MODEM_STATUS : Iir::NO_INTERRUPT;
}

void Uart::updateIrq() { setCause(currentInterrupt()); }

void Uart::setCause(uint8_t cause) {
    cause_ = cause;
    // OUT2 drives the tri-state buffer between the chip and the bus: with it
    // low the IRQ line is never raised, whatever is pending.
    const bool level = (s_.mcr & Mcr::OUT2) && cause != Iir::NO_INTERRUPT;
    if (level == irqOut_) return;
    irqOut_ = level;
    if (sink_) sink_(level);
}

}  // namespace pc
