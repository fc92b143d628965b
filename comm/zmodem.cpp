#include "comm/zmodem.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

#include "comm/uart_driver.h"
#include "comm/zmodem_machine.h"
#include "pc/memory.h"
#include "runtime/dos_file.h"
#include "runtime/heap.h"

namespace comm {

namespace {

namespace zs = zmodem_status;

constexpr uint16_t FIND_ATTRIBUTES = 0x27;  // read-only, hidden, system, archive
constexpr uint16_t DTA_NAME = 0x1E;
constexpr uint16_t DTA_NAME_BYTES = 13;
// Read access; the board and other nodes may go on using the file.
constexpr uint8_t OPEN_READ_DENY_NONE = 0x40;
constexpr uint8_t EOF_PAD = 0x1A;

// The machine's link on a port, through the port layer's operations only:
// the same code whichever driver fills the table and whatever the line is.
class PortLink final : public ZmodemLink {
public:
    explicit PortLink(PortHandle port) : port_(port) {}

    // What waits is taken a block at a time (one FOSSIL call instead of two
    // per byte) and handed to the machine a byte at a time.
    bool receive(uint8_t& byte) override {
        if (next_ == held_) {
            next_ = held_ = 0;
            getBlock(port_, answers_.data(), uint16_t(answers_.size()), held_);
            if (held_ == 0) return false;
        }
        byte = answers_[next_++];
        return true;
    }
    uint16_t transmitFree() override { return outFree(port_); }
    uint16_t transmitUsed() override { return outCount(port_); }
    void transmit(const uint8_t* data, uint16_t n) override {
        if (n == 0) return;
        uint16_t sent = 0;
        putBlock(port_, data, n, sent);
    }
    void purgeTransmit() override { purgeOutput(port_); }
    void purgeReceive() override {
        next_ = held_ = 0;
        purgeInput(port_);
    }
    bool carrier() override { return carrierPresent(port_); }
    bool abortRequested() override { return callAbortHook(port_); }
    void reportError(uint16_t code) override { comm::reportError(port_, code); }
    void drainFor(int32_t ticks) override { drainUntilSent(port_, ticks); }
    void startTimer(EventTimer& timer, int32_t ticks) override { newTimer(timer, ticks); }
    bool expired(const EventTimer& timer) override { return timerExpired(timer); }
    int32_t elapsed(const EventTimer& timer) override { return elapsedTicks(timer); }
    void idle() override { waitPass(); }

private:
    // The receiver's answers are short headers; a few of them at a time.
    static constexpr size_t ANSWER_BLOCK = 64;

    PortHandle port_;
    std::array<uint8_t, ANSWER_BLOCK> answers_{};
    uint16_t next_ = 0;
    uint16_t held_ = 0;
};

// The port reports plain codes while the transfer runs, also when the
// program ends inside it.
class StripErrorClass {
public:
    explicit StripErrorClass(PortHandle port) : port_(port) { port_->stripErrorClass = true; }
    ~StripErrorClass() { port_->stripErrorClass = false; }
    StripErrorClass(const StripErrorClass&) = delete;
    StripErrorClass& operator=(const StripErrorClass&) = delete;

private:
    PortHandle port_;
};

struct Buffers {
    pc::FarPtr read, data, work, search;
    bool complete() const { return !read.isNil() && !data.isNil() && !work.isNil() && !search.isNil(); }
    void release() {
        for (pc::FarPtr* p : {&read, &data, &work, &search}) {
            freeFar(*p);
            *p = pc::FarPtr{};
        }
    }
};

std::string_view nameOf(std::string_view path) {
    const size_t cut = path.find_last_of("\\/:");
    return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

std::string_view directoryOf(std::string_view path) {
    const size_t cut = path.find_last_of("\\/:");
    return cut == std::string_view::npos ? std::string_view{} : path.substr(0, cut + 1);
}

bool hasWildcards(std::string_view mask) { return mask.find_first_of("*?") != std::string_view::npos; }

// Find first (or next) into the record's search area; 0 or DOS's error.
int findEntry(ProtocolRecord& r, bool first) {
    const pc::FarPtr previous = runtime::dosGetDta();
    runtime::dosSetDta(r.searchBlock);
    int err = 0;
    if (first) {
        uint8_t* path = runtime::hostPtr(r.searchBlock) + SEARCH_PATH_OFFSET;
        std::memcpy(path, r.fileMask.data(), r.fileMask.size());
        path[r.fileMask.size()] = 0;
        const pc::FarPtr mask{uint16_t(r.searchBlock.off + SEARCH_PATH_OFFSET), r.searchBlock.seg};
        err = runtime::dosFindFirst(mask, FIND_ATTRIBUTES);
    } else {
        err = runtime::dosFindNext();
    }
    runtime::dosSetDta(previous);
    return err;
}

std::string_view foundName(const ProtocolRecord& r) {
    const char* name = reinterpret_cast<const char*>(runtime::hostPtr(r.searchBlock) + DTA_NAME);
    return std::string_view(name, strnlen(name, DTA_NAME_BYTES));
}

int32_t fileTimeOf(uint16_t handle) {
    uint16_t time = 0, date = 0;
    if (runtime::dosFileTime(handle, time, date) != 0) return 0;
    return int32_t(uint32_t(date) << 16 | time);
}

// Fills the read-ahead buffer from `position`; the rest after the end of
// the file is padding.
uint16_t refill(ProtocolRecord& r, int32_t position) {
    uint32_t at = 0, got = 0;
    if (int err = runtime::dosSeek(r.fileHandle, runtime::SEEK_FROM_START, position, at)) return uint16_t(err);
    if (int err = runtime::dosReadFar(r.fileHandle, r.readBuffer, READ_BUFFER_SIZE, got)) return uint16_t(err);
    std::memset(runtime::hostPtr(r.readBuffer) + got, EOF_PAD, READ_BUFFER_SIZE - got);
    r.bufferStart = position;
    r.bufferValid = uint16_t(got);
    return 0;
}

}  // namespace

// A send switches the line device to binary for its length, so a line that
// translates the PC's character set for the caller passes the protocol's
// bytes unchanged. What was queued before is sent (and translated) first;
// after a send that ended well its last bytes are out before the switch goes
// back, after a failure what is left queued is not waited for. Only a UART
// port has the switch (OUT1); a FOSSIL offers no call for it.
class BinaryLine {
public:
    explicit BinaryLine(PortHandle port) : port_(portOptionsSet(port, option::FOSSIL_MARK) ? nullptr : port) {
        if (port_ == nullptr) return;
        drainUntilSent(port_);
        setBinaryLine(port_, true);
    }
    void end(bool sent) {
        if (port_ != nullptr && sent) drainUntilSent(port_);
        off();
    }
    ~BinaryLine() { off(); }
    BinaryLine(const BinaryLine&) = delete;
    BinaryLine& operator=(const BinaryLine&) = delete;

private:
    void off() {
        if (port_ != nullptr) setBinaryLine(port_, false);
        port_ = nullptr;
    }
    PortHandle port_;
};

// ---- records ---------------------------------------------------------------

void initZmodem(ZmodemHandle& zmodem, PortHandle port) {
    asyncStatus() = 0;
    zmodem = nullptr;
    if (port == nullptr) {
        asyncStatus() = status::PORT_NOT_OPEN;
        return;
    }
    if (port->ringsInRecord && port->outSize < WORK_BUFFER_SIZE + RING_SPARE) {
        reportError(port, ERROR_CLASS + zs::RING_TOO_SMALL);
        return;
    }
    Buffers b{allocFar(READ_BUFFER_SIZE), allocFar(MAX_BLOCK_SIZE), allocFar(WORK_BUFFER_SIZE),
              allocFar(SEARCH_BLOCK_SIZE)};
    ZmodemRecord* z = b.complete() ? new (std::nothrow) ZmodemRecord{} : nullptr;
    if (z == nullptr) {
        b.release();
        reportError(port, status::OUT_OF_MEMORY);
        return;
    }
    ProtocolRecord& r = z->protocol;
    r.port = port;
    r.cps = uint16_t(std::clamp<int32_t>(port->baud / 10, 0, 0xFFFF));
    r.nextFileProc = builtInNextFile;
    r.fileHooks = FileHooks{builtInOpenFile, builtInReadBlock, builtInCloseFile};
    r.readBuffer = b.read;
    r.searchBlock = b.search;
    z->dataBuffer = b.data;
    z->workBuffer = b.work;
    zmodem = z;
}

void doneZmodem(ZmodemHandle& zmodem) {
    if (zmodem == nullptr) return;
    ProtocolRecord& r = zmodem->protocol;
    if (r.handleOpen) builtInCloseFile(r);
    Buffers b{r.readBuffer, zmodem->dataBuffer, zmodem->workBuffer, r.searchBlock};
    b.release();
    delete zmodem;
    zmodem = nullptr;
}

void setStatusProc(ZmodemHandle zmodem, StatusProc proc) { zmodem->protocol.statusProc = proc; }

void setFileMask(ZmodemHandle zmodem, const runtime::ShortString& mask) {
    zmodem->protocol.fileMask = mask.substr(0, ZMODEM_NAME_CAPACITY);
}

void zmodemTransmit(ZmodemHandle zmodem) {
    asyncStatus() = 0;
    ZmodemRecord& z = *zmodem;
    PortLink link(z.protocol.port);
    {
        BinaryLine binary(z.protocol.port);
        StripErrorClass plain(z.protocol.port);
        zmodemBegin(z, link);
        while (!zmodemFinished(z)) zmodemStep(z, link);
        zmodemEnd(z, link);
        binary.end(z.result == status::OK);
    }
    asyncStatus() = z.result;
}

// ---- the window's figures -----------------------------------------------------

runtime::ShortString protocolFileName(const ProtocolRecord& r) {
    return runtime::ShortString(nameOf(r.pathName.view()));
}

int32_t protocolFileSize(const ProtocolRecord& r) { return r.fileSize; }

int32_t protocolBytesSent(const ProtocolRecord& r) {
    return r.port == nullptr ? r.bytesSent : bytesSentLessQueued(r, outCount(r.port));
}

int32_t protocolBytesLeft(const ProtocolRecord& r) {
    return std::max<int32_t>(0, r.fileSize - protocolBytesSent(r));
}

int32_t protocolElapsedTicks(const ProtocolRecord& r) { return r.elapsedTicks; }

int32_t protocolBytesConfirmed(const ProtocolRecord& r) {
    return r.bytesConfirmed >= 0 ? r.bytesConfirmed : protocolBytesSent(r);
}

uint16_t protocolErrors(const ProtocolRecord& r) { return r.totalErrors; }

int32_t protocolInitialOffset(const ProtocolRecord& r) { return r.initialOffset; }

int32_t protocolEstimate(const ProtocolRecord& r, int32_t bytes) {
    if (bytes <= 0) return 0;
    const int64_t perBlock = int64_t(r.blockSize) + r.blockOverhead + int64_t(r.cps) * r.turnaroundMs / 1000;
    if (perBlock <= 0) return 0;
    const int64_t efficiency = int64_t(r.blockSize) * 100 / perBlock;
    const int64_t rate = int64_t(r.cps) * efficiency / 100;
    return rate == 0 ? 0 : int32_t(bytes / rate);
}

// ---- the built-in file hooks ---------------------------------------------------

bool builtInNextFile(ProtocolRecord& r, runtime::ShortString& name) {
    if (r.fileMask.empty()) {
        asyncStatus() = zs::NO_FILE_MASK;
        return false;
    }
    const bool first = !r.searchStarted;
    r.searchStarted = true;
    if (const int err = findEntry(r, first)) {
        const bool noSuchPlace = err == runtime::DOS_ERROR_PATH_NOT_FOUND || err == runtime::DOS_ERROR_INVALID_DRIVE;
        if (first) asyncStatus() = noSuchPlace ? zs::PATH_NOT_FOUND : zs::NOTHING_SENT;
        return false;
    }
    const std::string_view mask = r.fileMask.view();
    // A name without wildcards is the file itself: the search's 8.3 entry
    // would cut a long host name.
    if (!hasWildcards(mask)) {
        name = r.fileMask;
        return true;
    }
    std::string_view dir = directoryOf(mask);
    name = runtime::ShortString(dir);
    if (!dir.empty() && dir.back() != '\\' && dir.back() != '/' && dir.back() != ':') name += '\\';
    name += foundName(r);
    return true;
}

uint16_t builtInOpenFile(ProtocolRecord& r) {
    if (r.pathName.empty()) return 2;  // file not found
    uint16_t handle = 0;
    if (int err = runtime::dosOpen(r.pathName.view(), OPEN_READ_DENY_NONE, handle)) return uint16_t(err);
    // An open file whose end DOS cannot seek to lies past 4 GiB; one past
    // 2 GiB has positions ZMODEM's signed counts cannot carry. Neither could
    // be sent whole, so neither is begun.
    uint32_t end = 0;
    if (runtime::dosSeek(handle, runtime::SEEK_FROM_END, 0, end) != 0 || end > uint32_t(INT32_MAX)) {
        runtime::dosClose(handle);
        return zs::FILE_TOO_LARGE;
    }
    r.fileHandle = handle;
    r.handleOpen = true;
    r.fileSize = int32_t(end);
    r.fileTime = fileTimeOf(handle);
    r.bufferStart = -1;
    r.bufferValid = 0;
    return 0;
}

uint16_t builtInReadBlock(ProtocolRecord& r, int32_t position, uint8_t* dst, uint16_t max, uint16_t& got) {
    got = 0;
    if (!r.handleOpen || position < 0) return 6;  // invalid handle
    const int64_t end = int64_t(r.bufferStart) + r.bufferValid;
    const bool inside = r.bufferStart >= 0 && position >= r.bufferStart && position <= end;
    // A buffer that stopped short holds the end of the file: nothing more
    // would come from a refill.
    const bool holds = inside && (position + max <= end || r.bufferValid < READ_BUFFER_SIZE);
    if (!holds) {
        if (uint16_t err = refill(r, position)) return err;
    }
    const int64_t avail = int64_t(r.bufferStart) + r.bufferValid - position;
    got = uint16_t(std::clamp<int64_t>(avail, 0, max));
    std::memcpy(dst, runtime::hostPtr(r.readBuffer) + (position - r.bufferStart), got);
    return 0;
}

void builtInCloseFile(ProtocolRecord& r) {
    if (!r.handleOpen) return;
    runtime::dosClose(r.fileHandle);
    r.handleOpen = false;
}

}  // namespace comm
