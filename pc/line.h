// The far side of a serial port: what a UART (or the resident FOSSIL) is
// wired to. A line backend moves bytes between the board-side hardware model
// and the host (a socket, a pipe, a pty, a real tty, or nothing), and reports
// the modem lines the hardware shows in its MSR.
//
// The hardware model never blocks on a backend: `send` takes what fits and
// says how much, `receive` hands over what has arrived. Host I/O happens in
// `pump` (called at delivery points) and through the PollSource interface
// (called around pc::idle()'s poll), so an idle door sleeps in poll() until
// a caller types or the line has room again.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pc/config.h"
#include "pc/host.h"
#include "pc/ring.h"

namespace pc {

// The modem's outputs as the UART's MSR sees them.
struct ModemLines {
    bool dcd = false;  // carrier: a caller is connected
    bool cts = false;
    bool dsr = false;
    bool ri = false;
    friend bool operator==(const ModemLines&, const ModemLines&) = default;
};

class LineBackend : public PollSource {
public:
    ~LineBackend() override = default;

    // Board -> far side. Takes as many bytes as the line can hold now and
    // returns that count; fewer than n is back-pressure (the UART then keeps
    // its shift register busy). A line without carrier takes and drops bytes,
    // as a modem without a connection would.
    virtual size_t send(const uint8_t* src, size_t n) = 0;
    // True when nothing sent is still held on this side of the wire in a way
    // that makes the transmitter look busy. Socket-like lines run at full
    // speed and report true; a real tty reports whether its kernel queue has
    // drained, which is what the baud rate paces.
    virtual bool sendDrained() { return true; }

    // Far side -> board: hands over up to `max` received bytes.
    virtual size_t receive(uint8_t* dst, size_t max) = 0;
    // Bytes that `receive` could hand over right now.
    virtual size_t receivable() const = 0;

    virtual ModemLines modemLines() const = 0;
    bool carrier() const { return modemLines().dcd; }

    // The board's outputs. Changes reach the backend's hooks; the last values
    // can be read back (tests, tools).
    void setModemControl(bool dtr, bool rts);
    void setLineSettings(uint16_t divisor, uint8_t lcr);
    void setBreak(bool on);
    // The line device's binary switch, wired to the UART's spare output
    // OUT1: while it is on, the device passes bytes as they are (no
    // character set translation), for file transfers.
    void setBinary(bool on);
    bool binary() const { return binary_; }
    // The character set toward the caller (set once, when the line is made).
    virtual void setCharset(Charset c) { (void)c; }
    bool dtr() const { return dtr_; }
    bool rts() const { return rts_; }
    // The modem on the far side obeys RTS/CTS flow control: while RTS is low
    // it keeps what the caller sends. A program that never raised RTS is
    // taken to run without flow control, so its input is not held.
    bool holdsForRts() const { return rtsRaised_ && !rts_; }
    uint16_t divisor() const { return divisor_; }
    uint8_t lcr() const { return lcr_; }
    bool breakOn() const { return break_; }

    // Host work at a delivery point; `nowUs` is the host's monotonic clock.
    // Must be cheap when there is nothing to do.
    virtual void pump(int64_t nowUs) { (void)nowUs; }
    // Do all possible host I/O now (tests, and before a hang-up).
    virtual void service() {}
    // At power-off: try (bounded) to get queued bytes onto the wire.
    virtual void finalFlush() {}
    // SIGHUP: lines fed by the controlling terminal or an inherited fd lose
    // their carrier.
    virtual void hangupSignal() {}

    // "tcp-listen:2323", "loop", ... for messages.
    virtual std::string describe() const = 0;

    // PollSource: backends without host fds add nothing.
    void addFds(std::vector<pollfd>& fds) override { (void)fds; }
    void onEvents(const pollfd* fds, size_t n) override { (void)fds, (void)n; }

protected:
    virtual void onModemControl(bool dtr, bool rts, bool oldDtr, bool oldRts) {
        (void)dtr, (void)rts, (void)oldDtr, (void)oldRts;
    }
    virtual void onLineSettings(uint16_t divisor, uint8_t lcr) { (void)divisor, (void)lcr; }
    virtual void onBreak(bool on) { (void)on; }
    virtual void onBinary(bool on) { (void)on; }

private:
    bool dtr_ = false, rts_ = false, break_ = false, binary_ = false;
    bool rtsRaised_ = false;
    uint16_t divisor_ = 0;
    uint8_t lcr_ = 0;
};

// Builds the backend a LineSetting names for COM `comIndex + 1`. On failure
// returns nullptr and sets `error` to one line ("COM1: cannot listen on port
// 2323: Address already in use"). Never blocks: a tcp-listen line starts
// listening and a tcp line starts connecting.
std::unique_ptr<LineBackend> makeLine(const LineSetting& setting, int comIndex, std::string& error);

// Host monotonic time in microseconds (what `pump` is given).
int64_t hostMicros();

// Nothing connected: no carrier, no modem lines, bytes sent vanish.
class NullLine final : public LineBackend {
public:
    size_t send(const uint8_t*, size_t n) override { return n; }
    size_t receive(uint8_t*, size_t) override { return 0; }
    size_t receivable() const override { return 0; }
    ModemLines modemLines() const override { return {}; }
    std::string describe() const override { return "null"; }
};

// A line held entirely in memory, for tests and tools: the far side is the
// test itself. It can refuse bytes (a caller who stops reading), drop the
// carrier, and shows the board's DTR/RTS and line settings.
class MemoryLine : public LineBackend {
public:
    static constexpr size_t UNLIMITED = SIZE_MAX;

    size_t send(const uint8_t* src, size_t n) override;
    size_t receive(uint8_t* dst, size_t max) override;
    size_t receivable() const override { return inbound_.size(); }
    ModemLines modemLines() const override { return lines_; }
    std::string describe() const override { return "memory"; }

    // The far side sends these bytes to the board.
    void feed(const std::string& bytes) { inbound_.append(bytes); }
    void feed(const uint8_t* p, size_t n) { inbound_.append(reinterpret_cast<const char*>(p), n); }
    // Everything the board has sent so far; takeSent also forgets it.
    const std::string& sent() const { return outbound_; }
    std::string takeSent() { return std::exchange(outbound_, {}); }
    // How many more bytes `send` accepts (UNLIMITED by default).
    void setRoom(size_t bytes) { room_ = bytes; }
    void setLines(ModemLines l) { lines_ = l; }
    void setCarrier(bool on) { lines_.dcd = on; }
    // Number of DTR high->low edges seen (hang-ups).
    int dtrDrops() const { return dtrDrops_; }

protected:
    void onModemControl(bool dtr, bool rts, bool oldDtr, bool oldRts) override;

private:
    std::string inbound_, outbound_;
    size_t room_ = UNLIMITED;
    ModemLines lines_{true, true, true, false};
    int dtrDrops_ = 0;
};

// What is sent comes back, with carrier on: a loopback plug on the port. The
// plug holds a bounded amount, so a program that sends without reading gets
// back-pressure instead of unbounded growth.
class LoopLine final : public LineBackend {
public:
    static constexpr size_t HOLD = 4096;
    size_t send(const uint8_t* src, size_t n) override { return held_.pushSome(src, n); }
    size_t receive(uint8_t* dst, size_t max) override { return held_.popSome(dst, max); }
    size_t receivable() const override { return held_.size(); }
    ModemLines modemLines() const override { return {true, true, true, false}; }
    std::string describe() const override { return "loop"; }

private:
    Ring<uint8_t, HOLD> held_;
};

}  // namespace pc
