// Line backends over host file descriptors: inherited fds (`fd:N`), the
// process's own stdin/stdout (`stdio`), a pty pair (`pty`), a real serial
// device (`tty:DEVICE`) and an outgoing TCP connection (`tcp:HOST:PORT`).
// The listening line (`tcp-listen`) is in line_tcp.h and uses the same
// channel for each caller.
#pragma once
#include <termios.h>

#include <cstdint>
#include <string>
#include <vector>

#include "pc/charset.h"
#include "pc/line.h"
#include "pc/ring.h"
#include "pc/telnet.h"

namespace pc {

// Non-blocking, bounded, buffered I/O on a read fd and a write fd (often the
// same), with optional telnet handling and character set translation (the
// translation sits on the program's side of the telnet layer). It never reads more than its small
// receive buffer holds, so a caller who floods the line is held back by the
// kernel (TCP flow control), not by our memory.
class FdChannel {
public:
    static constexpr size_t RX_HOLD = 1024;
    static constexpr size_t TX_HOLD = 16384;
    // Output is coalesced into few writes: flushed when this much is queued,
    // when the oldest byte has waited FLUSH_AFTER_US, and before any idle.
    static constexpr size_t FLUSH_AT = 4096;
    static constexpr int64_t FLUSH_AFTER_US = 500;
    // A busy program passes no idle; input is still fetched this often.
    static constexpr int64_t READ_EVERY_US = 1000;

    enum class Io { SOCKET, STREAM };  // recv/send with MSG_DONTWAIT, or read/write on O_NONBLOCK
    enum class Link { CLOSED, UP, EOF_SEEN, DOWN };

    void open(int rfd, int wfd, Io io, bool telnet, size_t txLimit = TX_HOLD);
    void close();  // forgets the fds (the owner closes what it owns)
    // The set every caller of this channel gets; an open channel starts
    // over with it (an `auto` probe goes out at once).
    void setCharset(Charset c);
    void setBinary(bool on) { codec_.setBinary(on); }
    const CharsetFilter& charset() const { return codec_; }
    // Milliseconds until the channel has work without an fd event (an
    // `auto` probe giving up), or -1.
    int64_t nextDeadlineMs() const;

    Link link() const { return link_; }
    bool isOpen() const { return link_ != Link::CLOSED; }
    // Connected, or at end of file with received bytes still to hand over:
    // the program gets the caller's last bytes before the carrier drops.
    bool carrier() const { return link_ == Link::UP || (link_ == Link::EOF_SEEN && !rx_.empty()); }
    // The far side is gone (EOF drained, reset, broken pipe, hang-up).
    bool lost() const { return link_ == Link::DOWN || (link_ == Link::EOF_SEEN && rx_.empty()); }
    void markDown() { link_ = Link::DOWN; }

    size_t send(const uint8_t* src, size_t n);
    size_t receive(uint8_t* dst, size_t max) { return rx_.popSome(dst, max); }
    size_t receivable() const { return rx_.size(); }
    size_t pendingTx() const { return tx_.size(); }
    void purge() { rx_.clear(), tx_.clear(); }

    void pump(int64_t nowUs);
    void readSome();
    // Writes what the kernel takes now; true when nothing is left queued.
    bool flush();
    // Bounded blocking flush at power-off and before a hang-up.
    void flushFor(int timeoutMs);

    void addFds(std::vector<pollfd>& fds);
    void onEvents(const pollfd* fds, size_t n);

    int readFd() const { return rfd_; }
    int writeFd() const { return wfd_; }
    TelnetFilter* telnet() { return telnet_ ? &filter_ : nullptr; }

private:
    size_t readRoom() const;
    void takeInput(const uint8_t* buf, size_t n);
    void startCharset();
    void queueLine(const uint8_t* p, size_t n);
    void queueCharsetText(const std::string& text);
    void charsetTick(int64_t nowUs);
    void failed(int err);

    int rfd_ = -1, wfd_ = -1;
    Io io_ = Io::STREAM;
    Link link_ = Link::CLOSED;
    bool telnet_ = false;
    bool refused_ = false;  // a send took less than offered since the last wake-up
    size_t txLimit_ = TX_HOLD;
    int64_t firstPendingUs_ = 0, lastReadUs_ = 0;
    Ring<uint8_t, RX_HOLD> rx_;
    Ring<uint8_t, TX_HOLD> tx_;
    TelnetFilter filter_;
    Charset charsetMode_ = Charset::CP437;
    CharsetFilter codec_;
    std::vector<uint8_t> data_, reply_, keys_;
};

// A line over host fds. The kind decides what carrier, DTR and the modem
// lines mean.
class FdLine : public LineBackend {
public:
    enum class Kind { INHERITED, STDIO, PTY, TTY, TCP };

    // Takes an inherited fd (fd:N): a socket, tty or pipe. Not owned; the
    // board keeps its copy.
    static std::unique_ptr<FdLine> inherited(int fd, bool telnet, std::string& error);
    static std::unique_ptr<FdLine> stdio(bool telnet, std::string& error);
    static std::unique_ptr<FdLine> pty(std::string& error);
    static std::unique_ptr<FdLine> tty(const std::string& device, std::string& error);
    // Starts a non-blocking connect; carrier comes when it completes.
    static std::unique_ptr<FdLine> tcp(const std::string& hostPort, bool telnet, std::string& error);

    ~FdLine() override;

    size_t send(const uint8_t* src, size_t n) override { return ch_.send(src, n); }
    bool sendDrained() override;
    size_t receive(uint8_t* dst, size_t max) override { return ch_.receive(dst, max); }
    size_t receivable() const override { return ch_.receivable(); }
    ModemLines modemLines() const override;
    void pump(int64_t nowUs) override;
    void service() override;
    void finalFlush() override { drainToFarSide(); }
    void hangupSignal() override;
    std::string describe() const override { return name_; }
    void addFds(std::vector<pollfd>& fds) override;
    void onEvents(const pollfd* fds, size_t n) override;
    int64_t nextDeadlineMs() override;
    void setCharset(Charset c) override { ch_.setCharset(c); }

    Kind kind() const { return kind_; }
    bool connecting() const { return connecting_; }
    const std::string& ptyName() const { return ptyName_; }
    FdChannel& channel() { return ch_; }

    // At a hang-up and at power-off the bytes already written wait for the
    // far side to take them: closing a pty master throws away what the
    // terminal has not read, and a socket closed with input unread is reset,
    // throwing away what the kernel still holds. A caller who is reading is
    // waited for, up to DRAIN_LIMIT_MS; one who has taken nothing for
    // FINAL_FLUSH_MS is not.
    static constexpr int FINAL_FLUSH_MS = 2000;
    static constexpr int DRAIN_LIMIT_MS = 30000;
    static constexpr int64_t MODEM_POLL_US = 10000;  // TIOCMGET / pty checks
    // A real tty is paced by its baud rate; hold little on our side so
    // THRE follows the wire closely.
    static constexpr size_t TTY_TX_HOLD = 256;

protected:
    void onModemControl(bool dtr, bool rts, bool oldDtr, bool oldRts) override;
    void onLineSettings(uint16_t divisor, uint8_t lcr) override;
    void onBreak(bool on) override;
    void onBinary(bool on) override { ch_.setBinary(on); }

private:
    FdLine(Kind kind, std::string name) : kind_(kind), name_(std::move(name)) {}
    void hangUp();
    void drainToFarSide();
    size_t untakenByFarSide() const;
    void checkModemLines(int64_t nowUs);
    void checkPtySlave();
    void finishConnect();
    void restoreFlags();

    Kind kind_;
    std::string name_;
    FdChannel ch_;
    int fd_ = -1;        // the main fd (read side for stdio)
    bool ownsFd_ = false;
    bool isSocket_ = false;
    bool isTty_ = false;        // TIOCM* work on it
    bool connecting_ = false;   // tcp: connect in progress
    bool telnet_ = false;
    bool ptyHasSlave_ = false;
    int savedFlags_[2] = {-1, -1};  // O_NONBLOCK restored on fds we do not own
    int64_t lastModemPollUs_ = 0;
    int tiocm_ = 0;             // last TIOCMGET
    termios savedTios_{};       // a terminal we made raw, put back at the end
    int tiosFd_ = -1;
    std::string ptyName_;
};

// termios speed for a UART divisor (115200 / divisor, nearest standard rate).
speed_t speedForDivisor(uint16_t divisor);
// Applies an LCR's data bits, stop bits and parity to termios flags.
void applyLcr(termios& t, uint8_t lcr);

}  // namespace pc
