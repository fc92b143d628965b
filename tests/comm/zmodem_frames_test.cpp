// The ZMODEM wire format on its own: CRC check values, the worked examples
// of the protocol description, the escaping rules, and the reader fed
// byte by byte.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "comm/zmodem.h"
#include "comm/zmodem_frames.h"

namespace {

using namespace comm::zmodem;

// A string_view carries its length, so NULs inside a std::string survive the copy. A bare literal
// passed here ends at its first NUL.
std::vector<uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

// The writer returns the length it wrote. Both arguments are evaluated before the string is built,
// so the buffer is filled by then in either order.
std::string hexHeader(const Header& h) {
    uint8_t out[HEX_HEADER_MAX];
    return std::string(reinterpret_cast<char*>(out), writeHexHeader(out, h));
}

// Every call starts a new Escaper, so no previous byte carries over from an earlier header or
// subpacket into the escaping of this one.
std::vector<uint8_t> binaryHeader(const Header& h, bool crc32) {
    uint8_t out[BINARY_HEADER_MAX];
    Escaper esc;
    return {out, out + writeBinaryHeader(out, h, crc32, esc)};
}

// The vector is first sized to the room subpacketRoom gives for this many data bytes, then cut to
// what the writer really produced. The CRC kind must match the header sent before it, because the
// reader takes the kind from the header's format.
std::vector<uint8_t> subpacket(const std::vector<uint8_t>& data, uint8_t end, bool crc32,
                               bool escapeControls = false) {
    std::vector<uint8_t> out(subpacketRoom(data.size()));
    Escaper esc;
    esc.setEscapeControls(escapeControls);
    out.resize(writeSubpacket(out.data(), data.data(), data.size(), end, crc32, esc));
    return out;
}

// Feeds a FrameReader one byte at a time and logs what it reports, leaving out NONE. The reader
// holds a pointer into buffer, so buffer must stay declared before it. Headers and packets are
// copied out at the very byte that completes them, before the next byte can change the reader's
// state.
struct Reader {
    std::vector<uint8_t> buffer = std::vector<uint8_t>(8192);
    FrameReader reader{buffer.data(), buffer.size()};
    std::vector<FrameEvent> events;
    std::vector<Header> headers;
    std::vector<std::vector<uint8_t>> packets;
    std::vector<uint8_t> ends;

    void feed(const std::vector<uint8_t>& bytes) {
        for (uint8_t b : bytes) {
            const FrameEvent ev = reader.feed(b);
            if (ev == FrameEvent::NONE) continue;
            events.push_back(ev);
            if (ev == FrameEvent::HEADER) headers.push_back(reader.header());
            if (ev == FrameEvent::SUBPACKET) {
                packets.emplace_back(reader.data(), reader.data() + reader.dataLength());
                ends.push_back(reader.frameEnd());
            }
        }
    }
    void feed(std::string_view s) { feed(bytesOf(s)); }
};

TEST(ZmodemCrc, CheckValuesOfTheCatalogue) {
    // These nine digits are the customary input for CRC check values. The 16-bit CRC starts from 0
    // and has no final inversion, so its result can be passed straight back in as a start value.
    const auto msg = bytesOf("123456789");
    EXPECT_EQ(crc16(msg.data(), msg.size()), 0x31C3);
    EXPECT_EQ(crc32(msg.data(), msg.size()), 0xCBF43926u);
    // Fed in two pieces, the registers carry on.
    EXPECT_EQ(crc16(msg.data() + 4, 5, crc16(msg.data(), 4)), 0x31C3);
    // crc32Register leaves out the final inversion, which is what lets a second call continue from
    // the first. The complement here supplies it once, at the end.
    EXPECT_EQ(~crc32Register(msg.data() + 4, 5, crc32Register(msg.data(), 4)), 0xCBF43926u);
}

TEST(ZmodemHeaders, HexHeadersOfTheWorkedExamples) {
    struct Case {
        Header header;
        std::string wire;
    };
    // The literals are split after \x18 because the B and the digits behind it would otherwise be
    // read as part of the hex escape. In the ZRINIT case, 01 is the type, 00000023 the four bytes
    // with the flags last, and be50 the CRC. The line end is CR and a line feed with bit 7 set,
    // then XON, except after ZACK and ZFIN.
    const Case cases[] = {
        {Header{frame::ZRQINIT, {}}, "**\x18" "B00000000000000\r\x8a\x11"},
        {Header::withFlags(frame::ZRINIT, 0x23), "**\x18" "B0100000023be50\r\x8a\x11"},
        {Header{frame::ZACK, {}}, "**\x18" "B0300000000eed2\r\x8a"},
        {Header{frame::ZSKIP, {}}, "**\x18" "B05000000002357\r\x8a\x11"},
        {Header{frame::ZNAK, {}}, "**\x18" "B0600000000cd85\r\x8a\x11"},
        {Header{frame::ZFIN, {}}, "**\x18" "B0800000000022d\r\x8a"},
        {Header::withPosition(frame::ZRPOS, 0), "**\x18" "B0900000000a87c\r\x8a\x11"},
    };
    for (const Case& c : cases) EXPECT_EQ(hexHeader(c.header), c.wire) << int(c.header.type);
}

TEST(ZmodemHeaders, BinaryZfileHeaderWithEitherCrc) {
    const Header zfile{frame::ZFILE, {}};
    // After the pad and ZDLE comes the format letter, C for CRC-32 and A for CRC-16, then type 4
    // and four zero bytes. The CRC is four bytes in the first form and two in the second, and none
    // of the bytes here needs escaping.
    EXPECT_EQ(binaryHeader(zfile, true),
              (std::vector<uint8_t>{0x2a, 0x18, 0x43, 0x04, 0, 0, 0, 0, 0xdd, 0x51, 0xa2, 0x33}));
    EXPECT_EQ(binaryHeader(zfile, false),
              (std::vector<uint8_t>{0x2a, 0x18, 0x41, 0x04, 0, 0, 0, 0, 0x89, 0x06}));
}

TEST(ZmodemHeaders, PositionsAreLittleEndianAndFlagsCountFromTheEnd) {
    const Header h = Header::withPosition(frame::ZDATA, 0x12345678);
    EXPECT_EQ(h.bytes, (std::array<uint8_t, 4>{0x78, 0x56, 0x34, 0x12}));
    EXPECT_EQ(h.position(), 0x12345678u);
    // ZF0 is the last of the four bytes and ZF1 the one before it, the reverse of how a position
    // is laid out, so bytes[0] stays zero when only these two are given.
    const Header f = Header::withFlags(frame::ZFILE, ZCRESUM, ZMNEW);
    EXPECT_EQ(f.bytes[ZF0], ZCRESUM);
    EXPECT_EQ(f.bytes[ZF1], ZMNEW);
    EXPECT_EQ(f.bytes[0], 0);
}

TEST(ZmodemSubpackets, FileInformationOfTheWorkedExample) {
    // The length is given because the text holds a NUL after the name and another at the end: 9 +
    // 1 + 28 + 1 = 39. The literal is split after the first \0 so that the digits 12 are not taken
    // into an octal escape.
    const std::string info("hello.txt\0" "12 14524770400 100644 0 1 12\0", 39);
    const std::vector<uint8_t> data = bytesOf(info);
    // The CRC covers the data and the frame end byte, but not the ZDLE that goes before that byte
    // on the wire.
    std::vector<uint8_t> withEnd = data;
    withEnd.push_back(ZCRCW);
    EXPECT_EQ(crc32(withEnd.data(), withEnd.size()), 0x9BB79AFBu);
    const auto wire = subpacket(data, ZCRCW, true);
    std::vector<uint8_t> want = data;
    // ZDLE and ZCRCW, then the CRC 0x9BB79AFB with its low byte first, then an XON.
    want.insert(want.end(), {0x18, 0x6b, 0xfb, 0x9a, 0xb7, 0x9b, 0x11});
    EXPECT_EQ(wire, want);
}

TEST(ZmodemEscaping, WhichBytesGoEscaped) {
    Escaper plain;
    Escaper controls;
    controls.setEscapeControls(true);
    for (int b = 0; b < 256; ++b) {
        // 0x98 is missing although it is ZDLE with bit 7 set, while DLE, XON and XOFF are listed
        // in both forms.
        const bool always = b == 0x10 || b == 0x11 || b == 0x13 || b == 0x18 || b == 0x90 || b == 0x91 ||
                            b == 0x93;
        EXPECT_EQ(plain.needsEscape(uint8_t(b)), always) << b;
        // The mask picks 0x00 to 0x1F and 0x80 to 0x9F, so with control escaping on, CR and 0x98
        // are escaped whatever came before them.
        EXPECT_EQ(controls.needsEscape(uint8_t(b)), always || (b & 0x60) == 0) << b;
    }
    // Rubouts and the high-bit ZDLE pass as they are; the reader takes them.
    for (uint8_t b : {uint8_t(0x7F), uint8_t(0xFF), uint8_t(0x98), uint8_t(CR), uint8_t(0x8D)})
        EXPECT_FALSE(plain.needsEscape(b)) << int(b);
}

TEST(ZmodemEscaping, CarriageReturnAfterAtSign) {
    struct Case {
        std::vector<uint8_t> in, out;
    };
    // Both bytes are compared without bit 7, so 0xC0 counts as '@' and 0x8D as CR. The escaped
    // form flips bit 6: CR 0x0D goes out as 0x4D, and 0x8D as 0xCD. A byte in between, as in the
    // '@', 'x', CR case, ends the effect of the '@'.
    const Case cases[] = {
        {{'@', CR}, {'@', ZDLE, CR ^ 0x40}},
        {{0xC0, 0x8D}, {0xC0, ZDLE, 0x8D ^ 0x40}},
        {{'A', CR}, {'A', CR}},
        {{'@', 'x', CR}, {'@', 'x', CR}},
        {{0x18, 0x11}, {ZDLE, 0x58, ZDLE, 0x51}},
    };
    for (const Case& c : cases) {
        // A byte becomes two at most, so twice the input is enough room. put returns the position
        // after its last byte, which gives the length.
        std::vector<uint8_t> out(2 * c.in.size());
        Escaper esc;
        out.resize(size_t(esc.put(out.data(), c.in.data(), c.in.size()) - out.data()));
        EXPECT_EQ(out, c.out);
    }
}

// The rules read straight, one byte after the other: what the escaper's
// block path (sixteen bytes at a time) must write.
std::vector<uint8_t> escapedByTheRules(const std::vector<uint8_t>& in, bool controls, uint8_t last) {
    std::vector<uint8_t> out;
    for (uint8_t b : in) {
        const bool always = (b & 0x7F) == 0x10 || (b & 0x7F) == XON || (b & 0x7F) == XOFF || b == ZDLE;
        const bool control = controls && (b & 0x60) == 0;
        const bool crAfterAt = (b & 0x7F) == CR && (last & 0x7F) == '@';
        // A byte that meets several of the conditions is still escaped just once.
        if (always || control || crAfterAt) {
            out.push_back(ZDLE);
            b ^= 0x40;
        }
        out.push_back(b);
        // This remembers the byte as sent, after the flip. With controls on, 0x00 leaves as ZDLE
        // '@', but a CR behind it is escaped anyway, so remembering the unflipped byte would give
        // the same output.
        last = b;
    }
    return out;
}

TEST(ZmodemEscaping, BlocksAreEscapedAsByteByByte) {
    std::vector<std::vector<uint8_t>> inputs;
    std::vector<uint8_t> every(256);
    for (int b = 0; b < 256; ++b) every[b] = uint8_t(b);
    inputs.push_back(every);
    inputs.emplace_back(every.rbegin(), every.rend());
    // Each byte after '@' and after 0xC0, in either half of a sixteen-byte
    // stride, at its ends and across them.
    for (int b = 0; b < 256; ++b) {
        for (uint8_t at : {uint8_t('@'), uint8_t(0xC0)}) {
            for (size_t place : {0, 6, 7, 8, 14, 15, 16, 30, 31}) {
                // The filler 'a' is never escaped, so only the pair under test can change the
                // output. The highest place writes index 32, inside the 40 bytes.
                std::vector<uint8_t> in(40, 'a');
                in[place] = at;
                in[place + 1] = uint8_t(b);
                inputs.push_back(in);
            }
        }
    }
    // Mixes of the bytes the rules single out, every length to 40.
    const uint8_t alphabet[] = {'@', 0xC0, CR, 0x8D, ZDLE, 0x98, XON, XOFF, 0x91, 0x93, 0x10, 0x90,
                                0x00, 0x80, 0x7F, 0xFF, 'a', 0x40 ^ CR};
    // The fixed seed makes a failing mix come back on every run.
    std::mt19937 rng(15);
    for (size_t n = 0; n <= 40; ++n) {
        for (int round = 0; round < 20; ++round) {
            std::vector<uint8_t> in(n);
            for (uint8_t& b : in) b = alphabet[rng() % sizeof alphabet];
            inputs.push_back(in);
        }
    }
    for (const std::vector<uint8_t>& in : inputs) {
        for (bool controls : {false, true}) {
            for (uint8_t before : {uint8_t(0), uint8_t('@'), uint8_t(0xC0)}) {
                Escaper esc;
                esc.setEscapeControls(controls);
                // Sets the byte the escaper believes went out last, the counterpart of the last
                // argument of escapedByTheRules.
                esc.noteRaw(before);
                // Split in two calls, so the CR rule also reaches across them.
                const size_t cut = in.size() / 3;
                // Two bytes for each input byte, and two more for the CR added at the end.
                std::vector<uint8_t> out(2 * in.size() + 2);
                uint8_t* end = esc.put(out.data(), in.data(), cut);
                end = esc.put(end, in.data() + cut, in.size() - cut);
                // The closing CR goes through the single-byte put and shows whether the block path
                // left the right last byte behind: an input ending in '@', or an empty one with
                // '@' before it, must give ZDLE 0x4D here.
                end = esc.put(end, CR);
                out.resize(size_t(end - out.data()));
                std::vector<uint8_t> whole = in;
                whole.push_back(CR);
                ASSERT_EQ(out, escapedByTheRules(whole, controls, before))
                    << "controls " << controls << " before " << int(before) << " length " << in.size();
            }
        }
    }
}

// The worst a block can do: every byte escaped, and its CRC as well. The
// work buffer takes it exactly (the vector's end is where ASan watches).
TEST(ZmodemEscaping, WorstCaseBlockFitsTheWorkBuffer) {
    struct Case {
        uint8_t fill;
        bool escapeControls;
    };
    // 0x00 is escaped only with control escaping on, the other three fill bytes in any case, so
    // each block doubles in size.
    for (const Case c : {Case{0x00, true}, Case{0x18, false}, Case{0x11, false}, Case{0x93, true}}) {
        const std::vector<uint8_t> block(comm::MAX_BLOCK_SIZE, c.fill);
        for (uint8_t end : {ZCRCW, ZCRCE, ZCRCG}) {
            for (bool crc32 : {true, false}) {
                std::vector<uint8_t> work(comm::WORK_BUFFER_SIZE);
                Escaper esc;
                esc.setEscapeControls(c.escapeControls);
                const size_t n = writeSubpacket(work.data(), block.data(), block.size(), end, crc32, esc);
                EXPECT_LE(n, work.size());
                // The lower bound proves that the case really is the worst one for the data: every
                // byte doubled, two bytes for ZDLE and the frame end, and a CRC of four or two
                // bytes even if none of them is escaped.
                EXPECT_GE(n, 2 * block.size() + 2 + (crc32 ? 4 : 2));
            }
        }
    }
    // Doubled data, two bytes for ZDLE and the frame end, eight for a CRC-32 with all four bytes
    // escaped, and one for a trailing XON.
    EXPECT_GE(comm::WORK_BUFFER_SIZE, 2 * comm::MAX_BLOCK_SIZE + 2 + 8 + 1);
}

TEST(ZmodemReader, ReadsEveryKindOfHeader) {
    const Header h = Header::withPosition(frame::ZRPOS, 123456);
    // Kind 0 is the hex header, 1 the binary one with CRC-16 and 2 the binary one with CRC-32.
    for (int kind = 0; kind < 3; ++kind) {
        Reader r;
        if (kind == 0) r.feed(hexHeader(h));
        else r.feed(binaryHeader(h, kind == 2));
        ASSERT_EQ(r.headers.size(), 1u) << kind;
        EXPECT_EQ(r.headers[0], h);
        EXPECT_EQ(r.reader.headerFormat(), kind == 0 ? ZHEX : kind == 1 ? ZBIN : ZBIN32);
    }
}

TEST(ZmodemReader, FindsHeadersInNoiseWithParityAndFlowControl) {
    Reader r;
    // Holds near misses of a header start: a lone star, two stars with a space where ZDLE belongs,
    // and a ZDLE followed by a letter that is no format. None of them may raise an event.
    r.feed("garbage * ** \x18Z more");
    std::string hex = hexHeader(Header::withFlags(frame::ZRINIT, 0x23));
    // A line with parity sets bit 7 here and there; XON/XOFF get in between.
    std::string noisy;
    for (size_t i = 0; i < hex.size(); ++i) {
        noisy += (i % 3 == 0 && hex[i] != '\x18') ? char(hex[i] | 0x80) : hex[i];
        // Index 6 is a digit of the first header byte, so the XON and the XOFF with bit 7 set land
        // in the middle of the hex digits and must be dropped there without upsetting the CRC.
        if (i == 6) noisy += "\x11\x93";
    }
    r.feed(noisy);
    r.feed(hexHeader(Header{frame::ZFIN, {}}));
    ASSERT_EQ(r.headers.size(), 2u);
    EXPECT_EQ(r.headers[0], Header::withFlags(frame::ZRINIT, 0x23));
    EXPECT_EQ(r.headers[1].type, frame::ZFIN);
    EXPECT_EQ(r.events, (std::vector<FrameEvent>{FrameEvent::HEADER, FrameEvent::HEADER}));
}

TEST(ZmodemReader, GarbledHeadersAreReportedAndTheNextOneIsRead) {
    const std::vector<std::string> garbled = {
        "**\x18" "B0900000000a87d\r\x8a",      // one CRC digit off
        "**\x18" "B09zz000000a87c\r\x8a",      // not a hex digit
    };
    for (const std::string& bad : garbled) {
        Reader r;
        r.feed(bad);
        r.feed(hexHeader(Header{frame::ZNAK, {}}));
        // Exactly one BAD_HEADER: the rest of the damaged line is skipped as noise, and the reader
        // is ready for the header behind it.
        EXPECT_EQ(r.events, (std::vector<FrameEvent>{FrameEvent::BAD_HEADER, FrameEvent::HEADER})) << bad;
    }
    auto bin = binaryHeader(Header::withPosition(frame::ZRPOS, 7), true);
    // Index 5 is the second position byte, after the pad, ZDLE, format, type and first position
    // byte. The flip turns position 7 into 263, which only the CRC can reveal.
    bin[5] ^= 0x01;
    Reader r;
    r.feed(bin);
    EXPECT_EQ(r.events, (std::vector<FrameEvent>{FrameEvent::BAD_HEADER}));
}

TEST(ZmodemReader, FiveCansCancelFourDoNot) {
    Reader four;
    // CAN and ZDLE are the same byte, 0x18, so a short run must pass as noise and leave the reader
    // able to find the next header.
    four.feed("\x18\x18\x18\x18" "x");
    four.feed(hexHeader(Header{frame::ZACK, {}}));
    EXPECT_EQ(four.events, (std::vector<FrameEvent>{FrameEvent::HEADER}));
    Reader five;
    five.feed("\x18\x18\x18\x18\x18");
    EXPECT_EQ(five.events, (std::vector<FrameEvent>{FrameEvent::CANCELLED}));
    // Also in the middle of a subpacket.
    Reader mid;
    mid.feed(binaryHeader(Header::withPosition(frame::ZDATA, 0), true));
    // The cancel is the only event: the unfinished subpacket is not reported as bad as well.
    mid.feed("some data\x18\x18\x18\x18\x18");
    EXPECT_EQ(mid.events, (std::vector<FrameEvent>{FrameEvent::HEADER, FrameEvent::CANCELLED}));
}

TEST(ZmodemReader, SubpacketsRoundTripInBothCrcs) {
    std::mt19937 rng(7);
    for (bool crc32 : {true, false}) {
        for (bool escapeControls : {false, true}) {
            Reader r;
            r.feed(binaryHeader(Header::withPosition(frame::ZDATA, 0), crc32));
            std::vector<std::vector<uint8_t>> sent;
            // ZCRCG and ZCRCQ keep the frame open, so the next subpacket follows without a header.
            // ZCRCE closes it and has to stay last, or the ZEOF header below would be read as
            // data.
            const uint8_t ends[] = {ZCRCG, ZCRCQ, ZCRCG, ZCRCE};
            for (uint8_t end : ends) {
                // Lengths run from 0 to 1024, so an empty subpacket is allowed too.
                std::vector<uint8_t> data(rng() % 1025);
                for (auto& b : data) b = uint8_t(rng());
                sent.push_back(data);
                // The reader is not told about control escaping. It undoes any escaped byte the
                // same way, so both settings must give back the same data.
                r.feed(subpacket(data, end, crc32, escapeControls));
            }
            r.feed(binaryHeader(Header::withPosition(frame::ZEOF, 9), crc32));
            EXPECT_EQ(r.packets, sent);
            EXPECT_EQ(r.ends, (std::vector<uint8_t>(std::begin(ends), std::end(ends))));
            ASSERT_EQ(r.headers.size(), 2u);
            EXPECT_EQ(r.headers[1].type, frame::ZEOF);
        }
    }
}

TEST(ZmodemReader, DamagedOrOverlongSubpacketsAreReported) {
    Reader r;
    r.feed(binaryHeader(Header::withPosition(frame::ZDATA, 0), true));
    auto pkt = subpacket(bytesOf("abcdef"), ZCRCG, true);
    // Turns 'c' into 'C'. The framing stays intact, so the CRC is the only thing that can catch
    // it.
    pkt[2] ^= 0x20;
    r.feed(pkt);
    EXPECT_EQ(r.events.back(), FrameEvent::BAD_SUBPACKET);

    std::vector<uint8_t> small(16);
    FrameReader tiny(small.data(), small.size());
    std::vector<uint8_t> stream = binaryHeader(Header::withPosition(frame::ZDATA, 0), true);
    // One byte more than the buffer holds. The overflow is reported once, and what is left of the
    // subpacket, its end and CRC included, raises nothing further.
    auto big = subpacket(std::vector<uint8_t>(17, 'x'), ZCRCE, true);
    stream.insert(stream.end(), big.begin(), big.end());
    std::vector<FrameEvent> events;
    for (uint8_t b : stream)
        if (FrameEvent ev = tiny.feed(b); ev != FrameEvent::NONE) events.push_back(ev);
    EXPECT_EQ(events, (std::vector<FrameEvent>{FrameEvent::HEADER, FrameEvent::BAD_SUBPACKET}));
}

TEST(ZmodemReader, RuboutsAndEscapesDecode) {
    Reader r;
    r.feed(binaryHeader(Header::withPosition(frame::ZDATA, 0), false));
    std::vector<uint8_t> data = {0x7F, 0xFF, 0x18, 0x00};
    // ZRUB0 and ZRUB1 stand for 0x7F and 0xFF and are not undone by the bit flip, unlike 0x58,
    // which gives 0x18. The 0x00 comes unescaped.
    std::vector<uint8_t> wire = {ZDLE, ZRUB0, ZDLE, ZRUB1, ZDLE, 0x58, 0x00, ZDLE, ZCRCE};
    // The CRC is taken over the decoded bytes and the frame end, not over the wire bytes. It is
    // appended high byte first and without escaping, so other data whose CRC contains 0x18 would
    // need a ZDLE added here.
    const uint16_t crc = crc16Update(crc16(data.data(), data.size()), ZCRCE);
    wire.push_back(uint8_t(crc >> 8));
    wire.push_back(uint8_t(crc));
    r.feed(wire);
    ASSERT_EQ(r.packets.size(), 1u);
    EXPECT_EQ(r.packets[0], data);
}

// The sender's reader has no data buffer: whatever header type comes, the
// next one is a header again.
TEST(ZmodemReader, WithoutADataBufferOnlyHeadersAreRead) {
    FrameReader headersOnly;
    // With a buffer, a ZDATA header makes the reader expect subpackets, and the hex header right
    // behind it would be taken as data.
    std::vector<uint8_t> stream = binaryHeader(Header::withPosition(frame::ZDATA, 0), true);
    const std::string next = hexHeader(Header::withPosition(frame::ZRPOS, 5));
    stream.insert(stream.end(), next.begin(), next.end());
    int headers = 0;
    for (uint8_t b : stream)
        if (headersOnly.feed(b) == FrameEvent::HEADER) ++headers;
    EXPECT_EQ(headers, 2);
    EXPECT_EQ(headersOnly.header().position(), 5u);
}

TEST(ZmodemReader, HexHeaderWithDataUsesCrc16AndEatsItsLineEnd) {
    Reader r;
    r.feed(hexHeader(Header{frame::ZFILE, {}}));
    // The CR and line feed that end the hex header come directly before this subpacket and must
    // not appear in its data. The length 7 counts both NULs, and the split literal keeps the digit
    // 5 out of the octal escape.
    r.feed(subpacket(bytesOf(std::string_view("name\0" "5\0", 7)), ZCRCW, false));
    ASSERT_EQ(r.packets.size(), 1u);
    EXPECT_EQ(r.packets[0], bytesOf(std::string("name\0" "5\0", 7)));
}

}  // namespace
