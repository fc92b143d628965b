// `tcp-listen:PORT` (or `tcp-listen:HOST:PORT`): the line a modem on a phone
// number would be. It listens (on every interface unless a host is given),
// answers one caller at a time, shows carrier while that caller is
// connected, and hangs up when DTR drops, then listens again. A second
// caller while the line is busy hears "BUSY" and is let go.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "pc/line_fd.h"

namespace pc {

class TcpListenLine final : public LineBackend {
public:
    static std::unique_ptr<TcpListenLine> listen(const std::string& arg, bool telnet, std::string& error);
    ~TcpListenLine() override;

    // The port actually listened on (useful with port 0).
    uint16_t port() const { return port_; }
    bool connected() const { return cfd_ >= 0; }

    size_t send(const uint8_t* src, size_t n) override { return ch_.send(src, n); }
    size_t receive(uint8_t* dst, size_t max) override { return ch_.receive(dst, max); }
    size_t receivable() const override { return ch_.receivable(); }
    ModemLines modemLines() const override { return {ch_.carrier(), true, true, false}; }
    void pump(int64_t nowUs) override;
    void service() override;
    void finalFlush() override { ch_.flushFor(FdLine::FINAL_FLUSH_MS); }
    std::string describe() const override { return "tcp-listen:" + std::to_string(port_); }
    void addFds(std::vector<pollfd>& fds) override;
    void onEvents(const pollfd* fds, size_t n) override;
    int64_t nextDeadlineMs() override { return ch_.nextDeadlineMs(); }
    void setCharset(Charset c) override { ch_.setCharset(c); }

    static constexpr int64_t ACCEPT_EVERY_US = 20000;  // outside idle

protected:
    void onModemControl(bool dtr, bool rts, bool oldDtr, bool oldRts) override;
    void onBinary(bool on) override { ch_.setBinary(on); }

private:
    TcpListenLine() = default;
    void acceptCallers();
    void dropCaller();

    int lfd_ = -1;  // listening socket
    int cfd_ = -1;  // the caller on the line
    uint16_t port_ = 0;
    bool telnet_ = false;
    int64_t lastAcceptUs_ = 0;
    FdChannel ch_;
};

}  // namespace pc
