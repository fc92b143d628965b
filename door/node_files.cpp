#include "door/node_files.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "comm/timers.h"
#include "runtime/console.h"
#include "runtime/dos_file.h"
#include "runtime/dos_services.h"
#include "runtime/exit_chain.h"
#include "runtime/io_check.h"
#include "session/door_state.h"
#include "session/hooks.h"
#include "session/time_left.h"
#include "term/share_files.h"
#include "term/text_routines.h"

namespace door {

namespace {

// A block of conventional memory for one record, so that the record goes to
// or from the file in a single DOS call: a reader never sees half a record,
// and a write either lands whole or is reported.
class RecordBuffer {
public:
    explicit RecordBuffer(size_t bytes) {
        uint16_t seg = 0;
        if (runtime::dosAllocate(runtime::paragraphsFor(uint32_t(bytes)), seg) == 0) seg_ = seg;
    }
    ~RecordBuffer() {
        if (seg_ != 0) runtime::dosFree(seg_);
    }
    RecordBuffer(const RecordBuffer&) = delete;
    RecordBuffer& operator=(const RecordBuffer&) = delete;

    bool ok() const { return seg_ != 0; }
    pc::FarPtr far() const { return pc::FarPtr{0, seg_}; }

private:
    uint16_t seg_ = 0;
};

// Reads exactly n bytes from the file's current position; false on an error
// or a short read.
bool readWhole(uint16_t handle, uint8_t* dst, size_t n) {
    RecordBuffer buffer(n);
    if (buffer.ok()) {
        uint32_t got = 0;
        if (runtime::dosReadFar(handle, buffer.far(), uint32_t(n), got) != 0 || got != n)
            return false;
        pc::readBlock(buffer.far().linear(), dst, n);
        return true;
    }
    size_t got = 0;
    return runtime::dosRead(handle, dst, n, got) == 0 && got == n;
}

// Writes exactly n bytes at the file's current position; the DOS error, or
// the runtime's disk write error for a short write.
int writeWhole(uint16_t handle, const uint8_t* src, size_t n) {
    RecordBuffer buffer(n);
    int err = 0;
    size_t put = 0;
    if (buffer.ok()) {
        pc::writeBlock(buffer.far().linear(), src, n);
        uint32_t put32 = 0;
        err = runtime::dosWriteFar(handle, buffer.far(), uint32_t(n), put32);
        put = put32;
    } else {
        err = runtime::dosWrite(handle, src, n, put);
    }
    if (err != 0) return err;
    return put == n ? 0 : runtime::IO_DISK_WRITE;
}

enum class Pause { NONE, ONE_TICK };

// Opens an existing file in the current file mode, trying up to
// OPEN_ATTEMPTS times.
std::optional<uint16_t> openWithRetries(const ShortString& name, Pause pause) {
    for (int attempt = 0; attempt < OPEN_ATTEMPTS; ++attempt) {
        if (attempt > 0 && pause == Pause::ONE_TICK) comm::delayTicks(1);
        uint16_t handle = 0;
        if (runtime::dosOpen(name.view(), runtime::fileMode(), handle) == 0) return handle;
    }
    return std::nullopt;
}

// The number of whole records of `recordSize` in an open file; the position
// is left at the start.
uint32_t recordCount(uint16_t handle, size_t recordSize) {
    uint32_t size = 0;
    uint32_t start = 0;
    if (runtime::dosSeek(handle, runtime::SEEK_FROM_END, 0, size) != 0) return 0;
    if (runtime::dosSeek(handle, runtime::SEEK_FROM_START, 0, start) != 0) return 0;
    return uint32_t(size / recordSize);
}

bool seekRecord(uint16_t handle, uint32_t index, size_t recordSize) {
    uint32_t at = 0;
    return runtime::dosSeek(handle, runtime::SEEK_FROM_START, int32_t(index * recordSize), at) == 0;
}

// Record `index` of a file shared with the board and the other nodes, opened
// with read-write access while others may read but not write: NOT_OPENED
// when the file is missing or never opens, NO_SUCH_RECORD when it is shorter
// than the record asked for or that record cannot be read whole. Only READ
// touches the record.
enum class ReadResult { READ, NOT_OPENED, NO_SUCH_RECORD };
ReadResult readSharedRecord(const ShortString& name, uint32_t index, uint8_t* dst, size_t size) {
    if (!term::fileExists(name)) return ReadResult::NOT_OPENED;
    term::setShareMode(true, false);
    std::optional<uint16_t> handle = openWithRetries(name, Pause::NONE);
    if (!handle) return ReadResult::NOT_OPENED;
    ReadResult result = ReadResult::NO_SUCH_RECORD;
    if (index < recordCount(*handle, size) && seekRecord(*handle, index, size)) {
        std::vector<uint8_t> bytes(size);
        if (readWhole(*handle, bytes.data(), size)) {
            std::copy(bytes.begin(), bytes.end(), dst);
            result = ReadResult::READ;
        }
    }
    runtime::dosClose(*handle);
    return result;
}

template <class Record>
bool readFirstRecord(const ShortString& name, Record& record) {
    return readSharedRecord(name, 0, record.data(), Record::SIZE) == ReadResult::READ;
}

// One line on the local screen only: the caller is gone or about to be, and
// the sysop must learn that the board did not get the record.
void tellSysop(const ShortString& line) {
    runtime::consoleWriteLine(line.view());
}

// Writes the record over the first record of the file, opened exclusively.
// The board may hold the file for a moment as the door ends, so the attempts
// are a tick apart. A failed write or close is a run-time error.
template <class Record>
void writeBack(const ShortString& name, const Record& record, std::optional<uint16_t> handle) {
    if (!handle) {
        tellSysop(writeBackFailedLine(name));
        return;
    }
    int err = seekRecord(*handle, 0, Record::SIZE) ? 0 : runtime::IO_DISK_WRITE;
    if (err == 0) err = writeWhole(*handle, record.data(), Record::SIZE);
    int closeErr = runtime::dosClose(*handle);
    if (err == 0) err = closeErr;
    if (err != 0) runtime::runError(err);
}

std::optional<uint16_t> openExclusive(const ShortString& name) {
    term::setShareMode(false, false);
    return openWithRetries(name, Pause::ONE_TICK);
}

ShortString nodeFileName(const char* base) {
    const session::DoorState& ds = session::doorState();
    return ds.bbsDirectory + base + term::numberToText(ds.nodeNumber).view();
}

void takeSessionStart() {
    const runtime::DosTime now = runtime::dosTime();
    session::TimeOfDay& start = session::doorState().sessionStart;
    start.hour = now.hour;
    start.minute = now.minute;
    start.second = now.second;
    start.hundredths = now.hundredths;
}

}  // namespace

ShortString userFileName() { return nodeFileName("PCEDOOR.DA"); }
ShortString configFileName() { return nodeFileName("EXPRESS.CF"); }
ShortString conferenceFileName() { return session::doorState().bbsDirectory + "CONFER.CFG"; }
ShortString bbsStatsFileName() { return session::doorState().bbsDirectory + "BBS.DAT"; }

ShortString writeBackFailedLine(const ShortString& fileName) {
    return ShortString("GANTRY: could not open ") + fileName.view() +
           " to write it back; the board keeps its previous copy.";
}

void readNodeFiles() {
    session::DoorState& ds = session::doorState();
    if (readFirstRecord(userFileName(), ds.userRecord)) {
        ds.ansiMode = ds.userRecord.ansiEnabled();
        ds.localOnly = ds.userRecord.localSession();
        ds.minutesGranted = ds.userRecord.timeLeft();
        ds.timeLimitOn = true;
        takeSessionStart();
        ds.doorFileFound = true;
    }
    if (readFirstRecord(configFileName(), ds.nodeConfig)) ds.configLoaded = true;
}

void writeNodeFiles() {
    session::DoorState& ds = session::doorState();
    if (ds.doorFileFound) {
        ShortString name = userFileName();
        std::optional<uint16_t> handle = openExclusive(name);
        if (ds.timeLimitOn) ds.userRecord.setTimeLeft(session::minutesLeft());
        writeBack(name, ds.userRecord, handle);
    }
    if (ds.configLoaded) {
        ShortString name = configFileName();
        writeBack(name, ds.nodeConfig, openExclusive(name));
    }
}

void lookupConference(uint8_t n) {
    if (n > HIGHEST_CONFERENCE) return;
    session::DoorState& ds = session::doorState();
    uint32_t index = n > 1 ? uint32_t(n - 1) : 0;
    session::ConferenceRecord record;
    switch (readSharedRecord(conferenceFileName(), index, record.data(), session::ConferenceRecord::SIZE)) {
    case ReadResult::NOT_OPENED:
        ds.messageBasePath = NO_MESSAGE_BASE;
        return;
    case ReadResult::NO_SUCH_RECORD:
        // The file has no conference of that number: no name, no base.
        ds.currentConference.clear();
        ds.messageBasePath = NO_MESSAGE_BASE;
        return;
    case ReadResult::READ:
        break;
    }
    ds.currentConference = record;
    ShortString dir = record.conferenceDir();
    if (dir.empty() || !record.hasMessageBase()) {
        ds.messageBasePath = NO_MESSAGE_BASE;
        return;
    }
    ds.messageBasePath = (dir + "MSGBASE\\").substr(0, MESSAGE_BASE_PATH_CAPACITY);
}

session::BbsStatsRecord readBbsStats() {
    session::BbsStatsRecord record;
    readFirstRecord(bbsStatsFileName(), record);
    return record;
}

}  // namespace door
