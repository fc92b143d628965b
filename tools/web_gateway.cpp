#include "tools/web_gateway.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <utility>  // before Asio: 1.74's awaitable.hpp uses std::exchange without it

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <vector>

#include "pc/telnet.h"

#ifndef GANTRY_DATA_FROM_BIN
#define GANTRY_DATA_FROM_BIN "../share/loresieve"
#endif

namespace board {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr char LINE_PATH[] = "/line";
constexpr int HTTP_BACKLOG = 16;
constexpr size_t LINE_CHUNK = 4096;
// A browser sends keys; a message longer than this is no typing.
constexpr size_t MAX_PAGE_MESSAGE = 4096;
// The page asks with GETs: a request body is not needed, and a connection
// that says nothing for this long is let go, so idle or half-sent requests
// cannot hold the gateway's descriptors.
constexpr uint64_t MAX_REQUEST_BODY = 1024;
constexpr std::chrono::seconds HTTP_IDLE{30};
constexpr int HTTP_VERSION_11 = 11;

struct Asset {
    const char* target;
    const char* file;
    const char* type;
};
constexpr Asset ASSETS[] = {
    {"/", "index.html", "text/html; charset=utf-8"},
    {"/xterm.js", "xterm/xterm.js", "text/javascript; charset=utf-8"},
    {"/xterm.css", "xterm/xterm.css", "text/css; charset=utf-8"},
};

struct Settings {
    tcp::endpoint board;
    bool translate = true;  // CP437 on the board's line, UTF-8 on the page
    std::vector<std::string> files;  // ASSETS' contents, read once at start
};

bool readWhole(const std::string& path, std::string& out) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    std::ostringstream s;
    s << f.rdbuf();
    out = s.str();
    return bool(f) || f.eof();
}

// One browser caller: the page's WebSocket on one side, a telnet connection
// to the board on the other. Each direction has one read in flight and
// reads again only when what it read has been written, so a slow page holds
// the door back through TCP instead of growing a buffer here.
class Bridge : public std::enable_shared_from_this<Bridge> {
public:
    Bridge(tcp::socket socket, const Settings& s)
        : ws_(std::move(socket)), line_(ws_.get_executor()), s_(s), toPage_(pc::Charset::UTF8),
          fromPage_(pc::Charset::UTF8) {}

    void start(http::request<http::string_body> request) {
        ws_.binary(true);
        ws_.read_message_max(MAX_PAGE_MESSAGE);
        ws_.async_accept(request, [self = shared_from_this()](beast::error_code ec) {
            if (!ec) self->connect();
        });
    }

private:
    void connect() {
        line_.async_connect(s_.board, [self = shared_from_this()](beast::error_code ec) {
            if (ec) return self->hangUp();
            self->readLine();
            self->readPage();
        });
    }

    // ---- the board toward the page

    void readLine() {
        line_.async_read_some(asio::buffer(lineIn_), [self = shared_from_this()](beast::error_code ec, size_t n) {
            if (ec) return self->lineEnded();
            self->toPage(n);
        });
    }

    void toPage(size_t n) {
        data_.clear();
        reply_.clear();
        telnet_.fromLine(lineIn_.data(), n, data_, reply_);
        if (!reply_.empty()) toLine(reply_);
        pageOut_.clear();
        uint8_t glyph[pc::CharsetFilter::MAX_EXPANSION];
        for (uint8_t b : data_) {
            size_t k = s_.translate ? toPage_.encode(b, glyph) : (glyph[0] = b, 1);
            pageOut_.append(reinterpret_cast<const char*>(glyph), k);
        }
        if (pageOut_.empty()) return readLine();
        ws_.async_write(asio::buffer(pageOut_), [self = shared_from_this()](beast::error_code ec, size_t) {
            if (ec) return self->hangUp();
            self->readLine();
        });
    }

    // The door ended and the board hung up: the page hears a normal close.
    void lineEnded() {
        if (closed_) return;
        closed_ = true;
        ws_.async_close(websocket::close_code::normal, [self = shared_from_this()](beast::error_code) {
            beast::error_code ignored;
            self->line_.close(ignored);
        });
    }

    // ---- the page toward the board

    void readPage() {
        ws_.async_read(pageIn_, [self = shared_from_this()](beast::error_code ec, size_t) {
            if (ec) return self->hangUp();
            self->fromPage();
        });
    }

    void fromPage() {
        auto bytes = pageIn_.cdata();
        const auto* p = static_cast<const uint8_t*>(bytes.data());
        keys_.clear();
        if (s_.translate) fromPage_.fromLine(p, bytes.size(), keys_);
        else keys_.assign(p, p + bytes.size());
        pageIn_.consume(pageIn_.size());
        encoded_.clear();
        telnet_.toLine(keys_.data(), keys_.size(), encoded_);
        toLine(encoded_);
        readPage();
    }

    void toLine(const std::vector<uint8_t>& bytes) {
        lineOut_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        if (!writingLine_) writeLine();
    }

    void writeLine() {
        if (lineOut_.empty() || closed_) return;
        writingLine_ = true;
        lineWriting_.swap(lineOut_);
        lineOut_.clear();
        asio::async_write(line_, asio::buffer(lineWriting_), [self = shared_from_this()](beast::error_code ec, size_t) {
            self->writingLine_ = false;
            if (ec) return self->hangUp();
            self->writeLine();
        });
    }

    // The tab closed (or a side failed): drop the board's line, so the door
    // sees its carrier go, and let go of the page.
    void hangUp() {
        if (closed_) return;
        closed_ = true;
        beast::error_code ignored;
        line_.shutdown(tcp::socket::shutdown_both, ignored);
        line_.close(ignored);
        beast::get_lowest_layer(ws_).close(ignored);
    }

    websocket::stream<tcp::socket> ws_;
    tcp::socket line_;
    const Settings& s_;
    // The board's telnet server sees an ordinary client: the same NVT rules,
    // agreeing to binary and suppress-go-ahead, refusing the rest.
    pc::TelnetFilter telnet_;
    pc::CharsetFilter toPage_, fromPage_;
    std::array<uint8_t, LINE_CHUNK> lineIn_{};
    std::vector<uint8_t> data_, reply_, keys_, encoded_;
    std::string pageOut_, lineOut_, lineWriting_;
    beast::flat_buffer pageIn_;
    bool writingLine_ = false;
    bool closed_ = false;
};

// One HTTP connection: a file of the page, or the WebSocket upgrade.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(tcp::socket socket, const Settings& s) : stream_(std::move(socket)), s_(s) {}

    void start() {
        parser_.emplace();
        parser_->body_limit(MAX_REQUEST_BODY);
        stream_.expires_after(HTTP_IDLE);
        http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
            if (!ec) self->answer();
        });
    }

private:
    void answer() {
        request_ = parser_->release();
        if (websocket::is_upgrade(request_) && request_.target() == LINE_PATH) {
            stream_.expires_never();  // a caller may think as long as the door lets them
            std::make_shared<Bridge>(stream_.release_socket(), s_)->start(std::move(request_));
            return;
        }
        auto response = std::make_shared<http::response<http::string_body>>(http::status::not_found, HTTP_VERSION_11);
        response->set(http::field::content_type, "text/plain; charset=utf-8");
        response->body() = "not here\n";
        for (size_t i = 0; i < std::size(ASSETS); ++i) {
            if (request_.target() != ASSETS[i].target) continue;
            response->result(http::status::ok);
            response->set(http::field::content_type, ASSETS[i].type);
            response->set(http::field::cache_control, "no-cache");
            response->body() = s_.files[i];
        }
        if (request_.method() != http::verb::get && request_.method() != http::verb::head) {
            response->result(http::status::method_not_allowed);
            response->body() = "GET only\n";
        }
        response->keep_alive(request_.keep_alive());
        response->prepare_payload();
        http::async_write(stream_, *response, [self = shared_from_this(), response](beast::error_code ec, size_t) {
            if (ec || !response->keep_alive()) {
                beast::error_code ignored;
                self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                return;
            }
            self->start();
        });
    }

    beast::tcp_stream stream_;
    const Settings& s_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    http::request<http::string_body> request_;
};

void acceptCallers(tcp::acceptor& acceptor, const Settings& s) {
    acceptor.async_accept([&acceptor, &s](beast::error_code ec, tcp::socket socket) {
        if (!ec) std::make_shared<HttpSession>(std::move(socket), s)->start();
        acceptCallers(acceptor, s);
    });
}

[[noreturn]] void serve(int fd, const Settings& s) {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::v4(), fd);
    acceptCallers(acceptor, s);
    io.run();
    std::_Exit(0);
}

int listenOn(const WebOptions& opt, uint16_t& port, std::string& error) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(opt.port));
    if (inet_pton(AF_INET, opt.bind.c_str(), &a.sin_addr) != 1) {
        error = "--bind " + opt.bind + " is no IPv4 address";
        return -1;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, HTTP_BACKLOG) != 0) {
        error = "cannot serve the web page on " + opt.bind + ":" + std::to_string(opt.port) + ": " +
                std::strerror(errno);
        if (fd >= 0) close(fd);
        return -1;
    }
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

}  // namespace

std::string webAssetDir() {
    std::error_code ec;
    std::vector<std::filesystem::path> places;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) places.push_back(exe.parent_path() / GANTRY_DATA_FROM_BIN / "web");
#ifdef GANTRY_WEB_SOURCE_DIR
    places.push_back(GANTRY_WEB_SOURCE_DIR);
#endif
    for (const auto& dir : places)
        if (std::filesystem::is_regular_file(dir / ASSETS[0].file, ec)) return dir.lexically_normal().string();
    return {};
}

bool WebGateway::start(const WebOptions& opt, std::string& error) {
    Settings s;
    std::string dir = webAssetDir();
    if (dir.empty()) {
        error = "the web page's files (index.html, xterm/) are not installed";
        return false;
    }
    for (const Asset& a : ASSETS) {
        s.files.emplace_back();
        if (!readWhole(dir + "/" + a.file, s.files.back())) {
            error = "cannot read " + dir + "/" + a.file;
            return false;
        }
    }
    beast::error_code ec;
    auto address = asio::ip::make_address(opt.telnetHost, ec);
    if (ec) {
        error = "the board's telnet address " + opt.telnetHost + " is no address";
        return false;
    }
    s.board = tcp::endpoint(address, uint16_t(opt.telnetPort));
    s.translate = opt.boardCharset != pc::Charset::UTF8;
    int fd = listenOn(opt, port_, error);
    if (fd < 0) return false;
    pid_t board = getpid();
    std::fflush(nullptr);  // nothing buffered is written twice
    pid_ = fork();
    if (pid_ < 0) {
        error = std::string("fork failed: ") + std::strerror(errno);
        close(fd);
        return false;
    }
    if (pid_ == 0) {
        // The gateway goes with the board, however the board ends.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != board) std::_Exit(0);
        serve(fd, s);
    }
    close(fd);
    return true;
}

void WebGateway::stop() {
    if (pid_ <= 0) return;
    // The board reaps its children; a gateway it already reaped is not
    // signalled, so no process that took its pid is.
    if (waitpid(pid_, nullptr, WNOHANG) == 0) {
        kill(pid_, SIGTERM);
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    pid_ = -1;
}

}  // namespace board
