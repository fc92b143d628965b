// The ZMODEM sender against a scripted receiver on COM1, on the UART and on
// the resident FOSSIL: clean sends, the receiver's choices (CRC-16, ESCCTL,
// resume, skip, buffer size), the protocol corners a real receiver rarely
// shows, every time limit, and the results it leaves.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "comm/zmodem.h"
#include "comm/zmodem_machine.h"
#include "pc/cpu.h"
#include "zmodem_fixture.h"

namespace {

using namespace comm;
using zmodem_test::ScriptedReceiver;
using zmodem_test::ZmodemTest;
namespace zm = comm::zmodem;
namespace zs = comm::zmodem_status;
using zm::frame::ZACK;
using zm::frame::ZDATA;
using zm::frame::ZEOF;
using zm::frame::ZFILE;
using zm::frame::ZFIN;
using zm::frame::ZNAK;
using zm::frame::ZRPOS;
using zm::frame::ZRQINIT;

class SenderTest : public ZmodemTest {
protected:
    void SetUp() override { boot(); }
};

// ---- clean sends ---------------------------------------------------------------

struct SizeCase {
    bool fossil;
    size_t size;
};

std::string sizeName(const SizeCase& c) { return std::to_string(c.size) + (c.fossil ? "_Fossil" : "_Uart"); }
void PrintTo(const SizeCase& c, std::ostream* os) { *os << sizeName(c); }

class SenderSizeTest : public ZmodemTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(SenderSizeTest, FileArrivesIdentical) {
    boot(GetParam().fossil);
    rx_->introduce();
    const std::string data = randomData(GetParam().size, unsigned(GetParam().size));
    const std::string path = writeFile("SIZE.BIN", data);
    EXPECT_EQ(send(path), 0);
    ASSERT_EQ(rx_->files.size(), 1u);
    EXPECT_TRUE(rx_->files[0].data == data);
    EXPECT_EQ(rx_->files[0].info.substr(0, 9), std::string("size.bin\0", 9));
    EXPECT_EQ(zmodem_->protocol.bytesSent, int32_t(data.size()));
    EXPECT_EQ(zmodem_->protocol.totalErrors, 0);
    EXPECT_TRUE(rx_->finReceived);
    EXPECT_EQ(rx_->wire.substr(rx_->wire.size() - 2), "OO");
    EXPECT_EQ(rx_->badPackets + rx_->badHeaders, 0);
}

INSTANTIATE_TEST_SUITE_P(BothDrivers, SenderSizeTest,
                         ::testing::Values(SizeCase{false, 0}, SizeCase{false, 1}, SizeCase{false, 1023},
                                           SizeCase{false, 1024}, SizeCase{false, 1025},
                                           SizeCase{false, 100000}, SizeCase{true, 0}, SizeCase{true, 1},
                                           SizeCase{true, 1025}, SizeCase{true, 100000}),
                         [](const auto& info) { return sizeName(info.param); });

TEST_F(SenderTest, StartsWithRzAndAHexZrqinit) {
    rx_->introduce();
    send(writeFile("A.TXT", "x"));
    EXPECT_EQ(rx_->wire.substr(0, 3), "rz\r");
    EXPECT_EQ(rx_->wire.substr(3, 21), "**\x18" "B00000000000000\r\x8a\x11");
}

TEST_F(SenderTest, Crc16ReceiverGetsCrc16FramesAndCrc32ReceiverCrc32Ones) {
    for (bool crc32 : {false, true}) {
        boot();
        rx_->flags = crc32 ? zm::zrinit::CANFC32 : 0;
        rx_->introduce();
        const std::string data = randomData(5000);
        EXPECT_EQ(send(writeFile("C.BIN", data)), 0);
        ASSERT_EQ(rx_->files.size(), 1u);
        EXPECT_TRUE(rx_->files[0].data == data);
        for (const auto& h : rx_->headers) {
            if (h.header.type == ZRQINIT || h.header.type == ZFIN) continue;
            EXPECT_EQ(h.format, crc32 ? zm::ZBIN32 : zm::ZBIN) << int(h.header.type);
        }
    }
}

TEST_F(SenderTest, EscctlReceiverSeesNoBareControlCharacterInData) {
    rx_->flags |= zm::zrinit::ESCCTL;
    rx_->introduce();
    std::string data(4096, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = char(i);
    EXPECT_EQ(send(writeFile("E.BIN", data)), 0);
    ASSERT_EQ(rx_->files.size(), 1u);
    EXPECT_TRUE(rx_->files[0].data == data);
    ASSERT_FALSE(rx_->dataWire.empty());
    for (char c : rx_->dataWire) {
        const uint8_t b = uint8_t(c);
        if ((b & 0x60) == 0) {
            EXPECT_TRUE(b == zm::ZDLE || b == zm::XON) << int(b);
        }
    }
}

TEST_F(SenderTest, ZfileCarriesNameSizeAndOctalTime) {
    rx_->introduce();
    const std::string path = writeFile("Hello.Txt", "hello world!");
    EXPECT_EQ(send(path), 0);
    ASSERT_EQ(rx_->files.size(), 1u);
    const std::string& info = rx_->files[0].info;
    const size_t nul = info.find('\0');
    EXPECT_EQ(info.substr(0, nul), "hello.txt");
    const std::string rest = info.substr(nul + 1);
    ASSERT_GE(rest.size(), 16u);
    EXPECT_EQ(rest.substr(0, 3), "12 ");
    EXPECT_EQ(rest.size(), 3 + 12 + 1u);  // 12 octal digits and the closing NUL
    EXPECT_EQ(rest.find_first_not_of("01234567", 3), 15u);
    EXPECT_EQ(rest.back(), '\0');
    const zm::Header* zfile = nullptr;
    for (const auto& h : rx_->headers)
        if (h.header.type == ZFILE) zfile = &h.header;
    ASSERT_NE(zfile, nullptr);
    EXPECT_EQ(zfile->bytes[zm::ZF1], zm::ZMNEW);
    EXPECT_EQ(zfile->bytes[zm::ZF0], 0);
}

// The host's time zone for one test: DOS stamps are local time.
class ScopedZone {
public:
    explicit ScopedZone(const char* zone) {
        if (const char* tz = std::getenv("TZ")) saved_ = tz;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ScopedZone() {
        if (saved_) ::setenv("TZ", saved_->c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }
    ScopedZone(const ScopedZone&) = delete;
    ScopedZone& operator=(const ScopedZone&) = delete;

private:
    std::optional<std::string> saved_;
};

TEST(ZmodemFileInfo, NameOrPathLowerCasedWithSlashesAndTheStamp) {
    const ScopedZone zone("UTC0");
    struct Case {
        const char* path;
        uint16_t options;
        int32_t stamp;
        std::string want;
    };
    // 2023-11-14 22:13:20 as DOS packs it: date (43 << 9 | 11 << 5 | 14), time (22 << 11 | 13 << 5 | 10).
    const int32_t stamp = int32_t(uint32_t((43 << 9) | (11 << 5) | 14) << 16 | ((22 << 11) | (13 << 5) | 10));
    const Case cases[] = {
        {"C:\\DOOR\\FILES\\README.TXT", 0, 0, std::string("readme.txt\0" "42\0", 14)},
        {"C:\\DOOR\\FILES\\README.TXT", OPTION_SEND_PATH, 0, std::string("c:/door/files/readme.txt\0" "42\0", 28)},
        {"A:NAME.EXT", 0, stamp, std::string("name.ext\0" "42 014524770400\0", 25)},
    };
    for (const Case& c : cases) {
        ProtocolRecord r;
        r.pathName = c.path;
        r.protocolOptions = c.options;
        r.fileSize = 42;
        r.fileTime = c.stamp;
        uint8_t out[FILE_INFO_MAX];
        const uint16_t n = buildFileInfo(r, out);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), c.want) << c.path;
    }
}

// DOS stamps are local time, ZMODEM's are UTC: the zone's offset (and its
// summer time) comes off.
TEST(ZmodemFileInfo, StampIsSentInUtc) {
    struct Case {
        const char* zone;
        int32_t stamp;
        uint32_t want;
    };
    auto pack = [](int y, int mo, int d, int h, int mi, int s) {
        return int32_t(uint32_t(((y - 1980) << 9) | (mo << 5) | d) << 16 | uint32_t((h << 11) | (mi << 5) | (s / 2)));
    };
    const Case cases[] = {
        {"UTC0", pack(2023, 11, 14, 22, 13, 20), 1700000000u},
        {"CET-1CEST,M3.5.0,M10.5.0/3", pack(2023, 11, 14, 23, 13, 20), 1700000000u},
        {"CET-1CEST,M3.5.0,M10.5.0/3", pack(2023, 7, 1, 14, 0, 0), 1688212800u},  // 12:00 UTC, in summer time
        {"EST5EDT,M3.2.0,M11.1.0", pack(2023, 11, 14, 17, 13, 20), 1700000000u},
    };
    for (const Case& c : cases) {
        const ScopedZone zone(c.zone);
        EXPECT_EQ(unixTimeOfDosStamp(c.stamp), c.want) << c.zone;
    }
}

// ---- the receiver's choices ----------------------------------------------------

TEST_F(SenderTest, ResumesWhereTheReceiverAsks) {
    const std::string data = randomData(10000);
    rx_->prefill = data.substr(0, 4321);
    rx_->introduce();
    EXPECT_EQ(send(writeFile("R.BIN", data)), 0);
    ASSERT_EQ(rx_->files.size(), 1u);
    EXPECT_TRUE(rx_->files[0].data == data);
    EXPECT_EQ(protocolInitialOffset(zmodem_->protocol), 4321);
    EXPECT_EQ(rx_->headers[2].header.type, ZDATA);
    EXPECT_EQ(rx_->headers[2].header.position(), 4321u);
}

TEST_F(SenderTest, ReceiverBufferSizeGetsZcrcwAndWaitsForZack) {
    rx_->bufferSize = 2048;
    rx_->introduce();
    const std::string data = randomData(10000);
    EXPECT_EQ(send(writeFile("W.BIN", data)), 0);
    ASSERT_EQ(rx_->files.size(), 1u);
    EXPECT_TRUE(rx_->files[0].data == data);
    // Two blocks per window: a ZDATA header for each window of the file.
    EXPECT_EQ(rx_->count(ZDATA), 5);
}

TEST_F(SenderTest, SkippedOnlyFileEndsWithNothingSent) {
    rx_->skipFiles = true;
    rx_->introduce();
    EXPECT_EQ(send(writeFile("S.BIN", "data")), zs::NOTHING_SENT);
    EXPECT_EQ(rx_->count(ZDATA), 0);
    EXPECT_TRUE(rx_->finReceived);
    EXPECT_EQ(zmodem_->lastStatus, zs::SKIPPED);
}

TEST_F(SenderTest, WildcardSendsEveryMatchAndSkipsWhatTheReceiverSkips) {
    writeFile("ONE.DAT", "first");
    writeFile("TWO.DAT", "second");
    writeFile("OTHER.TXT", "not this");
    rx_->onInfo = [](ScriptedReceiver& r, const std::string& info) {
        if (info.substr(0, 8) != std::string("one.dat\0", 8)) return false;
        r.reply(zm::Header{zm::frame::ZSKIP, {}});
        return true;
    };
    rx_->introduce();
    EXPECT_EQ(send(dir_ + "/*.DAT"), 0);
    ASSERT_EQ(rx_->files.size(), 1u);
    EXPECT_EQ(rx_->files[0].info.substr(0, 8), std::string("two.dat\0", 8));
    EXPECT_EQ(rx_->files[0].data, "second");
    EXPECT_EQ(rx_->count(ZFILE), 2);
}

TEST_F(SenderTest, MasksThatNameNothing) {
    struct Case {
        std::string mask;
        uint16_t result;
    };
    const Case cases[] = {
        {dir_ + "/NONE*.BIN", zs::NOTHING_SENT},
        {dir_ + "/MISSING.BIN", zs::NOTHING_SENT},
        {"", zs::NO_FILE_MASK},
        {dir_ + "/NODIR/*.BIN", zs::PATH_NOT_FOUND},
    };
    for (const Case& c : cases) {
        boot();
        rx_->introduce();
        EXPECT_EQ(send(c.mask), c.result) << c.mask;
        EXPECT_EQ(rx_->count(ZFILE), 0) << c.mask;
        EXPECT_TRUE(rx_->finReceived) << c.mask;
    }
}

// ---- corners -------------------------------------------------------------------

// A receiver started first answers our ZRQINIT with a second ZRINIT, which
// may arrive after our ZFILE: no error, and never a ZNAK.
TEST_F(SenderTest, SecondZrinitWhileAwaitingTheFileAnswerIsIgnored) {
    rx_->introduce();
    rx_->onHeader = [](ScriptedReceiver& r, const zm::Header& h) {
        if (h.type != ZFILE) return false;
        r.reply(r.initHeader());
        r.reply(r.initHeader());
        return true;
    };
    const std::string data = randomData(3000);
    EXPECT_EQ(send(writeFile("Z.BIN", data)), 0);
    ASSERT_EQ(rx_->files.size(), 1u);
    EXPECT_TRUE(rx_->files[0].data == data);
    EXPECT_EQ(rx_->count(ZNAK), 0);
    EXPECT_EQ(zmodem_->protocol.totalErrors, 0);
}

TEST_F(SenderTest, ZrposBeyondTheEndIsABadHeader) {
    rx_->introduce();
    int answers = 0;
    rx_->onInfo = [&answers](ScriptedReceiver& r, const std::string&) {
        if (answers++ > 0) return false;
        // The first answer to ZFILE asks for a place past the end.
        r.reply(zm::Header::withPosition(ZRPOS, 100000));
        return true;
    };
    rx_->onHeader = [](ScriptedReceiver& r, const zm::Header& h) {
        // After the bad one was refused, the receiver asks properly.
        if (h.type == ZNAK && r.count(ZDATA) == 0) r.reply(zm::Header::withPosition(ZRPOS, 0));
        return false;
    };
    rx_->onPacket = [](ScriptedReceiver& r, const uint8_t*, size_t, uint8_t) {
        // Mid-file, a position far beyond the end, and one at -1.
        if (r.packetSizes.size() == 2 && r.packetsInFrame == 3) {
            r.reply(zm::Header::withPosition(ZRPOS, 0x7FFFFFFF));
            r.reply(zm::Header::withPosition(ZRPOS, 0xFFFFFFFF));
        }
        return false;
    };
    const std::string data = randomData(6000);
    EXPECT_EQ(send(writeFile("B.BIN", data)), 0);
    ASSERT_EQ(rx_->files.size(), 1u);
    EXPECT_TRUE(rx_->files[0].data == data);
    EXPECT_GE(rx_->count(ZNAK), 1);
    EXPECT_GE(zmodem_->protocol.totalErrors, 1);
    EXPECT_LE(zmodem_->protocol.bytesSent, int32_t(data.size()));
}

TEST_F(SenderTest, ZrposAtTheEndGoesStraightToEof) {
    const std::string data = randomData(2000);
    rx_->prefill = data;
    rx_->introduce();
    EXPECT_EQ(send(writeFile("F.BIN", data)), 0);
    ASSERT_EQ(rx_->files.size(), 1u);
    EXPECT_TRUE(rx_->files[0].data == data);
    EXPECT_EQ(rx_->packetSizes, (std::vector<size_t>{0}));
}

TEST_F(SenderTest, BlockSizeFallsToAQuarterAndComesBack) {
    rx_->introduce();
    int refused = 0;
    // Every new data stream is refused at its first subpacket, three times
    // over.
    rx_->onPacket = [&refused](ScriptedReceiver& r, const uint8_t*, size_t n, uint8_t) {
        if (refused >= 3 || r.packetsInFrame != 1) return false;
        ++refused;
        r.packetSizes.push_back(n);  // seen, but not kept
        r.refuse();
        return true;
    };
    const std::string data = randomData(20000);
    EXPECT_EQ(send(writeFile("K.BIN", data)), 0);
    ASSERT_EQ(rx_->files.size(), 1u);
    EXPECT_TRUE(rx_->files[0].data == data);
    const auto& s = rx_->packetSizes;
    ASSERT_GE(s.size(), 10u);
    // Refused at 1024, 512 and 256; then 256 five times, then full size.
    EXPECT_EQ(std::vector<size_t>(s.begin(), s.begin() + 10),
              (std::vector<size_t>{1024, 512, 256, 256, 256, 256, 256, 256, 1024, 1024}));
    EXPECT_EQ(zmodem_->protocol.totalErrors, 3);
}

TEST_F(SenderTest, GarbledAnswersAreCountedAndTheSendGoesOn) {
    int garbled = 0;
    rx_->onHeader = [&garbled](ScriptedReceiver& r, const zm::Header& h) {
        if (h.type == ZRQINIT && garbled == 0) {
            ++garbled;
            r.replyRaw("**\x18" "B0100000023ffff\r\x8a\x11");  // bad CRC
            return true;
        }
        if (h.type == ZDATA && garbled == 1) {
            ++garbled;
            r.replyRaw("**\x18" "B09zz\r\n");  // not hex at all
            r.replyRaw("random line noise *\x18Q");
        }
        return false;
    };
    const std::string data = randomData(8000);
    EXPECT_EQ(send(writeFile("G.BIN", data)), 0);
    ASSERT_EQ(rx_->files.size(), 1u);
    EXPECT_TRUE(rx_->files[0].data == data);
    EXPECT_GE(zmodem_->protocol.totalErrors, 2);
    EXPECT_GE(rx_->count(ZRQINIT), 2);
    // The garbled header during the data was answered with a binary ZNAK.
    uint8_t znak[zm::BINARY_HEADER_MAX];
    zm::Escaper esc;
    const size_t n = zm::writeBinaryHeader(znak, zm::Header{ZNAK, {}}, true, esc);
    EXPECT_NE(rx_->wire.find(std::string(reinterpret_cast<char*>(znak), n)), std::string::npos);
}

TEST_F(SenderTest, ZnakStormEndsInBoundedTime) {
    rx_->introduce();
    rx_->onPacket = [](ScriptedReceiver& r, const uint8_t*, size_t, uint8_t) {
        r.reply(zm::Header{ZNAK, {}});
        return false;
    };
    const std::string data = randomData(30000);
    const uint16_t result = send(writeFile("N.BIN", data));
    if (result == 0) {
        ASSERT_EQ(rx_->files.size(), 1u);
        EXPECT_TRUE(rx_->files[0].data == data);
    } else {
        EXPECT_EQ(result, status::TIMED_OUT);
    }
}

TEST_F(SenderTest, ZrposStormAtOnePlaceEndsAfterTheRetryLimit) {
    rx_->introduce();
    rx_->onPacket = [](ScriptedReceiver& r, const uint8_t*, size_t, uint8_t) {
        if (r.packetsInFrame == 1) r.refuse();
        return true;
    };
    EXPECT_EQ(send(writeFile("P.BIN", randomData(5000))), status::TIMED_OUT);
    EXPECT_EQ(rx_->count(ZDATA), int(DATA_RETRY_LIMIT) + 1);
}

// A full-duplex receiver is asked where it stands every few KiB, and the
// data never runs further ahead of its answer than the window.
TEST_F(SenderTest, DataStaysWithinTheWindowOfWhatTheReceiverConfirmed) {
    rx_->introduce();
    const std::string data = randomData(60000);
    EXPECT_EQ(send(writeFile("Q.BIN", data)), 0);
    ASSERT_EQ(rx_->files.size(), 1u);
    EXPECT_TRUE(rx_->files[0].data == data);
    size_t sinceQuery = 0;
    int queries = 0;
    for (size_t i = 0; i < rx_->packetEnds.size(); ++i) {
        sinceQuery += rx_->packetSizes[i];
        if (rx_->packetEnds[i] != zm::ZCRCQ) continue;
        ++queries;
        EXPECT_EQ(sinceQuery, WINDOW_QUERY_BYTES);
        sinceQuery = 0;
    }
    EXPECT_EQ(queries, int(data.size() / WINDOW_QUERY_BYTES));

    // A receiver that leaves the queries unanswered holds the data back:
    // a window's worth, then the send waits and tries again from where the
    // receiver last stood.
    boot();
    rx_->ackQueries = false;
    rx_->introduce();
    size_t mostAhead = 0;
    rx_->onPacket = [&mostAhead](ScriptedReceiver& r, const uint8_t*, size_t n, uint8_t) {
        mostAhead = std::max(mostAhead, size_t(r.position() + n - r.told));
        return false;
    };
    const std::string more = randomData(100000, 9);
    EXPECT_EQ(send(writeFile("W.BIN", more)), 0);
    ASSERT_EQ(rx_->files.size(), 1u);
    EXPECT_TRUE(rx_->files[0].data == more);
    EXPECT_LE(mostAhead, size_t(WINDOW_BYTES));
    EXPECT_GE(mostAhead, size_t(WINDOW_BYTES) - MAX_BLOCK_SIZE);
}

// A receiver's request that was overtaken on the line (for a place before
// one it asked for since) must not break off the good restart.
TEST_F(SenderTest, OvertakenZrposIsNotObeyed) {
    rx_->introduce();
    bool replayed = false;
    rx_->onPacket = [&replayed](ScriptedReceiver& r, const uint8_t*, size_t, uint8_t) {
        if (r.packetSizes.size() == 3 && r.packetsInFrame == 4) r.refuse();  // asks for 3072
        if (!replayed && r.position() >= 20000) {
            replayed = true;
            r.reply(zm::Header::withPosition(ZRPOS, 1024));  // long after: an old request
        }
        return false;
    };
    const std::string data = randomData(40000);
    EXPECT_EQ(send(writeFile("O.BIN", data)), 0);
    ASSERT_EQ(rx_->files.size(), 1u);
    EXPECT_TRUE(rx_->files[0].data == data);
    int restarts = 0;
    for (const auto& h : rx_->headers) restarts += h.header.type == ZDATA && h.header.position() < 3072;
    EXPECT_EQ(restarts, 1);  // only the first frame began there
    EXPECT_EQ(zmodem_->protocol.totalErrors, 1);
}

TEST_F(SenderTest, ChallengeIsEchoedAndCrcRequestAnswered) {
    const std::string data = randomData(3000);
    rx_->onHeader = [](ScriptedReceiver& r, const zm::Header& h) {
        if (h.type != ZRQINIT) return false;
        r.reply(zm::Header{zm::frame::ZCHALLENGE, {1, 2, 3, 4}});
        r.reply(r.initHeader());
        return true;
    };
    rx_->onInfo = [](ScriptedReceiver& r, const std::string&) {
        if (r.count(zm::frame::ZCRC) > 0) return false;
        r.reply(zm::Header::withPosition(zm::frame::ZCRC, 0));
        return true;
    };
    uint32_t crcReply = 0;
    bool acked = false;
    auto previous = rx_->onHeader;
    rx_->onHeader = [&](ScriptedReceiver& r, const zm::Header& h) {
        if (h.type == ZACK && h.bytes == std::array<uint8_t, 4>{1, 2, 3, 4}) acked = true;
        if (h.type == zm::frame::ZCRC) {
            crcReply = h.position();
            r.reply(zm::Header::withPosition(ZRPOS, 0));
            return true;
        }
        return previous(r, h);
    };
    EXPECT_EQ(send(writeFile("H.BIN", data)), 0);
    EXPECT_TRUE(acked);
    EXPECT_EQ(crcReply, zm::crc32(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
    ASSERT_EQ(rx_->files.size(), 1u);
    EXPECT_TRUE(rx_->files[0].data == data);
}

// ---- cancels -------------------------------------------------------------------

TEST_F(SenderTest, ReceiverCancelsWithCansOrAbortHeaders) {
    struct Case {
        std::string answer;
    };
    uint8_t abortHeader[zm::HEX_HEADER_MAX];
    const size_t abortLength = zm::writeHexHeader(abortHeader, zm::Header{zm::frame::ZABORT, {}});
    uint8_t ferrHeader[zm::HEX_HEADER_MAX];
    const size_t ferrLength = zm::writeHexHeader(ferrHeader, zm::Header{zm::frame::ZFERR, {}});
    const Case cases[] = {
        {"\x18\x18\x18\x18\x18\x18\x18\x18\b\b\b\b\b\b\b\b"},
        {std::string(reinterpret_cast<char*>(abortHeader), abortLength)},
        {std::string(reinterpret_cast<char*>(ferrHeader), ferrLength)},
    };
    for (const Case& c : cases) {
        boot();
        rx_->introduce();
        const std::string answer = c.answer;
        rx_->onHeader = [answer](ScriptedReceiver& r, const zm::Header& h) {
            if (h.type == ZDATA && r.count(ZDATA) == 1) r.replyRaw(answer);
            return false;
        };
        EXPECT_EQ(send(writeFile("X.BIN", randomData(50000))), zs::CANCELLED);
        EXPECT_TRUE(rx_->files.empty());
    }
}

bool gAbortNow = false;
bool abortWhenAsked() { return gAbortNow; }

TEST_F(SenderTest, SysopAbortSendsTheCancelSequenceWhole) {
    rx_->introduce();
    rx_->echoCancel = true;
    setAbortHook(port_, abortWhenAsked);
    gAbortNow = false;
    rx_->onPacket = [](ScriptedReceiver& r, const uint8_t*, size_t, uint8_t) {
        if (r.packetSizes.size() == 3) gAbortNow = true;
        return false;
    };
    EXPECT_EQ(send(writeFile("A.BIN", randomData(100000))), zs::CANCELLED);
    gAbortNow = false;
    // The sequence reached the receiver, nothing after it.
    const std::string tail = std::string(8, '\x18') + std::string(10, '\b');
    ASSERT_GE(rx_->wire.size(), tail.size());
    EXPECT_EQ(rx_->wire.substr(rx_->wire.size() - tail.size()), tail);
    EXPECT_TRUE(rx_->cancelled);
    EXPECT_LT(zmodem_->protocol.bytesSent, 100000);
    // The receiver's own cancel, with its backspaces, came later and was
    // swallowed: none of it waits as the caller's typing.
    for (int i = 0; i < 200; ++i) pc::idle();
    pc::serviceLines();
    EXPECT_FALSE(charReady(port_));
}

TEST_F(SenderTest, ReceiverTalkingOnAfterAFailureIsHeardOutBriefly) {
    rx_->introduce();
    // A receiver that stops reading mid-file but keeps asking for data.
    rx_->onPacket = [](ScriptedReceiver& r, const uint8_t*, size_t, uint8_t) {
        if (r.packetSizes.size() != 2) return false;
        r.room = 0;
        for (int t = 1; t < 2000; t += 9) r.replyLater(comm::ticksNow() + t, "**\x18" "B0900000000a87c\r\x8a\x11");
        return false;
    };
    const int32_t before = ticksNow();
    // Its requests for position 0 run out the retries, or the full ring the
    // data wait, whichever comes first.
    const uint16_t result = send(writeFile("V.BIN", randomData(100000)));
    EXPECT_TRUE(result == status::BUFFER_FULL || result == status::TIMED_OUT) << result;
    // The data wait, then at most the settling time.
    EXPECT_LE(ticksNow() - before, int32_t(DEFAULT_DATA_TICKS) + SETTLE_LIMIT_TICKS + 36);
}

// The cancel waits for its bytes to leave, but a line that takes nothing
// holds it about a second, no longer.
TEST_F(SenderTest, CancelOnAStuckLineEndsInBoundedTime) {
    rx_->introduce();
    setAbortHook(port_, abortWhenAsked);
    gAbortNow = false;
    int32_t abortedAt = 0;
    rx_->onPacket = [&abortedAt](ScriptedReceiver& r, const uint8_t*, size_t, uint8_t) {
        if (r.packetSizes.size() != 3) return false;
        r.room = 0;
        gAbortNow = true;
        abortedAt = ticksNow();
        return false;
    };
    EXPECT_EQ(send(writeFile("J.BIN", randomData(100000))), zs::CANCELLED);
    gAbortNow = false;
    EXPECT_LE(ticksNow() - abortedAt, CANCEL_DRAIN_TICKS + SETTLE_QUIET_TICKS + 4);
}

TEST_F(SenderTest, CarrierLostEndsTheSend) {
    rx_->introduce();
    rx_->onPacket = [](ScriptedReceiver& r, const uint8_t*, size_t, uint8_t) {
        if (r.packetSizes.size() == 2) r.carrierOn = false;
        return false;
    };
    const int32_t before = ticksNow();
    EXPECT_EQ(send(writeFile("L.BIN", randomData(100000))), zs::CARRIER_LOST);
    EXPECT_LT(ticksNow() - before, 18);
    EXPECT_TRUE(rx_->files.empty());
}

// rz's ZFIN ends in CR and 0x8A, which come after the header's CRC digits
// and, on a modem line, a character time apart: the sender reads them out
// with the rest of the receiver's last words, so none is left as a key of
// the caller's, whatever the chip or driver.
TEST_F(SenderTest, ReceiverBytesAfterAGoodEndAreNoKeys) {
    struct Case {
        const char* name;
        bool fossil;
        pc::UartChip chip;
    };
    const Case cases[] = {
        {"8250B", false, pc::UartChip::U8250B},   {"16450", false, pc::UartChip::U16450},
        {"16550", false, pc::UartChip::U16550},   {"16550A", false, pc::UartChip::U16550A},
        {"FOSSIL", true, pc::UartChip::U16550A},
    };
    for (const Case& c : cases) {
        boot(c.fossil, DOOR_RING_SIZE, c.chip);
        rx_->introduce();
        rx_->onHeader = [](ScriptedReceiver& r, const zm::Header& h) {
            if (h.type != ZFIN) return false;
            uint8_t fin[zm::HEX_HEADER_MAX];
            const size_t n = zm::writeHexHeader(fin, zm::Header{ZFIN, {}});
            r.replyRaw(std::string(reinterpret_cast<char*>(fin), n - 2));  // up to the CRC
            r.replyLater(ticksNow() + 1, "\r");
            r.replyLater(ticksNow() + 2, "\x8a");
            return true;
        };
        EXPECT_EQ(send(writeFile("F.BIN", randomData(5000))), 0) << c.name;
        for (int i = 0; i < 200; ++i) pc::idle();
        pc::serviceLines();
        EXPECT_FALSE(charReady(port_)) << c.name;
    }
}

// ZMODEM positions are 32 bits and the counts signed: a file past 2 GiB
// (or past what DOS can seek to) is refused before anything of it goes,
// instead of being announced with a wrong size and sent in part.
TEST_F(SenderTest, FilePastTwoGibIsRefusedBeforeItsZfile) {
    for (uint64_t size : {(2ull << 30) + 1, 3ull << 30, 5ull << 30}) {
        boot();
        rx_->introduce();
        const std::string path = writeFile("HUGE.BIN", "");
        std::filesystem::resize_file(path, size);  // sparse
        EXPECT_EQ(send(path), zs::FILE_TOO_LARGE) << size;
        EXPECT_EQ(rx_->count(ZFILE), 0) << size;
        EXPECT_FALSE(zmodem_->protocol.handleOpen) << size;
    }
}

// lrzsz asks for the same place twice after a damaged subpacket: the
// restart happens once, and no two ZDATA headers go out with no data
// between them.
TEST_F(SenderTest, RepeatedZrposRestartsOnce) {
    for (bool fossil : {false, true}) {
        boot(fossil);
        rx_->introduce();
        bool refused = false;
        int packets = -1, emptyFrames = 0;  // subpackets since the last ZDATA
        rx_->onPacket = [&](ScriptedReceiver& r, const uint8_t*, size_t, uint8_t) {
            ++packets;
            if (refused || r.packetSizes.size() != 5) return false;
            refused = true;
            r.refuse();
            r.reply(zm::Header::withPosition(ZRPOS, r.position()));
            return true;
        };
        rx_->onHeader = [&](ScriptedReceiver&, const zm::Header& h) {
            if (h.type != ZDATA) return false;
            if (packets == 0) ++emptyFrames;
            packets = 0;
            return false;
        };
        const std::string data = randomData(20000);
        EXPECT_EQ(send(writeFile("R.BIN", data)), 0);
        ASSERT_EQ(rx_->files.size(), 1u);
        EXPECT_TRUE(rx_->files[0].data == data);
        EXPECT_EQ(emptyFrames, 0) << (fossil ? "FOSSIL" : "UART");
        EXPECT_EQ(zmodem_->protocol.totalErrors, 1);
    }
}

// ---- time limits ---------------------------------------------------------------

TEST_F(SenderTest, SilentReceiverGetsTenRetriesAMinuteApart) {
    rx_->silent = true;
    EXPECT_EQ(send(writeFile("Q.BIN", "x")), zs::NO_RECEIVER);
    const auto ticks = rx_->ticksOf(ZRQINIT);
    ASSERT_EQ(ticks.size(), size_t(DEFAULT_HANDSHAKE_RETRIES) + 1);
    for (size_t i = 1; i < ticks.size(); ++i) {
        EXPECT_GE(ticks[i] - ticks[i - 1], DEFAULT_HANDSHAKE_TICKS);
        EXPECT_LE(ticks[i] - ticks[i - 1], DEFAULT_HANDSHAKE_TICKS + 2);
    }
    EXPECT_EQ(rx_->count(ZFILE), 0);
}

// Each wait is retried with its header again, but a receiver that says
// nothing at all through them is gone: the send ends once the silence limit
// has passed, counted over all the retries together.
TEST_F(SenderTest, EveryWaitEndsWithItsCode) {
    struct Case {
        const char* name;
        uint8_t silentAfter;  // the receiver stops answering once it saw this
        uint16_t result;
        uint8_t repeated;     // the header sent again on each retry
        int32_t wait;         // how long each try waits
    };
    const Case cases[] = {
        {"no answer to ZFILE", ZFILE, status::TIMED_OUT, ZFILE, DEFAULT_HANDSHAKE_TICKS},
        {"no ZACK after ZCRCW", ZDATA, status::TIMED_OUT, ZDATA, DEFAULT_DATA_TICKS},
        {"no answer to ZEOF", ZEOF, status::TIMED_OUT, ZEOF, DEFAULT_FINAL_TICKS},
        {"no ZFIN", ZFIN, 0, ZFIN, RECEIVER_SILENCE_TICKS},
    };
    for (const Case& c : cases) {
        boot();
        rx_->bufferSize = 1024;  // every block ends with ZCRCW
        rx_->introduce();
        const uint8_t after = c.silentAfter;
        rx_->onHeader = [after](ScriptedReceiver& r, const zm::Header& h) {
            if (h.type == after) r.silent = true;
            return false;
        };
        const int32_t before = ticksNow();
        EXPECT_EQ(send(writeFile("T.BIN", randomData(3000))), c.result) << c.name;
        EXPECT_EQ(rx_->count(c.repeated), (RECEIVER_SILENCE_TICKS + c.wait - 1) / c.wait) << c.name;
        EXPECT_LE(ticksNow() - before, RECEIVER_SILENCE_TICKS + SETTLE_LIMIT_TICKS + 36) << c.name;
    }
}

// A full-duplex receiver that dies mid-file without a cancel (its terminal
// was closed) stops answering the queries: the send ends at the silence
// limit, after a window and one retry of it, not after twenty minutes of
// retries into a terminal that shows the data.
TEST_F(SenderTest, ReceiverThatDiesMidFileEndsTheSendAtTheSilenceLimit) {
    rx_->introduce();
    int32_t diedAt = 0;
    size_t bytesAfter = 0;
    rx_->onPacket = [&](ScriptedReceiver& r, const uint8_t*, size_t n, uint8_t) {
        if (r.position() >= 30000 && !r.silent) {
            r.silent = true;
            diedAt = ticksNow();
        }
        if (r.silent) bytesAfter += n;
        return r.silent;
    };
    EXPECT_EQ(send(writeFile("D.BIN", randomData(1 << 20))), status::TIMED_OUT);
    EXPECT_LE(ticksNow() - diedAt, RECEIVER_SILENCE_TICKS + SETTLE_LIMIT_TICKS + 36);
    EXPECT_LE(bytesAfter, size_t(3 * WINDOW_BYTES));
}

TEST_F(SenderTest, ReceiverThatStopsReadingEndsWithBufferFull) {
    rx_->introduce();
    rx_->onPacket = [](ScriptedReceiver& r, const uint8_t*, size_t, uint8_t) {
        if (r.packetSizes.size() == 2) r.room = 0;
        return false;
    };
    const int32_t before = ticksNow();
    EXPECT_EQ(send(writeFile("U.BIN", randomData(100000))), status::BUFFER_FULL);
    EXPECT_GE(ticksNow() - before, int32_t(DEFAULT_DATA_TICKS));
    EXPECT_LE(ticksNow() - before, int32_t(DEFAULT_DATA_TICKS) + 36);
}

// ---- set-up, results and figures ------------------------------------------------

TEST_F(SenderTest, InitRefusesASmallRingAndShortMemory) {
    boot(false, 2000);
    initZmodem(zmodem_, port_);
    EXPECT_EQ(asyncStatus(), ERROR_CLASS + zs::RING_TOO_SMALL);
    EXPECT_EQ(zmodem_, nullptr);

    boot();
    const uint32_t before = runtime::memAvail();
    // Leave less than the buffers need.
    std::vector<pc::FarPtr> held;
    runtime::setHeapFailReturnsNil(true);
    while (runtime::maxAvail() > 4096) held.push_back(runtime::allocate(runtime::maxAvail() - 4096));
    const uint32_t squeezed = runtime::memAvail();
    initZmodem(zmodem_, port_);
    EXPECT_EQ(asyncStatus(), status::OUT_OF_MEMORY);
    EXPECT_EQ(zmodem_, nullptr);
    EXPECT_EQ(runtime::memAvail(), squeezed);  // nothing kept
    for (pc::FarPtr p : held) runtime::release(p);
    EXPECT_EQ(runtime::memAvail(), before);
}

int gStarts, gEnds, gTicks;
void countStatus(ProtocolRecord&, bool starting, bool ending) {
    gStarts += starting;
    gEnds += ending;
    gTicks += !starting && !ending;
}

TEST_F(SenderTest, StatusProcedureStartsOnceTicksAndEndsOnce) {
    gStarts = gEnds = gTicks = 0;
    rx_->introduce();
    initZmodem(zmodem_, port_);
    setStatusProc(zmodem_, countStatus);
    EXPECT_EQ(send(writeFile("S.BIN", randomData(2000))), 0);
    EXPECT_EQ(gStarts, 1);
    EXPECT_EQ(gEnds, 1);
    EXPECT_GE(gTicks, 2);  // when the file begins and when it is done
    EXPECT_EQ(zmodem_->protocol.statusDepth, 0);
    EXPECT_FALSE(port_->stripErrorClass);
}

TEST(ZmodemFigures, BytesSentLessWhatWaitsInTheRing) {
    struct Case {
        int32_t sent;
        uint16_t used, block;
        int32_t want;
    };
    const Case cases[] = {
        {5000, 0, 1024, 5000},    {5000, 1023, 1024, 5000}, {5000, 1024, 1024, 3996},
        {5000, 3000, 1024, 2040}, {500, 3000, 1024, 0},     {5000, 600, 256, 4440},
    };
    for (const Case& c : cases) {
        ProtocolRecord r;
        r.bytesSent = c.sent;
        r.blockSize = c.block;
        EXPECT_EQ(bytesSentLessQueued(r, c.used), c.want) << c.used;
    }
}

TEST(ZmodemFigures, EstimateInSecondsAtTheLineRate) {
    struct Case {
        uint16_t cps, block, overhead, turnaround;
        int32_t bytes, want;
    };
    const Case cases[] = {
        {0, 1024, 20, 0, 1000, 0},
        {240, 1024, 20, 0, 0, 0},
        {240, 1024, 20, 0, 100000, 100000 / (240 * 98 / 100)},
        {11520, 1024, 20, 100, 1 << 20, (1 << 20) / (11520 * (102400 / (1024 + 20 + 1152)) / 100)},
    };
    for (const Case& c : cases) {
        ProtocolRecord r;
        r.cps = c.cps;
        r.blockSize = c.block;
        r.blockOverhead = c.overhead;
        r.turnaroundMs = c.turnaround;
        EXPECT_EQ(protocolEstimate(r, c.bytes), c.want) << c.cps << " " << c.bytes;
    }
}

}  // namespace
