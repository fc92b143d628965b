// libFuzzer target: the ZMODEM reader and sender on hostile input from the
// far side.
//
// 1. The frame reader, with and without a data buffer, fed the input in
//    uneven pieces: it never writes past its buffer and never reports more
//    data than it holds.
// 2. The input as data: escaped into a subpacket (CRC and ESCCTL chosen by
//    its first byte) and read back, it comes out identical; escaped as one
//    block, it is what escaping it a byte at a time writes.
// 3. The sender's state machine against a receiver whose every answer is
//    the input: it ends within a bounded number of steps, never sends past
//    the file, and reports a known result. Random bytes rarely make a header
//    with a good CRC, so the input is also read as a script of well-formed
//    headers (type, four bytes, and whether to garble one), which takes the
//    machine through every state.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "comm/zmodem.h"
#include "comm/zmodem_frames.h"
#include "comm/zmodem_machine.h"
#include "pc/memory.h"

namespace {

using namespace comm;
using namespace comm::zmodem;

void readerNeverOverruns(const uint8_t* data, size_t size) {
    std::vector<uint8_t> buffer(64);
    FrameReader withData(buffer.data(), buffer.size());
    FrameReader headersOnly;
    const size_t cut = size ? data[0] % (size + 1) : 0;
    for (size_t i = 0; i < size; ++i) {
        const FrameEvent ev = withData.feed(data[i]);
        if (ev == FrameEvent::SUBPACKET && withData.dataLength() > buffer.size()) std::abort();
        if (headersOnly.feed(data[i]) == FrameEvent::SUBPACKET) std::abort();
        if (i == cut) withData.reset();
    }
}

void subpacketRoundTrip(const uint8_t* data, size_t size) {
    if (size == 0) return;
    const bool crc32 = data[0] & 1;
    const bool escapeControls = data[0] & 2;
    const uint8_t ends[] = {ZCRCE, ZCRCG, ZCRCQ, ZCRCW};
    const uint8_t end = ends[(data[0] >> 2) & 3];
    const size_t n = std::min<size_t>(size - 1, MAX_BLOCK_SIZE);
    std::vector<uint8_t> wire(BINARY_HEADER_MAX + subpacketRoom(n));
    Escaper esc;
    esc.setEscapeControls(escapeControls);
    size_t len = writeBinaryHeader(wire.data(), Header::withPosition(frame::ZDATA, 0), crc32, esc);
    len += writeSubpacket(wire.data() + len, data + 1, n, end, crc32, esc);
    if (len > wire.size()) std::abort();
    for (size_t i = 0; i < len; ++i) {
        const uint8_t b = wire[i];
        if (escapeControls && i > 3 && (b & 0x60) == 0 && b != ZDLE && b != comm::zmodem::XON) std::abort();
    }
    std::vector<uint8_t> buffer(MAX_BLOCK_SIZE);
    FrameReader reader(buffer.data(), buffer.size());
    int packets = 0;
    for (size_t i = 0; i < len; ++i) {
        const FrameEvent ev = reader.feed(wire[i]);
        if (ev == FrameEvent::BAD_HEADER || ev == FrameEvent::BAD_SUBPACKET) std::abort();
        if (ev != FrameEvent::SUBPACKET) continue;
        ++packets;
        if (reader.dataLength() != n || std::memcmp(reader.data(), data + 1, n) != 0) std::abort();
        if (reader.frameEnd() != end) std::abort();
    }
    if (packets != 1) std::abort();

    Escaper block, bytewise;
    block.setEscapeControls(escapeControls);
    bytewise.setEscapeControls(escapeControls);
    std::vector<uint8_t> fromBlock(2 * n + 1), fromBytes(2 * n + 1);
    const size_t blockLength = size_t(block.put(fromBlock.data(), data + 1, n) - fromBlock.data());
    uint8_t* p = fromBytes.data();
    for (size_t i = 0; i < n; ++i) p = bytewise.put(p, data[1 + i]);
    if (blockLength != size_t(p - fromBytes.data()) || std::memcmp(fromBlock.data(), fromBytes.data(), blockLength) != 0)
        std::abort();
}

// A link whose receiver answers with the fuzzer's bytes, a little at a time,
// on a clock that moves one tick per idle.
class HostileLink final : public ZmodemLink {
public:
    HostileLink(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool receive(uint8_t& byte) override {
        if (pos_ >= size_ || budget_ == 0) return false;
        --budget_;
        byte = data_[pos_++];
        return true;
    }
    uint16_t transmitFree() override { return uint16_t(4096 + (now_ % 7) * 100); }
    uint16_t transmitUsed() override { return uint16_t(now_ % 3 == 0 ? 0 : 1500); }
    void transmit(const uint8_t*, uint16_t n) override { sent_ += n; }
    void purgeTransmit() override {}
    void purgeReceive() override {}
    bool carrier() override { return true; }
    bool abortRequested() override { return false; }
    void reportError(uint16_t) override {}
    void drainFor(int32_t) override {}
    void startTimer(EventTimer& t, int32_t ticks) override {
        t.start = now_;
        t.expiry = now_ + ticks;
    }
    bool expired(const EventTimer& t) override { return now_ > t.expiry; }
    int32_t elapsed(const EventTimer& t) override { return now_ - t.start; }
    void idle() override {
        ++now_;
        budget_ = 1 + (pos_ < size_ ? data_[pos_] % 64 : 0);
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
    size_t budget_ = 32;
    int32_t now_ = 0;
    uint64_t sent_ = 0;
};

constexpr int32_t FILE_SIZE = 5000;
uint8_t gFile[FILE_SIZE];
bool gGiven = false;

bool oneFile(ProtocolRecord&, runtime::ShortString& name) {
    if (gGiven) return false;
    gGiven = true;
    name = "C:\\FUZZ.BIN";
    return true;
}
uint16_t openFile(ProtocolRecord& r) {
    r.fileSize = FILE_SIZE;
    r.fileTime = 0x57A10000;
    return 0;
}
uint16_t readBlock(ProtocolRecord&, int32_t pos, uint8_t* dst, uint16_t max, uint16_t& got) {
    if (pos < 0 || pos > FILE_SIZE) std::abort();
    got = uint16_t(std::min<int32_t>(max, FILE_SIZE - pos));
    std::memcpy(dst, gFile + pos, got);
    return 0;
}
void closeFile(ProtocolRecord&) {}

void senderEnds(const uint8_t* data, size_t size) {
    // The machine reaches its buffers through far pointers into the PC's
    // memory; two blocks there stand in for initZmodem's.
    static const pc::FarPtr dataAt{0, 0x1000}, workAt{0, 0x2000};
    ZmodemRecord z;
    z.dataBuffer = dataAt;
    z.workBuffer = workAt;
    ProtocolRecord& r = z.protocol;
    r.handshakeTicks = 5;
    r.dataTicks = 5;
    z.finalTicks = 5;
    r.nextFileProc = oneFile;
    r.fileHooks = FileHooks{openFile, readBlock, closeFile};
    gGiven = false;
    HostileLink link(data, size);
    zmodemBegin(z, link);
    int steps = 0;
    while (!zmodemFinished(z)) {
        zmodemStep(z, link);
        if (++steps > 2'000'000) std::abort();  // a hang
        if (r.bytesSent < 0 || r.bytesSent > FILE_SIZE || r.bytesToGo < 0) std::abort();
        if (r.blockSize < MIN_BLOCK_SIZE || r.blockSize > MAX_BLOCK_SIZE) std::abort();
    }
    zmodemEnd(z, link);
    switch (z.result) {
        case 0:
        case zmodem_status::CANCELLED:
        case zmodem_status::NOTHING_SENT:
        case zmodem_status::NO_RECEIVER:
        case status::TIMED_OUT:
        case status::BUFFER_FULL: break;
        default: std::abort();
    }
}

// Six input bytes to a header: type, four bytes, and a control byte whose
// low bits garble it now and then and choose hex or binary.
std::vector<uint8_t> scriptedAnswers(const uint8_t* data, size_t size) {
    std::vector<uint8_t> wire;
    for (size_t i = 0; i + 6 <= size; i += 6) {
        const Header h{uint8_t(data[i] % 20), {data[i + 1], data[i + 2], data[i + 3], data[i + 4]}};
        const uint8_t control = data[i + 5];
        uint8_t out[HEX_HEADER_MAX > BINARY_HEADER_MAX ? HEX_HEADER_MAX : BINARY_HEADER_MAX];
        Escaper esc;
        size_t n = (control & 0x30) == 0x30 ? writeBinaryHeader(out, h, control & 0x40, esc)
                                             : writeHexHeader(out, h);
        if ((control & 0x0F) == 0x0F) out[n / 2] ^= 0x01;
        wire.insert(wire.end(), out, out + n);
        if ((control & 0x0F) == 0x0E) wire.insert(wire.end(), 5, CAN);
    }
    return wire;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    readerNeverOverruns(data, size);
    subpacketRoundTrip(data, size);
    senderEnds(data, size);
    const std::vector<uint8_t> script = scriptedAnswers(data, size);
    senderEnds(script.data(), script.size());
    return 0;
}
