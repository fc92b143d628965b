// Callers in a web browser. An HTTP port serves a page with a terminal of
// 80x25 (xterm.js) and takes the page's WebSocket to the board's own telnet
// port, so a browser caller gets a door on a free node exactly as a telnet
// caller does, node list, log and all. Closing the tab closes the telnet
// connection: the door sees its carrier drop.
//
// The gateway is a telnet client toward the board and turns the line's CP437
// into UTF-8 for the page (and the page's UTF-8 keys back into CP437), unless
// the board already sends UTF-8 (`--charset utf8`). With `--charset auto` the
// door's probe reaches the page through that same translation, so the page
// is found to be a CP437 terminal and the translation stays the gateway's.
//
// It runs in a process of its own (one thread, Boost.Asio's event loop) that
// ends with the board.
#pragma once
#include <sys/types.h>

#include <string>

#include "pc/charset.h"

namespace board {

struct WebOptions {
    std::string bind = "0.0.0.0";  // the address the page is served on
    int port = 0;                  // its HTTP port
    std::string telnetHost;        // the board's telnet port, for each caller
    int telnetPort = 0;
    pc::Charset boardCharset = pc::Charset::CP437;  // what the board's line sends
};

class WebGateway {
public:
    WebGateway() = default;
    ~WebGateway() { stop(); }
    WebGateway(const WebGateway&) = delete;
    WebGateway& operator=(const WebGateway&) = delete;

    // Binds the HTTP port and starts the gateway's process; false with one
    // line in `error` when the port cannot be had or the page's files are
    // missing.
    bool start(const WebOptions& opt, std::string& error);
    // Ends the gateway's process (and every browser call through it).
    void stop();
    uint16_t port() const { return port_; }

private:
    pid_t pid_ = -1;
    uint16_t port_ = 0;
};

// Where the page's files are: installed beside gantry-board
// (bin/../share/loresieve/web), else the source tree it was built from;
// empty when neither has them.
std::string webAssetDir();

}  // namespace board
