#include "comm/zmodem_frames.h"

#include <bit>
#include <cstring>

namespace comm::zmodem {

namespace {

constexpr std::array<bool, 256> makeAlwaysEscaped() {
    std::array<bool, 256> t{};
    for (uint8_t b : {DLE, XON, XOFF}) t[b] = t[b | HIGH_BIT] = true;
    t[ZDLE] = true;  // not its high-bit form, which the reader takes as it is
    return t;
}

constexpr char HEX_DIGITS[] = "0123456789abcdef";

int hexValue(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    // Upper-case digits are no part of the standard, but cost nothing to take.
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Sixteen bytes at a time in the processor's vector unit, through the
// compiler's vector extension (SSE2 on x86-64, NEON on ARM).
constexpr size_t LANES = 16;
using Lanes = uint8_t __attribute__((vector_size(LANES)));

// How many of the sixteen bytes at src go as they are before the first that
// needs a look: one always escaped, a CR (escaped after '@'), and with
// ESCCTL every control (which takes in the other two).
size_t plainLead(const uint8_t* src, bool escapeControls) {
    Lanes v;
    std::memcpy(&v, src, LANES);
    Lanes look;
    if (escapeControls) {
        look = Lanes((v & 0x60) == 0);
    } else {
        // DLE, XON and XOFF are three of 10h-13h: one test takes the four,
        // and the rule lets the fourth (DC2) go as it is.
        static_assert((DLE & ~3) == DLE && (XON & ~3) == DLE && (XOFF & ~3) == DLE);
        const Lanes low = v & 0x7F;
        look = Lanes((low == CR) | ((low & ~3) == DLE) | (low == ZDLE));
    }
    uint64_t half[2];
    std::memcpy(half, &look, LANES);
    // A marked lane is 0xFF; the first in memory order is the lowest byte
    // of a little-endian word.
    const auto lead = [](uint64_t h) {
        return size_t(std::endian::native == std::endian::little ? std::countr_zero(h) : std::countl_zero(h)) / 8;
    };
    return half[0] != 0 ? lead(half[0]) : LANES / 2 + (half[1] != 0 ? lead(half[1]) : LANES / 2);
}

bool isFlowControl(uint8_t b) { return (b & 0x7F) == XON || (b & 0x7F) == XOFF; }

bool isFrameEnd(uint8_t b) { return b == ZCRCE || b == ZCRCG || b == ZCRCQ || b == ZCRCW; }

}  // namespace

const std::array<bool, 256> Escaper::ALWAYS = makeAlwaysEscaped();

// ---- escaping ----------------------------------------------------------------

uint8_t* Escaper::put(uint8_t* out, const uint8_t* src, size_t n) {
    const uint8_t* const end = src + n;
    uint8_t* const first = out;
    // The CR rule looks at the byte written last, this call's own once it
    // has written one.
    const auto last = [&] { return out == first ? last_ : out[-1]; };
    while (size_t(end - src) >= LANES) {
        const size_t plain = plainLead(src, escapeControls_);
        // All sixteen are copied: what lies past the plain ones is written
        // over by the bytes that follow, which are at least as many.
        std::memcpy(out, src, LANES);
        out += plain;
        src += plain;
        if (plain < LANES) out = putAfter(out, *src++, last());
    }
    for (; src < end; ++src) out = putAfter(out, *src, last());
    if (out != first) last_ = out[-1];
    return out;
}

// ---- encoders ----------------------------------------------------------------

size_t writeHexHeader(uint8_t* out, const Header& h) {
    uint8_t* p = out;
    *p++ = ZPAD;
    *p++ = ZPAD;
    *p++ = ZDLE;
    *p++ = ZHEX;
    uint8_t body[1 + HEADER_BYTES + 2];
    body[0] = h.type;
    for (size_t i = 0; i < HEADER_BYTES; ++i) body[1 + i] = h.bytes[i];
    const uint16_t crc = crc16(body, 1 + HEADER_BYTES);
    body[5] = uint8_t(crc >> 8);
    body[6] = uint8_t(crc);
    for (uint8_t b : body) {
        *p++ = uint8_t(HEX_DIGITS[b >> 4]);
        *p++ = uint8_t(HEX_DIGITS[b & 0x0F]);
    }
    *p++ = CR;
    *p++ = LF | HIGH_BIT;
    // The XON restarts a sender held by a stray XOFF; after ZFIN and ZACK it
    // would only be line noise for whoever reads next (often a shell).
    if (h.type != frame::ZFIN && h.type != frame::ZACK) *p++ = XON;
    return size_t(p - out);
}

size_t writeBinaryHeader(uint8_t* out, const Header& h, bool crc32, Escaper& esc) {
    uint8_t* p = out;
    *p++ = ZPAD;
    *p++ = ZDLE;
    *p++ = crc32 ? ZBIN32 : ZBIN;
    esc.noteRaw(p[-1]);
    uint8_t body[1 + HEADER_BYTES];
    body[0] = h.type;
    for (size_t i = 0; i < HEADER_BYTES; ++i) body[1 + i] = h.bytes[i];
    p = esc.put(p, body, sizeof body);
    if (crc32) {
        const uint32_t crc = ~crc32Register(body, sizeof body);
        for (int i = 0; i < 4; ++i) p = esc.put(p, uint8_t(crc >> (8 * i)));
    } else {
        const uint16_t crc = crc16(body, sizeof body);
        p = esc.put(p, uint8_t(crc >> 8));
        p = esc.put(p, uint8_t(crc));
    }
    return size_t(p - out);
}

size_t writeSubpacket(uint8_t* out, const uint8_t* data, size_t n, uint8_t frameEnd, bool crc32,
                      Escaper& esc) {
    uint8_t* p = esc.put(out, data, n);
    *p++ = ZDLE;
    *p++ = frameEnd;
    esc.noteRaw(frameEnd);
    if (crc32) {
        const uint32_t crc = ~crc32Update(crc32Register(data, n), frameEnd);
        for (int i = 0; i < 4; ++i) p = esc.put(p, uint8_t(crc >> (8 * i)));
    } else {
        const uint16_t crc = crc16Update(crc16(data, n), frameEnd);
        p = esc.put(p, uint8_t(crc >> 8));
        p = esc.put(p, uint8_t(crc));
    }
    if (frameEnd == ZCRCW) {
        *p++ = XON;
        esc.noteRaw(XON);
    }
    return size_t(p - out);
}

// ---- reader ------------------------------------------------------------------

void FrameReader::reset() {
    state_ = State::HUNT;
    cans_ = 0;
    escaped_ = false;
    rawLength_ = 0;
    length_ = 0;
    crcLength_ = 0;
    packetDone_ = false;
}

FrameEvent FrameReader::feed(uint8_t b) {
    // A run of CANs cancels whatever is going on. A lone ZDLE (the same
    // byte) is an escape; five in a row never occur in a frame.
    if (b == CAN) {
        if (++cans_ >= CANCEL_RUN) {
            reset();
            return FrameEvent::CANCELLED;
        }
    } else {
        cans_ = 0;
    }
    return dispatch(b);
}

FrameEvent FrameReader::dispatch(uint8_t b) {
    switch (state_) {
        case State::HUNT:
        case State::PAD:
        case State::FORMAT: return hunt(b);
        case State::BINARY: return binaryByte(b);
        case State::HEX: return hexByte(b);
        case State::HEX_CR:
            // The CR LF after a hex header is optional; whatever else comes
            // belongs to what follows the header.
            if ((b & 0x7F) == CR) {
                state_ = State::HEX_LF;
                return FrameEvent::NONE;
            }
            afterHeader();
            return dispatch(b);
        case State::HEX_LF:
            afterHeader();
            if ((b & 0x7F) == LF) return FrameEvent::NONE;
            return dispatch(b);
        case State::DATA:
        case State::DATA_CRC: return dataByte(b);
    }
    return FrameEvent::NONE;
}

FrameEvent FrameReader::hunt(uint8_t b) {
    b &= 0x7F;
    if (b == XON || b == XOFF) return FrameEvent::NONE;
    switch (state_) {
        case State::HUNT:
            if (b == ZPAD) state_ = State::PAD;
            return FrameEvent::NONE;
        case State::PAD:
            if (b == ZDLE) state_ = State::FORMAT;
            else if (b != ZPAD) state_ = State::HUNT;
            return FrameEvent::NONE;
        default:  // FORMAT
            break;
    }
    rawLength_ = 0;
    escaped_ = false;
    highNibble_ = true;
    format_ = b;
    if (b == ZBIN || b == ZBIN32) {
        state_ = State::BINARY;
    } else if (b == ZHEX) {
        state_ = State::HEX;
    } else {
        // ZPAD ZDLE and something else: not a frame after all.
        state_ = b == ZPAD ? State::PAD : State::HUNT;
    }
    return FrameEvent::NONE;
}

FrameEvent FrameReader::binaryByte(uint8_t b) {
    if (!escaped_) {
        if (b == ZDLE) {
            escaped_ = true;
            return FrameEvent::NONE;
        }
        if (isFlowControl(b)) return FrameEvent::NONE;
    } else {
        // ZDLE ZDLE ... is the start of a cancel: wait for the run to end.
        if (b == CAN) return FrameEvent::NONE;
        escaped_ = false;
        if ((b & 0x60) == 0x40) b ^= ESCAPE_XOR;
        else if (b == ZRUB0) b = 0x7F;
        else if (b == ZRUB1) b = 0xFF;
        else return fail(FrameEvent::BAD_HEADER);
    }
    raw_[rawLength_++] = b;
    const size_t want = 1 + HEADER_BYTES + (format_ == ZBIN32 ? 4 : 2);
    return rawLength_ == want ? finishHeader() : FrameEvent::NONE;
}

FrameEvent FrameReader::hexByte(uint8_t b) {
    b &= 0x7F;
    if (b == XON || b == XOFF) return FrameEvent::NONE;
    const int v = hexValue(b);
    if (v < 0) return fail(FrameEvent::BAD_HEADER);
    if (highNibble_) {
        raw_[rawLength_] = uint8_t(v << 4);
    } else {
        raw_[rawLength_] = uint8_t(raw_[rawLength_] | v);
        ++rawLength_;
    }
    highNibble_ = !highNibble_;
    return rawLength_ == 1 + HEADER_BYTES + 2 ? finishHeader() : FrameEvent::NONE;
}

FrameEvent FrameReader::finishHeader() {
    const size_t body = 1 + HEADER_BYTES;
    bool good;
    if (format_ == ZBIN32) {
        uint32_t crc = 0;
        for (int i = 0; i < 4; ++i) crc |= uint32_t(raw_[body + i]) << (8 * i);
        good = crc == crc32(raw_.data(), body);
    } else {
        const uint16_t crc = uint16_t(raw_[body] << 8 | raw_[body + 1]);
        good = crc == crc16(raw_.data(), body);
    }
    if (!good) return fail(FrameEvent::BAD_HEADER);
    header_.type = raw_[0];
    for (size_t i = 0; i < HEADER_BYTES; ++i) header_.bytes[i] = raw_[1 + i];
    if (format_ == ZHEX) {
        state_ = State::HEX_CR;
    } else {
        afterHeader();
    }
    return FrameEvent::HEADER;
}

bool FrameReader::carriesData(uint8_t type) const {
    return type == frame::ZFILE || type == frame::ZDATA || type == frame::ZSINIT ||
           type == frame::ZCOMMAND;
}

void FrameReader::afterHeader() {
    if (capacity_ > 0 && carriesData(header_.type)) {
        state_ = State::DATA;
        // A hex header's data uses CRC-16, like a ZBIN header's.
        dataCrc32_ = format_ == ZBIN32;
        length_ = 0;
        packetDone_ = false;
        escaped_ = false;
    } else {
        state_ = State::HUNT;
    }
}

FrameEvent FrameReader::dataByte(uint8_t b) {
    if (packetDone_) {
        // The owner has had the last subpacket; the next one starts afresh.
        packetDone_ = false;
        length_ = 0;
    }
    if (!escaped_) {
        if (b == ZDLE) {
            escaped_ = true;
            return FrameEvent::NONE;
        }
        if (isFlowControl(b)) return FrameEvent::NONE;
    } else {
        if (b == CAN) return FrameEvent::NONE;  // a cancel may be coming
        escaped_ = false;
        if (state_ == State::DATA && isFrameEnd(b)) {
            frameEnd_ = b;
            crcLength_ = 0;
            state_ = State::DATA_CRC;
            return FrameEvent::NONE;
        }
        if ((b & 0x60) == 0x40) b ^= ESCAPE_XOR;
        else if (b == ZRUB0) b = 0x7F;
        else if (b == ZRUB1) b = 0xFF;
        else return fail(FrameEvent::BAD_SUBPACKET);
    }
    if (state_ == State::DATA_CRC) {
        crc_[crcLength_++] = b;
        return crcLength_ == (dataCrc32_ ? 4u : 2u) ? finishSubpacket() : FrameEvent::NONE;
    }
    if (length_ >= capacity_) return fail(FrameEvent::BAD_SUBPACKET);
    data_[length_++] = b;
    return FrameEvent::NONE;
}

FrameEvent FrameReader::finishSubpacket() {
    bool good;
    if (dataCrc32_) {
        uint32_t crc = 0;
        for (int i = 0; i < 4; ++i) crc |= uint32_t(crc_[i]) << (8 * i);
        good = crc == ~crc32Update(crc32Register(data_, length_), frameEnd_);
    } else {
        good = uint16_t(crc_[0] << 8 | crc_[1]) == crc16Update(crc16(data_, length_), frameEnd_);
    }
    if (!good) return fail(FrameEvent::BAD_SUBPACKET);
    // ZCRCG and ZCRCQ keep the frame going; the next subpacket starts afresh.
    state_ = (frameEnd_ == ZCRCG || frameEnd_ == ZCRCQ) ? State::DATA : State::HUNT;
    packetDone_ = true;
    return FrameEvent::SUBPACKET;
}

FrameEvent FrameReader::fail(FrameEvent ev) {
    // After a garbled frame the other side will send a header again.
    state_ = State::HUNT;
    escaped_ = false;
    rawLength_ = 0;
    return ev;
}

}  // namespace comm::zmodem
