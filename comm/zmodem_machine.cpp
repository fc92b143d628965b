#include "comm/zmodem_machine.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "comm/port.h"
#include "runtime/heap.h"

namespace comm {

namespace {

using namespace zmodem;
namespace zs = zmodem_status;

static_assert(sizeof(ZmodemRecord::headerBuffer) >= HEX_HEADER_MAX);
static_assert(sizeof(ZmodemRecord::headerBuffer) >= BINARY_HEADER_MAX);
static_assert(FILE_INFO_MAX <= MAX_BLOCK_SIZE);

constexpr uint8_t START_STRING[] = {'r', 'z', CR};
constexpr uint8_t OVER_AND_OUT[] = {'O', 'O'};
constexpr int CANCEL_CANS = 8;
constexpr int CANCEL_BACKSPACES = 10;
// A receiver flooding the line must not keep a step from its timers.
constexpr int MAX_READ_PER_STEP = 4096;

ProtocolRecord& rec(ZmodemRecord& z) { return z.protocol; }
uint8_t* dataBuffer(ZmodemRecord& z) { return runtime::hostPtr(z.dataBuffer); }
uint8_t* workBuffer(ZmodemRecord& z) { return runtime::hostPtr(z.workBuffer); }

void fail(ZmodemRecord& z, uint16_t code) {
    z.result = code;
    z.state = zstate::FAILED;
}

bool isAbortFrame(uint8_t type) {
    // The receiver gave up: a ZFERR (it cannot write) ends the send as surely.
    return type == frame::ZABORT || type == frame::ZCAN || type == frame::ZFERR;
}

// ---- status ----------------------------------------------------------------

void statusTick(ZmodemRecord& z, ZmodemLink& link) {
    ProtocolRecord& r = rec(z);
    if (z.fileStarted) r.elapsedTicks = link.elapsed(r.transferTimer);
    if (r.statusProc != nullptr) r.statusProc(r, false, false);
    link.startTimer(r.statusTimer, z.state == zstate::DRAIN_EOF ? DRAIN_STATUS_TICKS : r.statusTicks);
}

// ---- sending -----------------------------------------------------------------

void cancel(ZmodemRecord& z, ZmodemLink& link);

// Frames go into the ring whole. The subpacket path keeps RING_SPARE free
// for the header that follows, so this waits only when something unusual
// (a run of ZNAK answers) ate that room.
bool waitForRoom(ZmodemRecord& z, ZmodemLink& link, size_t n) {
    if (link.transmitFree() >= n) return true;
    EventTimer timer;
    link.startTimer(timer, rec(z).dataTicks);
    while (link.transmitFree() < n) {
        if (link.abortRequested()) {
            cancel(z, link);
            return false;
        }
        if (z.watchCarrier && !link.carrier()) {
            fail(z, zs::CARRIER_LOST);
            return false;
        }
        if (link.expired(timer)) {
            fail(z, status::BUFFER_FULL);
            return false;
        }
        link.idle();
    }
    return true;
}

bool sendRaw(ZmodemRecord& z, ZmodemLink& link, const uint8_t* data, size_t n) {
    if (!waitForRoom(z, link, n)) return false;
    link.transmit(data, uint16_t(n));
    if (n > 0) z.escaper.noteRaw(data[n - 1]);
    return true;
}

bool sendHex(ZmodemRecord& z, ZmodemLink& link, const Header& h) {
    const size_t n = writeHexHeader(z.headerBuffer.data(), h);
    return sendRaw(z, link, z.headerBuffer.data(), n);
}

bool sendBinary(ZmodemRecord& z, ZmodemLink& link, const Header& h) {
    const size_t n = writeBinaryHeader(z.headerBuffer.data(), h, z.crc32, z.escaper);
    if (!waitForRoom(z, link, n)) return false;
    link.transmit(z.headerBuffer.data(), uint16_t(n));
    return true;
}

void cancel(ZmodemRecord& z, ZmodemLink& link) {
    ProtocolRecord& r = rec(z);
    r.bytesSent = bytesSentLessQueued(r, link.transmitUsed());
    link.purgeTransmit();
    uint8_t sequence[CANCEL_CANS + CANCEL_BACKSPACES];
    std::memset(sequence, CAN, CANCEL_CANS);
    std::memset(sequence + CANCEL_CANS, BS, CANCEL_BACKSPACES);
    link.transmit(sequence, sizeof sequence);
    // The CANs must reach the receiver; the purge that would follow a
    // failure is skipped for them.
    link.drainFor(CANCEL_DRAIN_TICKS);
    z.cancelled = true;
    fail(z, zs::CANCELLED);
}

// ---- reading -----------------------------------------------------------------

enum class Answer { NOTHING, BUSY, HEADER, BAD_HEADER, CANCELLED, TIMED_OUT };

void countBadHeader(ZmodemRecord& z, ZmodemLink& link) {
    ++rec(z).totalErrors;
    link.reportError(ERROR_CLASS + zs::BAD_HEADER);
}

// Reads what the receiver sent until a header is complete. NOTHING: no byte
// waited; BUSY: bytes came but no header yet; TIMED_OUT (counted as an
// error) only when `timed`: the state's timer is the time limit of this
// wait.
Answer readAnswer(ZmodemRecord& z, ZmodemLink& link, bool timed = true) {
    bool any = false;
    uint8_t b = 0;
    for (int i = 0; i < MAX_READ_PER_STEP && link.receive(b); ++i) {
        if (!any) link.startTimer(z.silenceTimer, RECEIVER_SILENCE_TICKS);
        any = true;
        switch (z.reader.feed(b)) {
            case FrameEvent::HEADER: z.lastHeader = z.reader.header(); return Answer::HEADER;
            case FrameEvent::BAD_HEADER: countBadHeader(z, link); return Answer::BAD_HEADER;
            case FrameEvent::CANCELLED: return Answer::CANCELLED;
            default: break;
        }
    }
    if (timed && link.expired(z.waitTimer)) {
        ++rec(z).totalErrors;
        return Answer::TIMED_OUT;
    }
    return any ? Answer::BUSY : Answer::NOTHING;
}

// The common outcomes of a wait; true when the state handler should look
// at z.lastHeader (HEADER), or at the failure it was given.
bool waitOver(ZmodemRecord& z, ZmodemLink& link, Answer a) {
    switch (a) {
        case Answer::NOTHING: link.idle(); return false;
        case Answer::BUSY: return false;
        case Answer::CANCELLED: fail(z, zs::CANCELLED); return false;
        default: return true;
    }
}

// A position the receiver may ask for: within the file (the end itself
// included, which leads straight to ZEOF). Anything else would make a
// negative count and reads past the buffers.
bool validPosition(const ZmodemRecord& z, uint32_t pos) {
    return z.protocol.fileSize >= 0 && pos <= uint32_t(z.protocol.fileSize);
}

// ---- file ----------------------------------------------------------------------

void closeFile(ZmodemRecord& z) {
    if (!z.fileOpen) return;
    z.fileOpen = false;
    if (rec(z).fileHooks.closeFile != nullptr) rec(z).fileHooks.closeFile(rec(z));
}

void startFileAt(ZmodemRecord& z, uint32_t pos) {
    ProtocolRecord& r = rec(z);
    r.initialOffset = int32_t(pos);
    r.bytesSent = int32_t(pos);
    r.bytesToGo = r.fileSize - int32_t(pos);
    z.lastResync = int32_t(pos);
    z.confirmed = int32_t(pos);
    z.highestSent = int32_t(pos);
    r.bytesConfirmed = int32_t(pos);
}

// The receiver asks for data again from `pos` (validated): smaller blocks,
// the queued data thrown away. A run of requests that never get further
// counts as retries, so a receiver stuck on one position cannot keep the
// send going for ever. A request for a place before one already asked for,
// or before what the receiver confirmed, is an old one that was still on
// the line: restarting for it would break off the good restart that
// followed it.
//
// lrzsz asks twice for the same place after an error. While the restart
// from there has sent no data yet, the second request is that same one:
// obeying it would put a second ZDATA header right behind the first, which
// the receiver takes for a broken subpacket.
void resync(ZmodemRecord& z, ZmodemLink& link, uint32_t pos) {
    ProtocolRecord& r = rec(z);
    if (int32_t(pos) < z.lastResync || int32_t(pos) < z.confirmed) return;
    if (int32_t(pos) == z.lastResync && r.bytesSent == int32_t(pos)) return;
    ++r.totalErrors;
    if (int32_t(pos) > z.lastResync) {
        r.retries = 0;
    } else if (++r.retries > DATA_RETRY_LIMIT) {
        fail(z, status::TIMED_OUT);
        return;
    }
    z.lastResync = int32_t(pos);
    z.confirmed = int32_t(pos);
    r.bytesConfirmed = int32_t(pos);
    r.bytesSent = int32_t(pos);
    r.bytesToGo = r.fileSize - int32_t(pos);
    if (r.blockSize > MIN_BLOCK_SIZE) r.blockSize = uint16_t(r.blockSize / 2);
    z.blockReduced = true;
    z.goodSubpackets = 0;
    link.purgeTransmit();
    z.state = zstate::SEND_DATA_HEADER;
}

// A retry of the data phase (a lost ZACK or a lost ZEOF answer).
void dataRetry(ZmodemRecord& z, uint8_t next) {
    if (++rec(z).retries > DATA_RETRY_LIMIT) {
        fail(z, status::TIMED_OUT);
        return;
    }
    z.state = next;
}

uint16_t fileCrcInto(ZmodemRecord& z, uint32_t length, uint32_t& crc) {
    ProtocolRecord& r = rec(z);
    const uint32_t size = uint32_t(std::max<int32_t>(r.fileSize, 0));
    const uint32_t n = (length == 0 || length > size) ? size : length;
    uint32_t reg = CRC32_START;
    for (uint32_t pos = 0; pos < n;) {
        const uint16_t want = uint16_t(std::min<uint32_t>(MAX_BLOCK_SIZE, n - pos));
        uint16_t got = 0;
        if (uint16_t code = r.fileHooks.readBlock(r, int32_t(pos), dataBuffer(z), want, got)) return code;
        if (got == 0) break;
        reg = crc32Register(dataBuffer(z), got, reg);
        pos += got;
    }
    crc = ~reg;
    return 0;
}

// A ZCRC request carries the number of bytes to check (0: the whole file).
void answerCrc(ZmodemRecord& z, ZmodemLink& link, uint32_t length) {
    uint32_t crc = 0;
    if (uint16_t code = fileCrcInto(z, length, crc)) {
        fail(z, code);
        return;
    }
    z.runningCrc = crc;
    if (sendBinary(z, link, Header::withPosition(frame::ZCRC, crc)))
        link.startTimer(z.waitTimer, rec(z).handshakeTicks);
}

// ---- states ----------------------------------------------------------------------

void start(ZmodemRecord& z, ZmodemLink& link) {
    if (!sendRaw(z, link, START_STRING, sizeof START_STRING)) return;
    if (!sendHex(z, link, Header{frame::ZRQINIT, {}})) return;
    link.startTimer(z.waitTimer, rec(z).handshakeTicks);
    z.state = zstate::AWAIT_RINIT;
}

void takeReceiverInit(ZmodemRecord& z, const Header& h) {
    z.receiverBufferSize = uint16_t(h.bytes[ZP0] | h.bytes[ZP1] << 8);
    z.receiverCrc32 = (h.bytes[ZF0] & zrinit::CANFC32) != 0;
    z.crc32 = z.receiverCrc32;
    z.windowed = (h.bytes[ZF0] & zrinit::CANFDX) != 0;
    z.escapeControls = (h.bytes[ZF0] & zrinit::ESCCTL) != 0;
    z.escaper.setEscapeControls(z.escapeControls);
    z.heard = true;
}

void retryHandshake(ZmodemRecord& z, ZmodemLink& link) {
    ProtocolRecord& r = rec(z);
    if (++r.retries > r.handshakeRetries) {
        fail(z, zs::NO_RECEIVER);
        return;
    }
    if (sendHex(z, link, Header{frame::ZRQINIT, {}})) link.startTimer(z.waitTimer, r.handshakeTicks);
}

void awaitReceiverInit(ZmodemRecord& z, ZmodemLink& link) {
    const Answer a = readAnswer(z, link);
    if (!waitOver(z, link, a)) return;
    if (a != Answer::HEADER) return retryHandshake(z, link);
    const Header& h = z.lastHeader;
    if (h.type == frame::ZRINIT) {
        takeReceiverInit(z, h);
        rec(z).retries = 0;
        z.state = zstate::NEXT_FILE;
    } else if (h.type == frame::ZCHALLENGE) {
        sendHex(z, link, Header{frame::ZACK, h.bytes});
    } else {
        sendHex(z, link, Header{frame::ZNAK, {}});
    }
}

void upperCase(runtime::ShortString& s) {
    for (size_t i = 0; i < s.size(); ++i)
        if (s[i] >= 'a' && s[i] <= 'z') s[i] = uint8_t(s[i] - 'a' + 'A');
}

void nextFile(ZmodemRecord& z, ZmodemLink& link) {
    ProtocolRecord& r = rec(z);
    runtime::ShortString name;
    asyncStatus() = 0;
    if (r.nextFileProc == nullptr || !r.nextFileProc(r, name)) {
        // No more files, or the mask names none (its code is kept).
        if (asyncStatus() != 0) z.result = asyncStatus();
        z.state = zstate::SEND_FIN;
        return;
    }
    r.pathName = name.substr(0, ZMODEM_NAME_CAPACITY);
    upperCase(r.pathName);
    r.fileSize = r.fileTime = 0;
    r.bytesSent = r.bytesToGo = r.initialOffset = r.elapsedTicks = 0;
    r.bytesConfirmed = -1;
    z.lastStatus = 0;
    if (uint16_t code = r.fileHooks.openFile(r)) {
        statusTick(z, link);
        fail(z, code);
        return;
    }
    z.fileOpen = true;
    r.bytesToGo = r.fileSize;
    link.startTimer(r.transferTimer, TICKS_PER_DAY);
    z.fileStarted = true;
    // After the open, so the window shows the size from the first tick.
    statusTick(z, link);
    z.state = zstate::SEND_FILE;
}

void sendFile(ZmodemRecord& z, ZmodemLink& link) {
    const uint16_t n = buildFileInfo(rec(z), dataBuffer(z));
    const Header h = Header::withFlags(frame::ZFILE, z.askResume ? ZCRESUM : 0, z.fileManagement);
    if (!sendBinary(z, link, h)) return;
    z.escapedLength = uint16_t(writeSubpacket(workBuffer(z), dataBuffer(z), n, ZCRCW, z.crc32, z.escaper));
    if (!sendRaw(z, link, workBuffer(z), z.escapedLength)) return;
    link.startTimer(z.waitTimer, rec(z).handshakeTicks);
    z.state = zstate::AWAIT_FILE_ANSWER;
}

void retryFile(ZmodemRecord& z) {
    ProtocolRecord& r = rec(z);
    if (++r.retries > r.handshakeRetries) {
        fail(z, status::TIMED_OUT);
        return;
    }
    z.state = zstate::SEND_FILE;
}

// A header that cannot be right (a ZRPOS beyond the file): a bad header.
void rejectHeader(ZmodemRecord& z, ZmodemLink& link) {
    countBadHeader(z, link);
    sendBinary(z, link, Header{frame::ZNAK, {}});
}

void awaitFileAnswer(ZmodemRecord& z, ZmodemLink& link) {
    const Answer a = readAnswer(z, link);
    if (!waitOver(z, link, a)) return;
    ProtocolRecord& r = rec(z);
    if (a == Answer::TIMED_OUT) return retryFile(z);
    if (a == Answer::BAD_HEADER) {
        sendBinary(z, link, Header{frame::ZNAK, {}});
        if (++r.retries > r.handshakeRetries) fail(z, status::TIMED_OUT);
        return;
    }
    const Header& h = z.lastHeader;
    switch (h.type) {
        case frame::ZRPOS:
            if (!validPosition(z, h.position())) {
                rejectHeader(z, link);
                if (++r.retries > r.handshakeRetries) fail(z, status::TIMED_OUT);
                return;
            }
            startFileAt(z, h.position());
            r.retries = 0;
            z.state = zstate::SEND_DATA_HEADER;
            return;
        case frame::ZSKIP:
            r.retries = 0;
            z.lastStatus = zs::SKIPPED;
            closeFile(z);
            statusTick(z, link);
            z.state = zstate::NEXT_FILE;
            return;
        case frame::ZCRC: return answerCrc(z, link, h.position());
        // A receiver started before the send answers every ZRQINIT, so a
        // second ZRINIT may cross our ZFILE: it is no error.
        case frame::ZRINIT:
        case frame::ZACK: return;
        case frame::ZNAK: return retryFile(z);  // our ZFILE arrived garbled
        default:
            if (isAbortFrame(h.type)) return fail(z, zs::CANCELLED);
            sendBinary(z, link, Header{frame::ZNAK, {}});
            return;
    }
}

void sendDataHeader(ZmodemRecord& z, ZmodemLink& link) {
    z.sinceAck = 0;
    z.sinceQuery = 0;
    z.frameStart = rec(z).bytesSent;
    if (!sendBinary(z, link, Header::withPosition(frame::ZDATA, uint32_t(rec(z).bytesSent)))) return;
    z.state = zstate::PREPARE_BLOCK;
}

void prepareBlock(ZmodemRecord& z, ZmodemLink& link) {
    ProtocolRecord& r = rec(z);
    if (z.blockReduced && z.goodSubpackets > GOOD_SUBPACKETS_TO_GROW) {
        r.blockSize = MAX_BLOCK_SIZE;
        z.blockReduced = false;
        z.goodSubpackets = 0;
    }
    const uint16_t want = uint16_t(std::clamp<int32_t>(r.bytesToGo, 0, r.blockSize));
    uint16_t got = 0;
    if (want > 0) {
        if (uint16_t code = r.fileHooks.readBlock(r, r.bytesSent, dataBuffer(z), want, got))
            return fail(z, code);
        got = std::min(got, want);
    }
    // A file that shrank while it was sent ends where its data ends.
    const bool atEnd = got < want || r.bytesSent + got >= r.fileSize;
    if (atEnd) z.frameEnd = ZCRCE;
    else if (z.receiverBufferSize > 0 && z.sinceAck + got >= z.receiverBufferSize) z.frameEnd = ZCRCW;
    else if (z.windowed && z.sinceQuery + got >= WINDOW_QUERY_BYTES) z.frameEnd = ZCRCQ;
    else z.frameEnd = ZCRCG;
    z.blockLength = got;
    z.escapedLength =
        uint16_t(writeSubpacket(workBuffer(z), dataBuffer(z), got, z.frameEnd, z.crc32, z.escaper));
    link.startTimer(z.waitTimer, r.dataTicks);
    z.state = zstate::SEND_BLOCK;
}

// A header from the receiver while data streams out.
void dataHeader(ZmodemRecord& z, ZmodemLink& link) {
    const Header& h = z.lastHeader;
    switch (h.type) {
        case frame::ZRPOS:
            if (validPosition(z, h.position())) return resync(z, link, h.position());
            return rejectHeader(z, link);
        case frame::ZACK:
            // The answer to a ZCRCQ: where the receiver stands.
            if (int32_t(h.position()) > z.confirmed && int32_t(h.position()) <= rec(z).bytesSent) {
                z.confirmed = int32_t(h.position());
                rec(z).bytesConfirmed = z.confirmed;
            }
            return;
        case frame::ZSKIP:
        case frame::ZRINIT: return;
        default:
            if (isAbortFrame(h.type)) return fail(z, zs::CANCELLED);
            sendBinary(z, link, Header{frame::ZNAK, {}});
            return;
    }
}

// The prepared subpacket would take the data too far ahead of what the
// receiver has confirmed.
bool windowFull(const ZmodemRecord& z) {
    return z.windowed && z.protocol.bytesSent + z.blockLength - z.confirmed > WINDOW_BYTES;
}

// The sender waits on the receiver's answer (not on room in the line, which
// is the line's own time limit), and the receiver has said nothing for the
// whole silence limit.
bool receiverGone(const ZmodemRecord& z, ZmodemLink& link) {
    if (!z.heard) return false;
    const bool waiting = z.state == zstate::AWAIT_FILE_ANSWER || z.state == zstate::AWAIT_ACK ||
                         z.state == zstate::AWAIT_EOF_ANSWER ||
                         (z.state == zstate::SEND_BLOCK && windowFull(z));
    return waiting && link.expired(z.silenceTimer);
}

void blockSent(ZmodemRecord& z, ZmodemLink& link) {
    ProtocolRecord& r = rec(z);
    r.bytesSent += z.blockLength;
    r.bytesToGo -= z.blockLength;
    if (r.bytesSent > z.highestSent) {
        z.highestSent = r.bytesSent;
        link.startTimer(z.silenceTimer, RECEIVER_SILENCE_TICKS);
    }
    z.sinceAck += z.blockLength;
    z.sinceQuery = z.frameEnd == ZCRCQ ? 0 : z.sinceQuery + z.blockLength;
    if (z.blockReduced) ++z.goodSubpackets;
    if (z.frameEnd == ZCRCE) {
        z.state = zstate::SEND_EOF;
    } else if (z.frameEnd == ZCRCW) {
        link.startTimer(z.waitTimer, r.dataTicks);
        z.state = zstate::AWAIT_ACK;
    } else {
        z.state = zstate::PREPARE_BLOCK;
    }
}

void sendBlock(ZmodemRecord& z, ZmodemLink& link) {
    switch (readAnswer(z, link, false)) {
        case Answer::HEADER: return dataHeader(z, link);
        case Answer::BAD_HEADER:
            sendBinary(z, link, Header{frame::ZNAK, {}});
            return;
        case Answer::CANCELLED: return fail(z, zs::CANCELLED);
        case Answer::BUSY:
            // A header is on its way: read it before sending more.
            if (z.reader.inHeader()) return;
            break;
        default: break;
    }
    const bool ahead = windowFull(z);
    if (!ahead && link.transmitFree() >= z.escapedLength + RING_SPARE) {
        link.transmit(workBuffer(z), z.escapedLength);
        return blockSent(z, link);
    }
    if (link.expired(z.waitTimer)) {
        // No ZACK came for the window: the data goes again from where the
        // receiver last stood. A full ring is the line's fault instead.
        if (!ahead) return fail(z, status::BUFFER_FULL);
        ++rec(z).totalErrors;
        rec(z).bytesSent = z.confirmed;
        rec(z).bytesToGo = rec(z).fileSize - z.confirmed;
        link.purgeTransmit();
        return dataRetry(z, zstate::SEND_DATA_HEADER);
    }
    link.idle();
}

// No ZACK for a ZCRCW frame: its data goes again. (A receiver that had it
// after all answers the repeated ZDATA with a ZRPOS of where it stands.)
void resendFrame(ZmodemRecord& z) {
    ProtocolRecord& r = rec(z);
    r.bytesSent = z.frameStart;
    r.bytesToGo = r.fileSize - z.frameStart;
    dataRetry(z, zstate::SEND_DATA_HEADER);
}

void awaitAck(ZmodemRecord& z, ZmodemLink& link) {
    const Answer a = readAnswer(z, link);
    if (!waitOver(z, link, a)) return;
    if (a != Answer::HEADER) return resendFrame(z);
    const Header& h = z.lastHeader;
    switch (h.type) {
        case frame::ZACK:
            rec(z).retries = 0;
            if (int32_t(h.position()) <= rec(z).bytesSent)
                rec(z).bytesConfirmed = std::max(rec(z).bytesConfirmed, int32_t(h.position()));
            z.state = zstate::SEND_DATA_HEADER;
            return;
        case frame::ZRPOS:
            if (validPosition(z, h.position())) return resync(z, link, h.position());
            countBadHeader(z, link);
            return resendFrame(z);
        case frame::ZRINIT: return;  // a late answer to the handshake
        default:
            if (isAbortFrame(h.type)) return fail(z, zs::CANCELLED);
            sendBinary(z, link, Header{frame::ZNAK, {}});
            return;
    }
}

void sendEof(ZmodemRecord& z, ZmodemLink& link) {
    ProtocolRecord& r = rec(z);
    if (!sendBinary(z, link, Header::withPosition(frame::ZEOF, uint32_t(r.bytesSent)))) return;
    link.startTimer(z.waitTimer, r.dataTicks);
    z.state = zstate::DRAIN_EOF;
    link.startTimer(r.statusTimer, DRAIN_STATUS_TICKS);
}

void drainEof(ZmodemRecord& z, ZmodemLink& link) {
    if (link.transmitUsed() == 0) {
        link.startTimer(z.waitTimer, z.finalTicks);
        z.state = zstate::AWAIT_EOF_ANSWER;
        return;
    }
    if (link.expired(z.waitTimer)) return fail(z, status::TIMED_OUT);
    link.idle();
}

void fileDone(ZmodemRecord& z, ZmodemLink& link, bool skipped) {
    rec(z).retries = 0;
    if (skipped) z.lastStatus = zs::SKIPPED;
    else z.fileSent = true;
    if (!skipped) rec(z).bytesConfirmed = rec(z).fileSize;
    closeFile(z);
    statusTick(z, link);
    z.state = zstate::NEXT_FILE;
}

void awaitEofAnswer(ZmodemRecord& z, ZmodemLink& link) {
    const Answer a = readAnswer(z, link);
    if (!waitOver(z, link, a)) return;
    if (a != Answer::HEADER) return dataRetry(z, zstate::SEND_EOF);
    const Header& h = z.lastHeader;
    switch (h.type) {
        case frame::ZRINIT: return fileDone(z, link, false);
        case frame::ZSKIP: return fileDone(z, link, true);
        case frame::ZACK: return;
        case frame::ZRPOS:
            if (validPosition(z, h.position())) return resync(z, link, h.position());
            countBadHeader(z, link);
            return dataRetry(z, zstate::SEND_EOF);
        default:
            if (isAbortFrame(h.type)) return fail(z, zs::CANCELLED);
            sendBinary(z, link, Header{frame::ZNAK, {}});
            return;
    }
}

// A receiver still on the line goes on talking for a while after the end
// (after a broken-off send, and after a good one the CR LF behind its ZFIN);
// one that hung up says nothing more.
void startSettling(ZmodemRecord& z, ZmodemLink& link) {
    z.settle = z.result != zs::CARRIER_LOST;
    if (!z.settle) return;
    link.startTimer(z.waitTimer, SETTLE_QUIET_TICKS);
    link.startTimer(z.settleLimit, SETTLE_LIMIT_TICKS);
}

void sendFin(ZmodemRecord& z, ZmodemLink& link) {
    if (!sendHex(z, link, Header{frame::ZFIN, {}})) return;
    link.startTimer(z.waitTimer, z.finalTicks);
    z.state = zstate::AWAIT_FIN;
}

void awaitFin(ZmodemRecord& z, ZmodemLink& link) {
    const Answer a = readAnswer(z, link);
    if (a == Answer::NOTHING) return link.idle();
    if (a == Answer::BUSY) return;
    // Whatever else comes, the files are all through: only the goodbye is
    // left, and a receiver that never says it is no failure.
    if (a == Answer::HEADER && z.lastHeader.type == frame::ZFIN)
        sendRaw(z, link, OVER_AND_OUT, sizeof OVER_AND_OUT);
    if (z.state != zstate::AWAIT_FIN) return;
    startSettling(z, link);
    z.state = zstate::FINISH;
}

void failed(ZmodemRecord& z, ZmodemLink& link) {
    if (z.fileOpen) {
        closeFile(z);
        statusTick(z, link);
    }
    if (!z.cancelled) link.purgeTransmit();
    startSettling(z, link);
    z.state = zstate::FINISH;
}

// True while the receiver's last words are still coming.
bool settling(ZmodemRecord& z, ZmodemLink& link) {
    if (!z.settle) return false;
    bool any = false;
    uint8_t b = 0;
    for (int i = 0; i < MAX_READ_PER_STEP && link.receive(b); ++i) any = true;
    if (any) link.startTimer(z.waitTimer, SETTLE_QUIET_TICKS);
    if (link.expired(z.waitTimer) || link.expired(z.settleLimit) ||
        (z.watchCarrier && !link.carrier())) {
        z.settle = false;
        return false;
    }
    if (!any) link.idle();
    return true;
}

void finish(ZmodemRecord& z, ZmodemLink& link) {
    if (settling(z, link)) return;
    link.purgeReceive();
    if (z.result == 0 && !z.fileSent) z.result = zs::NOTHING_SENT;
    z.state = zstate::DONE;
}

void runState(ZmodemRecord& z, ZmodemLink& link) {
    switch (z.state) {
        case zstate::START: return start(z, link);
        case zstate::AWAIT_RINIT: return awaitReceiverInit(z, link);
        case zstate::NEXT_FILE: return nextFile(z, link);
        case zstate::SEND_FILE: return sendFile(z, link);
        case zstate::AWAIT_FILE_ANSWER: return awaitFileAnswer(z, link);
        case zstate::SEND_DATA_HEADER: return sendDataHeader(z, link);
        case zstate::PREPARE_BLOCK: return prepareBlock(z, link);
        case zstate::SEND_BLOCK: return sendBlock(z, link);
        case zstate::AWAIT_ACK: return awaitAck(z, link);
        case zstate::SEND_EOF: return sendEof(z, link);
        case zstate::DRAIN_EOF: return drainEof(z, link);
        case zstate::AWAIT_EOF_ANSWER: return awaitEofAnswer(z, link);
        case zstate::SEND_FIN: return sendFin(z, link);
        case zstate::AWAIT_FIN: return awaitFin(z, link);
        case zstate::FAILED: return failed(z, link);
        case zstate::FINISH: return finish(z, link);
        default: return;
    }
}

char* putDecimal(char* p, uint32_t v) {
    char digits[10];
    int n = 0;
    do {
        digits[n++] = char('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n > 0) *p++ = digits[--n];
    return p;
}

}  // namespace

// ---- the machine ---------------------------------------------------------------

void zmodemBegin(ZmodemRecord& z, ZmodemLink& link) {
    ProtocolRecord& r = rec(z);
    z.result = 0;
    z.fileSent = z.cancelled = z.fileStarted = z.fileOpen = z.settle = z.heard = false;
    z.crc32 = z.receiverCrc32 = z.escapeControls = z.windowed = false;
    z.reader.reset();
    z.escaper = Escaper{};
    r.searchStarted = false;  // the next file asked for is the first
    r.retries = r.totalErrors = 0;
    z.state = zstate::START;
    ++r.statusDepth;
    if (r.statusProc != nullptr) r.statusProc(r, true, false);
    link.startTimer(r.statusTimer, r.statusTicks);
}

void zmodemStep(ZmodemRecord& z, ZmodemLink& link) {
    if (z.state == zstate::DONE) return;
    const bool running = z.state < zstate::FAILED;
    if (running && link.abortRequested()) return cancel(z, link);
    // A caller who hung up gets no more retries: the door ends on the lost
    // carrier as soon as the send returns.
    if (running && z.watchCarrier && !link.carrier()) return fail(z, zs::CARRIER_LOST);
    if (running && receiverGone(z, link)) return fail(z, status::TIMED_OUT);
    if (link.expired(rec(z).statusTimer)) statusTick(z, link);
    runState(z, link);
}

void zmodemEnd(ZmodemRecord& z, ZmodemLink&) {
    ProtocolRecord& r = rec(z);
    r.result = z.result == zs::NOTHING_SENT && z.lastStatus == zs::SKIPPED ? zs::SKIPPED : z.result;
    if (r.statusProc != nullptr) r.statusProc(r, false, true);
    if (r.statusDepth > 0) --r.statusDepth;
}

// ---- pure helpers ----------------------------------------------------------------

int32_t bytesSentLessQueued(const ProtocolRecord& r, uint16_t used) {
    const int32_t b = std::max<int32_t>(r.blockSize, 1);
    if (used < b) return r.bytesSent;
    const int32_t queuedData = int32_t(used) - int32_t(used / b) * r.blockOverhead;
    return std::max<int32_t>(0, r.bytesSent - std::max<int32_t>(queuedData, 0));
}

uint32_t unixTimeOfDosStamp(int32_t packed) {
    const uint16_t time = uint16_t(uint32_t(packed) & 0xFFFF);
    const uint16_t date = uint16_t(uint32_t(packed) >> 16);
    // DOS stamps a file in local time and ZMODEM dates are UTC: the C
    // runtime's mktime applies the zone (TZ) the way the file got its stamp,
    // summer time included. A receiver compares the date to decide whether to
    // skip or overwrite, so an hour off is a wrong answer.
    std::tm tm{};
    tm.tm_year = 80 + (date >> 9);
    tm.tm_mon = std::clamp((date >> 5) & 0x0F, 1, 12) - 1;
    tm.tm_mday = std::max(date & 0x1F, 1);
    tm.tm_hour = (time >> 11) & 0x1F;
    tm.tm_min = (time >> 5) & 0x3F;
    tm.tm_sec = (time & 0x1F) * 2;
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    return t < 0 ? 0 : uint32_t(t);
}

uint16_t buildFileInfo(const ProtocolRecord& r, uint8_t* out) {
    std::string_view name = r.pathName.view();
    if (!(r.protocolOptions & OPTION_SEND_PATH)) {
        const size_t cut = name.find_last_of("\\/:");
        if (cut != std::string_view::npos) name.remove_prefix(cut + 1);
    }
    char* p = reinterpret_cast<char*>(out);
    for (char c : name) {
        if (c == '\\') c = '/';
        else if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        *p++ = c;
    }
    *p++ = '\0';
    p = putDecimal(p, uint32_t(std::max<int32_t>(r.fileSize, 0)));
    if (r.fileTime != 0) {
        *p++ = ' ';
        const uint32_t t = unixTimeOfDosStamp(r.fileTime);
        for (int shift = 33; shift >= 0; shift -= 3) *p++ = char('0' + ((uint64_t(t) >> shift) & 7));
    }
    *p++ = '\0';
    return uint16_t(p - reinterpret_cast<char*>(out));
}

}  // namespace comm
