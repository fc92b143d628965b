// A scripted ZMODEM receiver on the far side of COM1, for the corners a
// real receiver never shows. It reads what the sender puts on the line with
// the same frame reader the sender uses (with a data buffer), behaves as a
// well-mannered receiver by default, and lets a test step in before any
// header or subpacket to answer otherwise. It answers at once, inside the
// line's send, so the sender meets it on a manual clock where every wait
// of 60 seconds passes in a few thousand idle passes.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "comm/fossil_driver.h"
#include "comm/port.h"
#include "comm/startup.h"
#include "comm/timers.h"
#include "comm/uart_driver.h"
#include "comm/zmodem.h"
#include "comm/zmodem_frames.h"
#include "pc/config.h"
#include "pc/line.h"
#include "pc/machine.h"
#include "pc/serial.h"
#include "runtime/exit_chain.h"
#include "runtime/heap.h"

namespace zmodem_test {

namespace zm = comm::zmodem;

class ScriptedReceiver : public pc::LineBackend {
public:
    struct SeenHeader {
        zm::Header header;
        uint8_t format;
        int32_t tick;
    };
    struct ReceivedFile {
        std::string info;  // the ZFILE information as sent
        std::string data;
    };

    // How the receiver introduces itself.
    uint8_t flags = zm::zrinit::CANFDX | zm::zrinit::CANOVIO | zm::zrinit::CANFC32;
    uint16_t bufferSize = 0;
    bool silent = false;  // answers nothing at all
    // A receiver started first sends ZRINIT at once, then again for each ZRQINIT.
    void introduce() { reply(initHeader()); }

    // What it holds before a file comes (a resume point), and whether it
    // skips files.
    std::string prefill;
    bool skipFiles = false;

    // A test's own answer: return true when it handled the event. onInfo
    // sees the ZFILE information, onPacket every data subpacket.
    std::function<bool(ScriptedReceiver&, const zm::Header&)> onHeader;
    std::function<bool(ScriptedReceiver&, const std::string&)> onInfo;
    std::function<bool(ScriptedReceiver&, const uint8_t*, size_t, uint8_t)> onPacket;

    // What the sender did.
    std::string wire;           // every byte, as sent
    std::string dataWire;       // the bytes that were inside subpackets
    std::vector<SeenHeader> headers;
    std::vector<size_t> packetSizes;  // of every good data subpacket
    std::vector<uint8_t> packetEnds;  // and how each ended
    bool ackQueries = true;           // answer ZCRCQ with ZACK
    std::vector<ReceivedFile> files;  // finished by ZEOF
    ReceivedFile current;
    int badHeaders = 0, badPackets = 0;
    int packetsInFrame = 0;  // data subpackets since the last ZDATA header
    bool cancelled = false;
    bool finReceived = false;

    // The line.
    bool carrierOn = true;
    size_t room = SIZE_MAX;  // how many more bytes the line takes

    // The last position this receiver gave in a ZRPOS or ZACK.
    uint32_t told = 0;

    void reply(const zm::Header& h) {
        if (h.type == zm::frame::ZRPOS || h.type == zm::frame::ZACK) told = h.position();
        uint8_t out[zm::HEX_HEADER_MAX];
        inbound_.append(reinterpret_cast<char*>(out), zm::writeHexHeader(out, h));
    }
    void replyRaw(const std::string& bytes) { inbound_ += bytes; }
    // Bytes that reach the line only once the tick counter passes `tick`.
    void replyLater(int32_t tick, const std::string& bytes) { later_.emplace_back(tick, bytes); }
    // What lrzsz's rz sends when it is cancelled: ten CANs, ten backspaces,
    // here a few ticks after the sender's cancel came in.
    bool echoCancel = false;
    // Asks for the data again from where the file stands, dropping the rest
    // of the frame, as after a damaged subpacket.
    void refuse() {
        ignoring_ = true;
        reader_.reset();  // like a real receiver: hunt for the next header
        reply(zm::Header::withPosition(zm::frame::ZRPOS, position()));
    }
    zm::Header initHeader() const {
        return zm::Header{zm::frame::ZRINIT, {uint8_t(bufferSize), uint8_t(bufferSize >> 8), 0, flags}};
    }
    uint32_t position() const { return uint32_t(current.data.size()); }
    int count(uint8_t type) const {
        int n = 0;
        for (const auto& h : headers) n += h.header.type == type;
        return n;
    }
    std::vector<int32_t> ticksOf(uint8_t type) const {
        std::vector<int32_t> t;
        for (const auto& h : headers)
            if (h.header.type == type) t.push_back(h.tick);
        return t;
    }

    size_t send(const uint8_t* src, size_t n) override {
        n = std::min(n, room);
        if (room != SIZE_MAX) room -= n;
        for (size_t i = 0; i < n; ++i) take(src[i]);
        return n;
    }
    size_t receive(uint8_t* dst, size_t max) override {
        releaseLater();
        const size_t n = std::min(max, inbound_.size());
        std::copy_n(inbound_.begin(), n, dst);
        inbound_.erase(0, n);
        return n;
    }
    size_t receivable() const override {
        const_cast<ScriptedReceiver*>(this)->releaseLater();
        return inbound_.size();
    }
    pc::ModemLines modemLines() const override { return {carrierOn, true, true, false}; }
    std::string describe() const override { return "scripted zmodem receiver"; }

private:
    void take(uint8_t b) {
        wire.push_back(char(b));
        if (reader_.inData()) dataWire.push_back(char(b));
        switch (reader_.feed(b)) {
            case zm::FrameEvent::HEADER: return header(reader_.header());
            case zm::FrameEvent::BAD_HEADER:
                ++badHeaders;
                if (!silent) reply(zm::Header{zm::frame::ZNAK, {}});
                return;
            case zm::FrameEvent::SUBPACKET:
                return packet(reader_.data(), reader_.dataLength(), reader_.frameEnd());
            case zm::FrameEvent::BAD_SUBPACKET:
                ++badPackets;
                if (!silent) refuse();
                return;
            case zm::FrameEvent::CANCELLED:
                if (!cancelled && echoCancel)
                    replyLater(comm::ticksNow() + 5, std::string(10, '\x18') + std::string(10, '\b'));
                cancelled = true;
                return;
            default: return;
        }
    }

    void header(const zm::Header& h) {
        headers.push_back({h, reader_.headerFormat(), comm::ticksNow()});
        expectInfo_ = h.type == zm::frame::ZFILE;
        if (h.type == zm::frame::ZDATA) packetsInFrame = 0;
        if (onHeader && onHeader(*this, h)) return;
        if (silent) return;
        switch (h.type) {
            case zm::frame::ZRQINIT: return reply(initHeader());
            case zm::frame::ZDATA:
                ignoring_ = h.position() != position();
                if (ignoring_) reply(zm::Header::withPosition(zm::frame::ZRPOS, position()));
                return;
            case zm::frame::ZEOF:
                if (h.position() != position()) return;
                files.push_back(current);
                current = ReceivedFile{};
                return reply(initHeader());
            case zm::frame::ZFIN: finReceived = true; return reply(zm::Header{zm::frame::ZFIN, {}});
            default: return;
        }
    }

    void packet(const uint8_t* data, size_t n, uint8_t end) {
        if (expectInfo_) {
            expectInfo_ = false;
            current = ReceivedFile{std::string(reinterpret_cast<const char*>(data), n), prefill};
            (void)end;
            if (onInfo && onInfo(*this, current.info)) return;
            if (silent) return;
            if (skipFiles) return reply(zm::Header{zm::frame::ZSKIP, {}});
            return reply(zm::Header::withPosition(zm::frame::ZRPOS, position()));
        }
        ++packetsInFrame;
        if (onPacket && onPacket(*this, data, n, end)) return;
        if (ignoring_) return;
        packetSizes.push_back(n);
        packetEnds.push_back(end);
        current.data.append(reinterpret_cast<const char*>(data), n);
        if (!silent && (end == zm::ZCRCW || (end == zm::ZCRCQ && ackQueries)))
            reply(zm::Header::withPosition(zm::frame::ZACK, position()));
    }

    std::vector<uint8_t> buffer_ = std::vector<uint8_t>(8192);
    zm::FrameReader reader_{buffer_.data(), buffer_.size()};
    void releaseLater() {
        for (auto it = later_.begin(); it != later_.end();) {
            if (comm::ticksNow() <= it->first) {
                ++it;
                continue;
            }
            inbound_ += it->second;
            it = later_.erase(it);
        }
    }

    std::string inbound_;
    std::vector<std::pair<int32_t, std::string>> later_;
    bool expectInfo_ = false;
    bool ignoring_ = false;
};

// A booted test machine with COM1's far side the scripted receiver, the
// serial library started on the UART or the resident FOSSIL, and a scratch
// directory for the files to send.
class ZmodemTest : public ::testing::Test {
protected:
    void TearDown() override {
        if (zmodem_ != nullptr) comm::doneZmodem(zmodem_);
        if (port_ != nullptr) comm::closePort(port_);
        pc::shutdown();
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }

    // Boots afresh (also a second time in one test); the scratch directory
    // stays.
    void boot(bool fossil = false, uint16_t outSize = comm::DOOR_RING_SIZE,
              pc::UartChip chip = pc::UartChip::U16550A) {
        if (zmodem_ != nullptr) comm::doneZmodem(zmodem_);
        if (port_ != nullptr) comm::closePort(port_);
        pc::Config cfg;
        cfg.fossil = fossil;
        cfg.uart[0] = chip;
        pc::bootForTest(cfg);
        runtime::resetExitState();
        runtime::resetHeapState();
        comm::startComm();
        auto line = std::make_unique<ScriptedReceiver>();
        rx_ = line.get();
        pc::attachLine(0, std::move(line));
        if (fossil) comm::selectFossilDriver();
        comm::openPortKeep(port_, 0, comm::DOOR_RING_SIZE, outSize);
        ASSERT_EQ(comm::asyncStatus(), 0);
        if (!dir_.empty()) return;
        char tmpl[] = "/tmp/zmodem-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }

    std::string writeFile(const std::string& name, const std::string& data) {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary) << data;
        return path;
    }
    static std::string randomData(size_t n, unsigned seed = 1) {
        std::mt19937 rng(seed);
        std::string s(n, '\0');
        for (auto& c : s) c = char(rng());
        return s;
    }

    // initZmodem, the mask, the transfer; the result.
    uint16_t send(const std::string& mask) {
        if (zmodem_ == nullptr) {
            comm::initZmodem(zmodem_, port_);
            EXPECT_EQ(comm::asyncStatus(), 0);
        }
        comm::setFileMask(zmodem_, runtime::ShortString(mask));
        comm::zmodemTransmit(zmodem_);
        return comm::asyncStatus();
    }

    ScriptedReceiver* rx_ = nullptr;
    comm::PortHandle port_ = nullptr;
    comm::ZmodemHandle zmodem_ = nullptr;
    std::string dir_;
};

}  // namespace zmodem_test
