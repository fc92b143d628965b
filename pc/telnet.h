// The network virtual terminal work a modem emulator does when a telnet
// client calls a socket line (RFC 854, 855, 856, 857, 858; negotiation by the
// Q method of RFC 1143, which never loops). Bytes in, bytes out: the filter
// keeps no I/O of its own, so it can be replayed and fuzzed.
//
// We offer WILL ECHO, WILL SGA, WILL BINARY, DO SGA and DO BINARY, and
// refuse every other option. Input loses IAC commands and subnegotiations,
// IAC IAC becomes one 0xFF, and while the client does not send binary, CR NUL
// and CR LF become CR. Output doubles 0xFF, and while we do not send binary,
// a CR not followed by LF is followed by NUL.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "pc/ascii.h"

namespace pc {

namespace telnet {
constexpr uint8_t IAC = 255;
constexpr uint8_t DONT = 254;
constexpr uint8_t DO = 253;
constexpr uint8_t WONT = 252;
constexpr uint8_t WILL = 251;
constexpr uint8_t SB = 250;
constexpr uint8_t GA = 249;
constexpr uint8_t NOP = 241;
constexpr uint8_t SE = 240;

constexpr uint8_t OPT_BINARY = 0;
constexpr uint8_t OPT_ECHO = 1;
constexpr uint8_t OPT_SGA = 3;

using ascii::CR, ascii::LF;
constexpr uint8_t NUL = 0;
}  // namespace telnet

class TelnetFilter {
public:
    // A subnegotiation longer than this is junk: it is dropped and what
    // follows is taken as data again, so a missing IAC SE can neither grow
    // memory nor swallow the session.
    static constexpr size_t SB_LIMIT = 512;
    // Most line bytes one program byte can become (NUL, IAC, IAC).
    static constexpr size_t MAX_EXPANSION = 3;

    TelnetFilter() { reset(); }
    void reset();

    // What we send as soon as the caller is connected.
    void greeting(std::vector<uint8_t>& reply);

    // Line -> program: data bytes are appended to `data`, answers to the
    // client's negotiation to `reply` (to be sent back on the line).
    void fromLine(const uint8_t* in, size_t n, std::vector<uint8_t>& data, std::vector<uint8_t>& reply);

    // Program -> line.
    void toLine(const uint8_t* in, size_t n, std::vector<uint8_t>& out);
    // One program byte; writes 1..MAX_EXPANSION bytes to `out`, returns the count.
    size_t encode(uint8_t byte, uint8_t* out);

    // Agreed option states (tests, and the binary rules above).
    bool localEnabled(uint8_t option) const { return us_[option] == Q::YES; }
    bool remoteEnabled(uint8_t option) const { return him_[option] == Q::YES; }

private:
    static constexpr size_t OPTIONS = 256;
    enum class State : uint8_t { DATA, IAC, WILL, WONT, DO, DONT, SB, SB_IAC };
    enum class Q : uint8_t { NO, YES, WANT_NO, WANT_YES };

    void dataByte(uint8_t b, std::vector<uint8_t>& data);
    void command(uint8_t b, std::vector<uint8_t>& data);
    void onWill(uint8_t opt, std::vector<uint8_t>& reply);
    void onWont(uint8_t opt, std::vector<uint8_t>& reply);
    void onDo(uint8_t opt, std::vector<uint8_t>& reply);
    void onDont(uint8_t opt, std::vector<uint8_t>& reply);
    static void send3(std::vector<uint8_t>& reply, uint8_t verb, uint8_t opt);
    static bool weDo(uint8_t opt);
    static bool weWant(uint8_t opt);

    State state_ = State::DATA;
    size_t sbLength_ = 0;
    bool crIn_ = false;   // last input data byte was a CR (non-binary)
    bool crOut_ = false;  // last output byte was a CR still waiting for its LF
    Q us_[OPTIONS];
    Q him_[OPTIONS];
};

}  // namespace pc
