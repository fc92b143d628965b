/*
 * Puts a single TCP caller behind the line interface. listen() turns its argument into a bound,
 * non-blocking listening socket; acceptCallers() later hands an accepted descriptor to ch_, which
 * carries the bytes from then on. cfd_ is the shared state: -1 means the line is free, and
 * dropCaller() puts it back there. pump(), service() and onEvents() each run the channel, then
 * drop a caller it reports lost.
 */
#include "pc/line_tcp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pc {

namespace {

constexpr int BACKLOG = 4;
constexpr char BUSY_TEXT[] = "BUSY\r\n";

// The five-character limit keeps v at 99999 or less, so it cannot overflow; "65536" then fails the
// range check, and "00080" gives 80. port is written only on success.
bool parsePort(const std::string& s, uint16_t& port) {
    if (s.empty() || s.size() > 5) return false;
    unsigned v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + unsigned(c - '0');
    }
    if (v > 65535) return false;
    port = uint16_t(v);
    return true;
}

int bindListen(const sockaddr* addr, socklen_t len, int family, std::string& error) {
    int fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::strerror(errno);
        return -1;
    }
    int one = 1, zero = 0;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // With V6ONLY off, an IPv6 wildcard socket can take IPv4 callers too.
    if (family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    if (bind(fd, addr, len) != 0 || ::listen(fd, BACKLOG) != 0) {
        // errno is read before close(), which may overwrite it.
        error = std::strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

// Every interface, IPv6 and IPv4 on one socket where the host allows it.
int listenAnywhere(uint16_t port, std::string& error) {
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_addr = in6addr_any;
    a6.sin6_port = htons(port);
    int fd = bindListen(reinterpret_cast<sockaddr*>(&a6), sizeof a6, AF_INET6, error);
    // Any IPv6 failure leads to the IPv4 attempt; if that fails too, its error text replaces the
    // first.
    if (fd >= 0) return fd;
    sockaddr_in a4{};
    a4.sin_family = AF_INET;
    a4.sin_addr.s_addr = htonl(INADDR_ANY);
    a4.sin_port = htons(port);
    return bindListen(reinterpret_cast<sockaddr*>(&a4), sizeof a4, AF_INET, error);
}

int listenOn(const std::string& host, const std::string& port, std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* res = nullptr;
    if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
        error = gai_strerror(rc);
        return -1;
    }
    int fd = -1;
    for (addrinfo* a = res; a && fd < 0; a = a->ai_next) fd = bindListen(a->ai_addr, a->ai_addrlen, a->ai_family, error);
    freeaddrinfo(res);
    return fd;
}

uint16_t boundPort(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // For port 0 the kernel picked the number, so the socket is asked for the real one.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
    if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

}  // namespace

std::unique_ptr<TcpListenLine> TcpListenLine::listen(const std::string& arg, bool telnet, std::string& error) {
    // Splitting at the last colon keeps a bracketed IPv6 host whole: "[::1]:2323" gives "[::1]"
    // and "2323", and the brackets come off below. A bare "2323" is all port, with an empty host.
    size_t colon = arg.rfind(':');
    std::string host = colon == std::string::npos ? "" : arg.substr(0, colon);
    std::string portText = colon == std::string::npos ? arg : arg.substr(colon + 1);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    uint16_t port = 0;
    if (!parsePort(portText, port)) {
        error = "tcp-listen needs a port number (0-65535), got \"" + arg + "\"";
        return nullptr;
    }
    std::string why;
    int fd = host.empty() ? listenAnywhere(port, why) : listenOn(host, portText, why);
    if (fd < 0) {
        error = "cannot listen on " + arg + ": " + why;
        return nullptr;
    }
    auto line = std::unique_ptr<TcpListenLine>(new TcpListenLine());
    line->lfd_ = fd;
    line->port_ = boundPort(fd);
    line->telnet_ = telnet;
    return line;
}

TcpListenLine::~TcpListenLine() {
    if (cfd_ >= 0) close(cfd_);
    if (lfd_ >= 0) close(lfd_);
}

void TcpListenLine::acceptCallers() {
    for (;;) {
        int fd = accept4(lfd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;  // EAGAIN, or a caller who gave up meanwhile
        // Of two callers waiting in the backlog, the first takes the line and the second lands
        // here on the next turn. The send neither blocks nor raises SIGPIPE, so a refused caller
        // cannot stall or kill the process.
        if (cfd_ >= 0) {
            ::send(fd, BUSY_TEXT, sizeof BUSY_TEXT - 1, MSG_DONTWAIT | MSG_NOSIGNAL);
            close(fd);
            continue;
        }
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        cfd_ = fd;
        ch_.open(fd, fd, FdChannel::Io::SOCKET, telnet_);
    }
}

void TcpListenLine::dropCaller() {
    if (cfd_ < 0) return;
    // Flushed while the socket is still open, to give queued output a last chance to leave.
    ch_.flush();
    shutdown(cfd_, SHUT_RDWR);
    close(cfd_);
    cfd_ = -1;
    ch_.close();
}

void TcpListenLine::pump(int64_t nowUs) {
    ch_.pump(nowUs);
    if (cfd_ >= 0 && ch_.lost()) dropCaller();  // the caller hung up: listen again
    // With the last accept at 1000000, a call at 1019999 skips this and one at 1020000 accepts.
    if (nowUs - lastAcceptUs_ >= ACCEPT_EVERY_US) {
        lastAcceptUs_ = nowUs;
        acceptCallers();
    }
}

void TcpListenLine::service() {
    // Accepting first lets a new caller's bytes be read in the same call.
    acceptCallers();
    ch_.readSome();
    ch_.flush();
    if (cfd_ >= 0 && ch_.lost()) dropCaller();
}

void TcpListenLine::addFds(std::vector<pollfd>& fds) {
    fds.push_back({lfd_, POLLIN, 0});
    ch_.addFds(fds);
}

void TcpListenLine::onEvents(const pollfd* fds, size_t n) {
    ch_.onEvents(fds, n);
    if (cfd_ >= 0 && ch_.lost()) dropCaller();
    // Runs after the drop, so a waiting caller can take the line just freed instead of hearing
    // BUSY.
    for (size_t i = 0; i < n; ++i)
        if (fds[i].fd == lfd_ && fds[i].revents) acceptCallers();
}

// Only the fall of DTR hangs up; DTR that merely stays low does not drop a later caller.
void TcpListenLine::onModemControl(bool dtr, bool rts, bool oldDtr, bool oldRts) {
    (void)rts, (void)oldRts;
    if (oldDtr && !dtr) dropCaller();  // DTR low: the modem hangs up
}

}  // namespace pc
