// The ZMODEM wire format, with no I/O of its own: the CRCs, ZDLE escaping,
// hex and binary headers, data subpackets, and a reader that is fed the
// bytes from the far side one at a time and reports headers, subpackets and
// cancels. The sender (comm/zmodem_machine.h) writes with the encoders and
// reads the receiver's answers with the reader; the tests' scripted
// receiver and the fuzz target use the same reader for the other direction.
//
// Facts from the published ZMODEM description (Omen Technology) and lrzsz's
// zm.c; values checked against the worked examples of that description.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

#include "comm/port.h"
#include "pc/ascii.h"
#include "comm/zmodem_crc.h"

namespace comm::zmodem {

// ---------------------------------------------------------------------------
// Special characters.
constexpr uint8_t ZPAD = '*';     // a frame starts with it
constexpr uint8_t ZDLE = 0x18;    // the escape character (Ctrl-X, the same as CAN)
constexpr uint8_t ZBIN = 'A';     // binary header, CRC-16
constexpr uint8_t ZHEX = 'B';     // hex header, CRC-16
constexpr uint8_t ZBIN32 = 'C';   // binary header, CRC-32
using comm::XON, comm::XOFF;  // the port's flow characters (comm/port.h)
using pc::ascii::CAN, pc::ascii::BS, pc::ascii::DLE, pc::ascii::CR, pc::ascii::LF;
constexpr uint8_t ESCAPE_XOR = 0x40;  // ZDLE b is sent for b, as b ^ 0x40
constexpr uint8_t HIGH_BIT = 0x80;
// Five CANs in a row end the session, whoever sends them.
constexpr int CANCEL_RUN = 5;

// Frame types (the header's type byte).
namespace frame {
constexpr uint8_t ZRQINIT = 0, ZRINIT = 1, ZSINIT = 2, ZACK = 3, ZFILE = 4, ZSKIP = 5, ZNAK = 6,
                  ZABORT = 7, ZFIN = 8, ZRPOS = 9, ZDATA = 10, ZEOF = 11, ZFERR = 12, ZCRC = 13,
                  ZCHALLENGE = 14, ZCOMPL = 15, ZCAN = 16, ZFREECNT = 17, ZCOMMAND = 18,
                  ZSTDERR = 19;
}  // namespace frame

// What follows ZDLE at the end of a data subpacket, and the two rubouts.
constexpr uint8_t ZCRCE = 'h';  // frame ends, no answer expected
constexpr uint8_t ZCRCG = 'i';  // frame goes on, no answer
constexpr uint8_t ZCRCQ = 'j';  // frame goes on, ZACK expected
constexpr uint8_t ZCRCW = 'k';  // frame ends, ZACK expected before more is sent
constexpr uint8_t ZRUB0 = 'l';  // stands for 0x7F
constexpr uint8_t ZRUB1 = 'm';  // stands for 0xFF

// ZRINIT capability flags, in ZF0.
namespace zrinit {
constexpr uint8_t CANFDX = 0x01, CANOVIO = 0x02, CANBRK = 0x04, CANFC32 = 0x20, ESCCTL = 0x40,
                  ESC8 = 0x80;
}

// ZFILE options: conversion in ZF0, management in ZF1.
constexpr uint8_t ZCBIN = 1, ZCRESUM = 3;
constexpr uint8_t ZMNEW = 5;  // transfer only when the source is newer

// The four header bytes in wire order. Flags are named from the end
// (ZF0 is the last byte sent), positions from the start (little-endian).
constexpr size_t ZF3 = 0, ZF2 = 1, ZF1 = 2, ZF0 = 3;
constexpr size_t ZP0 = 0, ZP1 = 1, ZP2 = 2, ZP3 = 3;
constexpr size_t HEADER_BYTES = 4;

struct Header {
    uint8_t type = 0;
    std::array<uint8_t, HEADER_BYTES> bytes{};

    uint32_t position() const {
        return uint32_t(bytes[ZP0]) | uint32_t(bytes[ZP1]) << 8 | uint32_t(bytes[ZP2]) << 16 |
               uint32_t(bytes[ZP3]) << 24;
    }
    static Header withPosition(uint8_t type, uint32_t pos) {
        return Header{type, {uint8_t(pos), uint8_t(pos >> 8), uint8_t(pos >> 16), uint8_t(pos >> 24)}};
    }
    static Header withFlags(uint8_t type, uint8_t zf0, uint8_t zf1 = 0, uint8_t zf2 = 0,
                            uint8_t zf3 = 0) {
        return Header{type, {zf3, zf2, zf1, zf0}};
    }
    friend bool operator==(const Header&, const Header&) = default;
};

// ---------------------------------------------------------------------------
// Escaping. ZDLE, XON and XOFF (and their high-bit forms) and DLE (0x10,
// 0x90) always go as ZDLE + (byte ^ 0x40); a CR right after '@' too, so a
// packet network's "CR @ CR" escape never appears; and every control
// character when the receiver asked for that (ESCCTL).
class Escaper {
public:
    void setEscapeControls(bool on) { escapeControls_ = on; }
    bool escapeControls() const { return escapeControls_; }
    // The byte last put on the wire (for the CR rule); raw writes tell it.
    void noteRaw(uint8_t byte) { last_ = byte; }
    void reset() { last_ = 0; }

    bool needsEscape(uint8_t b) const { return needsEscape(b, last_); }
    // Writes b (escaped when needed) at `out` and returns the end.
    uint8_t* put(uint8_t* out, uint8_t b) {
        out = putAfter(out, b, last_);
        last_ = out[-1];
        return out;
    }
    // The same for n bytes, as n calls of the one above would write them.
    // Most bytes of a file need no escape: they are found sixteen at a time
    // and copied as they are.
    uint8_t* put(uint8_t* out, const uint8_t* src, size_t n);

private:
    static const std::array<bool, 256> ALWAYS;

    bool needsEscape(uint8_t b, uint8_t last) const {
        if (ALWAYS[b]) return true;
        if (escapeControls_ && (b & 0x60) == 0) return true;
        return (b & 0x7F) == CR && (last & 0x7F) == '@';
    }
    uint8_t* putAfter(uint8_t* out, uint8_t b, uint8_t last) const {
        if (needsEscape(b, last)) {
            *out++ = ZDLE;
            b ^= ESCAPE_XOR;
        }
        *out++ = b;
        return out;
    }

    bool escapeControls_ = false;
    uint8_t last_ = 0;
};

// ---------------------------------------------------------------------------
// Encoders. Each writes into the caller's buffer and returns the length.

// ZPAD ZPAD ZDLE 'B', type and four bytes and the CRC-16 as lower-case hex
// pairs, CR, LF with bit 7 set, and XON except after ZFIN and ZACK.
constexpr size_t HEX_HEADER_MAX = 4 + 14 + 2 + 1;
size_t writeHexHeader(uint8_t* out, const Header& h);

// ZPAD ZDLE, then 'C' with CRC-32 or 'A' with CRC-16; all after that escaped.
constexpr size_t BINARY_HEADER_MAX = 3 + 2 * (1 + HEADER_BYTES + 4);
size_t writeBinaryHeader(uint8_t* out, const Header& h, bool crc32, Escaper& esc);

// What may follow the escaped data of a subpacket: ZDLE and the frame end,
// a CRC-32 with every byte escaped, and the XON after ZCRCW.
constexpr size_t SUBPACKET_TRAILER_MAX = 2 + 2 * 4 + 1;
// The room a subpacket of n data bytes may need in the worst case (every
// byte escaped).
constexpr size_t subpacketRoom(size_t n) { return 2 * n + SUBPACKET_TRAILER_MAX; }
// Data escaped, ZDLE and the frame end, the CRC (over the data and the frame
// end) escaped, and XON after ZCRCW.
size_t writeSubpacket(uint8_t* out, const uint8_t* data, size_t n, uint8_t frameEnd, bool crc32,
                      Escaper& esc);

// ---------------------------------------------------------------------------
// The reader.

enum class FrameEvent : uint8_t {
    NONE,           // nothing complete yet
    HEADER,         // header() holds a header with a good CRC
    BAD_HEADER,     // a header arrived garbled (bad CRC or a bad character in it)
    SUBPACKET,      // data()/dataLength()/frameEnd() hold a subpacket with a good CRC
    BAD_SUBPACKET,  // a subpacket with a bad CRC, a bad escape or too long
    CANCELLED,      // five CANs in a row
};

// Fed one byte at a time. While looking for a header, XON and XOFF are
// dropped and bit 7 is cleared (so a line with parity still finds frames);
// hex headers are read as 7-bit text, binary headers and subpackets as
// 8-bit escaped data.
//
// Subpackets are read only when the owner gives a data buffer: then a
// header of a type that carries data (ZFILE, ZDATA, ZSINIT, ZCOMMAND) is
// followed by subpackets in the header's CRC until ZCRCE or ZCRCW. Without a
// buffer (the sender, which never receives data) every header is followed by
// another header.
class FrameReader {
public:
    FrameReader() = default;
    FrameReader(uint8_t* dataBuffer, size_t capacity) : data_(dataBuffer), capacity_(capacity) {}

    FrameEvent feed(uint8_t byte);
    void reset();

    // A header has begun (ZPAD seen) and is not finished: its bytes are
    // still on the way.
    bool inHeader() const {
        return state_ == State::PAD || state_ == State::FORMAT || state_ == State::BINARY ||
               state_ == State::HEX;
    }
    bool inData() const { return state_ == State::DATA || state_ == State::DATA_CRC; }

    const Header& header() const { return header_; }
    uint8_t headerFormat() const { return format_; }  // ZBIN, ZHEX or ZBIN32
    const uint8_t* data() const { return data_; }
    size_t dataLength() const { return length_; }
    uint8_t frameEnd() const { return frameEnd_; }
    bool dataCrc32() const { return dataCrc32_; }

private:
    enum class State : uint8_t {
        HUNT,       // looking for ZPAD
        PAD,        // ZPAD seen, want more ZPAD or ZDLE
        FORMAT,     // ZPAD ZDLE seen, want 'A', 'B' or 'C'
        BINARY,     // escaped header bytes
        HEX,        // hex digits
        HEX_CR,     // after the hex CRC: an optional CR
        HEX_LF,     // after that CR: an optional LF
        DATA,       // escaped subpacket bytes
        DATA_CRC,   // escaped CRC bytes after the frame end
    };

    FrameEvent dispatch(uint8_t b);
    FrameEvent hunt(uint8_t b);
    FrameEvent binaryByte(uint8_t b);
    FrameEvent hexByte(uint8_t b);
    FrameEvent dataByte(uint8_t b);
    FrameEvent finishHeader();
    FrameEvent finishSubpacket();
    FrameEvent fail(FrameEvent ev);
    void afterHeader();
    bool carriesData(uint8_t type) const;

    uint8_t* data_ = nullptr;
    size_t capacity_ = 0;

    State state_ = State::HUNT;
    int cans_ = 0;
    bool escaped_ = false;  // the previous byte was ZDLE
    uint8_t format_ = 0;
    std::array<uint8_t, 1 + HEADER_BYTES + 4> raw_{};  // type, four bytes, CRC
    size_t rawLength_ = 0;
    bool highNibble_ = true;
    Header header_;
    size_t length_ = 0;
    uint8_t frameEnd_ = 0;
    bool dataCrc32_ = false;
    std::array<uint8_t, 4> crc_{};
    size_t crcLength_ = 0;
    bool packetDone_ = false;  // data() still holds the subpacket last reported
};

}  // namespace comm::zmodem
