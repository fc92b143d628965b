// Register-level model of the PC's serial chips: 8250B, 16450, 16550 and
// 16550A. Register and bit names follow the National Semiconductor
// datasheets. The model knows registers and FIFOs only; its far side is a
// LineBackend, and its interrupt output is an abstract line that serial.cpp
// wires to pc::setIrqLine (the model never touches the PIC).
//
// Timing: the stand-in PC runs lines at host speed, so a byte written to THR
// moves on to the line as soon as the line takes it. When the line refuses
// (a caller who does not read), the shift register stays busy and THRE/TEMT
// stay low: that is the back-pressure a slow modem gives.
//
// The one character time the model keeps is the 16550A's: in FIFO mode the
// THRE interrupt of a transmitter that never held two bytes at once since
// THRE was last raised comes one character time late (the datasheet's delay,
// so a driver that starts the transmitter with one byte gets its interrupt
// when more have queued). A host line holds no byte long, so "held two at
// once" is "two were written since the interrupt was last raised", and a
// character time is what the serial pump says passed: a reading of host time
// or the program giving its time slice away (characterTimePassed).
#pragma once
#include <cstdint>
#include <functional>

#include "pc/config.h"
#include "pc/ring.h"
#include "pc/uart_regs.h"

namespace pc {

class LineBackend;

// Whether a pump takes bytes from the line into the receiver: only with
// interrupts on, so that a handler drains one FIFO's worth at a time.
enum class LineInput : uint8_t { HOLD, TAKE };


class Uart {
public:
    explicit Uart(UartChip chip);
    Uart(const Uart&) = delete;
    Uart& operator=(const Uart&) = delete;

    // Power-on state (MCR 0: DTR, RTS and OUT2 off; FIFOs off; divisor 0).
    void reset();
    UartChip chip() const { return chip_; }

    // Register access by offset 0..7 from the base port.
    uint8_t read(uint8_t offset);
    void write(uint8_t offset, uint8_t value);
    // A string write (REP OUTSB) of `n` bytes to one register: the result of
    // n writes in a row, room, loss and THRE as byte by byte. To THR, bytes
    // the line takes at once go to it as one run instead of one by one.
    void writeBlock(uint8_t offset, const uint8_t* data, size_t n);

    // The far side; nullptr means nothing is wired to the connector. The
    // line is not owned. Attaching passes the current DTR/RTS and settings.
    void attach(LineBackend* line);
    LineBackend* line() const { return line_; }

    // The interrupt output after the OUT2 gate. Called on every change.
    void setIrqSink(std::function<void(bool level)> sink);
    bool irqLevel() const { return irqOut_; }

    // A delivery point: move transmitted bytes to the line, take received
    // bytes as the FIFO has room (with LineInput::TAKE), sample the modem lines,
    // run the character timeout, recompute the interrupt.
    void pump(LineInput input = LineInput::TAKE);
    // One character time went by: a THRE interrupt the FIFO delayed is raised.
    void characterTimePassed();
    // True while a pump could change something by itself: bytes waiting to
    // go out (the line refused them), bytes in the receiver (the character
    // timeout runs on pumps), or, when the pump may take input, bytes the
    // line holds for the receiver. A chip with none of these changes only by
    // register access or when its line changes, so its pump may wait for
    // news from the line.
    bool hasPendingWork(LineInput input = LineInput::TAKE) const;
    // The part of it a register access can change: bytes in the transmitter
    // or the receiver.
    bool holdsBytes() const { return s_.tsrFull || !s_.tx.empty() || !s_.rx.empty(); }

    // A character arriving on the wire with its error bits (Lsr::PE, FE, BI).
    // Overruns (sets OE) when the receiver has no room: used by loopback and
    // by tests; bytes from the line are only taken as they fit.
    void receiveFromWire(uint8_t byte, uint8_t errors = 0);

    // Views for tests and tools (no side effects, unlike register reads).
    uint8_t peekIer() const { return s_.ier; }
    uint8_t peekMcr() const { return s_.mcr; }
    uint8_t peekLcr() const { return s_.lcr; }
    uint16_t divisor() const { return s_.divisor; }
    size_t rxLevel() const { return s_.rx.size(); }
    size_t txLevel() const { return s_.tx.size() + (s_.tsrFull ? 1 : 0); }
    bool fifoEnabled() const { return s_.fifoEnabled; }
    // The interrupt IIR reports, as the chip worked it out at its last
    // change, and worked out anew from the registers: between two calls the
    // two never differ (tests hold the chip to it).
    uint8_t interruptCause() const { return cause_; }
    uint8_t interruptCauseFromRegisters() const { return currentInterrupt(); }

private:
    struct State {
        uint8_t ier = 0, lcr = 0, mcr = 0, scr = 0;
        uint8_t fcrTrigger = 0;
        uint16_t divisor = 0;
        bool fifoEnabled = false;
        // Receiver: FIFO entries are the byte and its error bits << 8.
        Ring<uint16_t, UART_FIFO_DEPTH> rx;
        size_t rxErrorsInFifo = 0;
        uint8_t lineErrors = 0;  // LSR bits 1-4, cleared by reading LSR
        uint8_t lastRbr = 0;
        bool rxActivity = false;   // push or pop since the last pump
        bool timeoutPending = false;
        // Transmitter: THR (or the TX FIFO) and the shift register.
        Ring<uint8_t, UART_FIFO_DEPTH> tx;
        uint8_t tsr = 0;
        bool tsrFull = false;
        bool thrPending = false;  // THRE interrupt armed
        bool thrDelayed = false;  // THRE interrupt due after a character time
        uint8_t thrWrites = 0;    // THR writes since the interrupt was last raised (up to 2)
        // Modem status: the lines last sampled and the delta bits.
        uint8_t msrLines = 0;
        uint8_t msrDeltas = 0;
    };

    size_t rxCapacity() const;
    size_t triggerLevel() const;
    bool hasScratch() const { return chip_ != UartChip::U8250B; }
    bool hasFcr() const { return chip_ == UartChip::U16550 || chip_ == UartChip::U16550A; }
    bool loopback() const { return s_.mcr & Mcr::LOOP; }
    bool fifoMode() const { return chip_ == UartChip::U16550A && s_.fifoEnabled; }

    uint8_t readRbr();
    uint8_t readIer();
    uint8_t readIir();
    uint8_t readLcr() { return s_.lcr; }
    uint8_t readMcr() { return s_.mcr; }
    uint8_t readLsr();
    uint8_t readMsr();
    uint8_t readScr();
    void writeThr(uint8_t v);
    void writeThrBlock(const uint8_t* data, size_t n);
    bool runsToLine() const;
    bool transmitterIdle() const { return !s_.tsrFull && s_.tx.empty(); }
    void passedThrough(size_t k);
    void queueBehindRefusal(const uint8_t* data, size_t n);
    bool sendRun();
    void thrBecameEmpty();
    void updateIrqAfterAlternation();
    void writeIer(uint8_t v);
    void writeFcr(uint8_t v);
    void writeLcr(uint8_t v);
    void writeMcr(uint8_t v);

    uint8_t lsrValue();
    void pushRx(uint8_t byte, uint8_t errors);
    void popRx();
    void noteHeadErrors();
    void progressTx();
    void raiseThre();
    bool deliver(uint8_t byte);
    void pullFromLine();
    void sampleModemLines();
    void checkCharTimeout();
    void pushLineSettings();
    void pushModemControl();
    uint8_t currentInterrupt() const;
    uint8_t causeBelowThre() const;
    void updateIrq();
    void setCause(uint8_t cause);

    UartChip chip_;
    State s_;
    LineBackend* line_ = nullptr;
    std::function<void(bool)> sink_;
    // currentInterrupt() as of the last state change: every public call that
    // changes the chip ends in updateIrq, which works it out again.
    uint8_t cause_ = Iir::NO_INTERRUPT;
    bool irqOut_ = false;
};

}  // namespace pc
