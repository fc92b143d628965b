#include "check/question_files.h"

#include <string>

#include "check/check_flow.h"
#include "comm/timers.h"
#include "runtime/dos_file.h"
#include "runtime/exit_chain.h"
#include "runtime/io_check.h"
#include "runtime/text_file.h"
#include "session/door_state.h"
#include "term/share_files.h"

namespace check {

namespace {

const char* const LABELS_FILE = ".\\QUIZGATE.CF1";
const char* const SETTINGS_FILE = ".\\QUIZGATE.CF2";
const char* const ANSWERS_FILE = ".\\ANSWERS.TXT";
constexpr int LABEL_SLOTS = 7;
constexpr const char* CRLF = "\r\n";

// The log is written by one node at a time while others may read it.
constexpr uint8_t LOG_OPEN_MODE = term::SHARE_ACCESS_READ_WRITE | term::SHARE_DENY_WRITE;
// Another node appending its record holds the log for a moment; two seconds
// of waiting covers that many times over without hanging the door.
constexpr int LOG_OPEN_TICKS = 36;

// A failed open is reported at the caller's line, so each question file has
// an error address of its own.
void openForReading(runtime::TextFile& f, const char* name,
                    runtime::SourceLocation where = runtime::SourceLocation::current()) {
    term::setShareMode(true, false);
    runtime::assign(f, name);
    runtime::reset(f, where);
}

std::string answerRecord() {
    const CheckState& cs = checkState();
    const session::UserRecord& user = session::doorState().userRecord;
    const std::string rule(61, '=');
    std::string r;
    auto line = [&r](std::string_view s) { r.append(s).append(CRLF); };
    line(rule);
    line("USER......: " + user.userName().str());
    line("LOCATiON..: " + user.location().str());
    line("LOGONDATE.: " + user.firstCallDate().str());
    line(rule);
    for (int q = 1; q <= QUESTION_COUNT; ++q)
        line(cs.questionLabels[q].str() + "...: " + cs.answers[q].str());
    line("=> Got the number from...." + cs.lastAnswer.str());
    line(" ");
    return r;
}

// Opens the log for writing while no other node writes it. The file is made
// only when it is missing, never truncated: another node may have made it a
// moment ago.
uint16_t openLog() {
    comm::EventTimer patience;
    comm::newTimer(patience, LOG_OPEN_TICKS);
    for (;;) {
        uint16_t handle = 0;
        int err = runtime::dosOpen(ANSWERS_FILE, LOG_OPEN_MODE, handle);
        if (err == 0) return handle;
        if (err == runtime::DOS_ERROR_FILE_NOT_FOUND) {
            err = runtime::dosCreateNew(ANSWERS_FILE, handle);
            if (err == 0) runtime::dosClose(handle);
            if (err == 0 || err == runtime::DOS_ERROR_FILE_EXISTS) continue;
            // Made a moment ago, and another node already holds it for its
            // record: as busy as any held log, so the same patience applies.
        }
        bool busy =
            err == runtime::DOS_ERROR_SHARING_VIOLATION || err == runtime::DOS_ERROR_ACCESS_DENIED;
        if (!busy || comm::timerExpired(patience)) runtime::runError(err);
        comm::delayTicks(1);
    }
}

// Writes the record in one write at the end. A short write (disk full) is
// taken back, so the log never ends in half a record.
void appendRecord(uint16_t handle, const std::string& record) {
    // The record goes before a run of end-of-file marks an editor may have
    // left at the end: text after such a mark is invisible to TYPE and to
    // every reader that stops at it.
    uint32_t size = 0, end = 0;
    if (int err = runtime::dosSeek(handle, runtime::SEEK_FROM_END, 0, size)) runtime::runError(err);
    if (int err = runtime::cutTrailingEndMarks(handle, size, end)) runtime::runError(err);
    size_t put = 0;
    int err = runtime::dosWrite(handle, record.data(), record.size(), put);
    if (err == 0 && put == record.size()) return;
    uint32_t at = 0;
    runtime::dosSeek(handle, runtime::SEEK_FROM_START, int32_t(end), at);
    runtime::dosTruncate(handle);
    runtime::dosClose(handle);
    runtime::runError(err ? err : runtime::IO_DISK_WRITE);
}

}  // namespace

void readQuestionFiles() {
    CheckState& cs = checkState();
    runtime::TextFile f;
    openForReading(f, LABELS_FILE);
    for (int slot = 1; slot <= LABEL_SLOTS; ++slot) runtime::readLine(f, cs.questionLabels[slot], LABEL_WIDTH);
    for (int slot = 1; slot <= LABEL_SLOTS; ++slot) {
        ShortString& label = cs.questionLabels[slot];
        label = (label.substr(0, LABEL_WIDTH) + "   ").substr(0, LABEL_WIDTH);
    }
    runtime::close(f);

    openForReading(f, SETTINGS_FILE);
    runtime::readLine(f, cs.labelPrefix);
    runtime::readLine(f, cs.uploadBytesBonus);
    runtime::readLine(f, cs.uploadsBonus);
    runtime::close(f);
}

void appendAnswers() {
    std::string record = answerRecord();
    uint16_t handle = openLog();
    appendRecord(handle, record);
    if (int err = runtime::dosClose(handle)) runtime::runError(err);
}

}  // namespace check
