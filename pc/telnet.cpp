#include "pc/telnet.h"

namespace pc {

using namespace telnet;

void TelnetFilter::reset() {
    state_ = State::DATA;
    sbLength_ = 0;
    crIn_ = crOut_ = false;
    for (size_t i = 0; i < OPTIONS; ++i) us_[i] = him_[i] = Q::NO;
}

// Options we perform ourselves (answered WILL) and ones we ask the client
// for (answered DO). A modem emulator echoes and suppresses go-ahead; binary
// both ways keeps 8-bit data and ZMODEM intact.
bool TelnetFilter::weDo(uint8_t opt) { return opt == OPT_ECHO || opt == OPT_SGA || opt == OPT_BINARY; }
bool TelnetFilter::weWant(uint8_t opt) { return opt == OPT_SGA || opt == OPT_BINARY; }

void TelnetFilter::send3(std::vector<uint8_t>& reply, uint8_t verb, uint8_t opt) {
    reply.push_back(IAC);
    reply.push_back(verb);
    reply.push_back(opt);
}

void TelnetFilter::greeting(std::vector<uint8_t>& reply) {
    for (uint8_t opt : {OPT_ECHO, OPT_SGA, OPT_BINARY}) {
        if (us_[opt] != Q::NO) continue;
        us_[opt] = Q::WANT_YES;
        send3(reply, WILL, opt);
    }
    for (uint8_t opt : {OPT_SGA, OPT_BINARY}) {
        if (him_[opt] != Q::NO) continue;
        him_[opt] = Q::WANT_YES;
        send3(reply, DO, opt);
    }
}

// ---- negotiation (RFC 1143, without the queue bit: we never change our mind)

void TelnetFilter::onWill(uint8_t opt, std::vector<uint8_t>& reply) {
    Q& q = him_[opt];
    switch (q) {
        case Q::NO:
            if (weWant(opt)) {
                q = Q::YES;
                send3(reply, DO, opt);
            } else {
                send3(reply, DONT, opt);
            }
            break;
        case Q::YES: break;
        case Q::WANT_NO: q = Q::NO; break;  // they answered a DONT with WILL: give up
        case Q::WANT_YES: q = Q::YES; break;
    }
}

void TelnetFilter::onWont(uint8_t opt, std::vector<uint8_t>& reply) {
    Q& q = him_[opt];
    if (q == Q::YES) send3(reply, DONT, opt);
    q = Q::NO;
}

void TelnetFilter::onDo(uint8_t opt, std::vector<uint8_t>& reply) {
    Q& q = us_[opt];
    switch (q) {
        case Q::NO:
            if (weDo(opt)) {
                q = Q::YES;
                send3(reply, WILL, opt);
            } else {
                send3(reply, WONT, opt);
            }
            break;
        case Q::YES: break;
        case Q::WANT_NO: q = Q::NO; break;
        case Q::WANT_YES: q = Q::YES; break;
    }
}

void TelnetFilter::onDont(uint8_t opt, std::vector<uint8_t>& reply) {
    Q& q = us_[opt];
    if (q == Q::YES) send3(reply, WONT, opt);
    q = Q::NO;
}

// ---- input --------------------------------------------------------------------

void TelnetFilter::dataByte(uint8_t b, std::vector<uint8_t>& data) {
    // NVT end of line: CR LF and CR NUL both mean CR to the program.
    if (crIn_) {
        crIn_ = false;
        if (b == LF || b == NUL) return;
    }
    data.push_back(b);
    if (b == CR && !remoteEnabled(OPT_BINARY)) crIn_ = true;
}

// The byte after IAC (or after IAC inside a subnegotiation).
void TelnetFilter::command(uint8_t b, std::vector<uint8_t>& data) {
    switch (b) {
        case IAC:
            crIn_ = false;
            data.push_back(IAC);
            state_ = State::DATA;
            break;
        case WILL: state_ = State::WILL; break;
        case WONT: state_ = State::WONT; break;
        case DO: state_ = State::DO; break;
        case DONT: state_ = State::DONT; break;
        case SB:
            sbLength_ = 0;
            state_ = State::SB;
            break;
        default: state_ = State::DATA; break;  // NOP, GA, AYT, BRK, DM, stray SE: nothing to do
    }
}

void TelnetFilter::fromLine(const uint8_t* in, size_t n, std::vector<uint8_t>& data,
                            std::vector<uint8_t>& reply) {
    for (size_t i = 0; i < n; ++i) {
        uint8_t b = in[i];
        switch (state_) {
            case State::DATA:
                if (b == IAC) state_ = State::IAC;
                else dataByte(b, data);
                break;
            case State::IAC: command(b, data); break;
            case State::WILL: onWill(b, reply), state_ = State::DATA; break;
            case State::WONT: onWont(b, reply), state_ = State::DATA; break;
            case State::DO: onDo(b, reply), state_ = State::DATA; break;
            case State::DONT: onDont(b, reply), state_ = State::DATA; break;
            case State::SB:
                // Nothing of a subnegotiation is kept; we only count it.
                if (b == IAC) state_ = State::SB_IAC;
                else if (++sbLength_ > SB_LIMIT) state_ = State::DATA;
                break;
            case State::SB_IAC:
                if (b == SE) state_ = State::DATA;
                else if (b == IAC) state_ = State::SB;  // an escaped 0xFF inside
                else command(b, data);                   // a command ends the broken SB
                break;
        }
    }
}

// ---- output -------------------------------------------------------------------

size_t TelnetFilter::encode(uint8_t b, uint8_t* out) {
    size_t k = 0;
    if (crOut_ && b != LF) out[k++] = NUL;  // a bare CR goes out as CR NUL
    crOut_ = false;
    if (b == IAC) {
        out[k++] = IAC;
        out[k++] = IAC;
        return k;
    }
    out[k++] = b;
    if (b == CR && !localEnabled(OPT_BINARY)) crOut_ = true;
    return k;
}

void TelnetFilter::toLine(const uint8_t* in, size_t n, std::vector<uint8_t>& out) {
    uint8_t buf[MAX_EXPANSION];
    for (size_t i = 0; i < n; ++i) {
        size_t k = encode(in[i], buf);
        out.insert(out.end(), buf, buf + k);
    }
}

}  // namespace pc
