// The runtime's input/output check. Every file operation leaves a result: 0,
// a DOS error code passed through unchanged (2 file not found, 3 path not
// found, 4 too many open files, 5 access denied, 6 bad handle, 12 bad access
// code, 15 bad drive ...), or one of the runtime's own numbers below. With
// the check on (the default) a non-zero result becomes runError at the call
// site of the failing operation. With the check off (IoChecks scope, the
// classic {$I-}) the result waits in ioResult(), which hands it over and
// clears it; while it waits, every further file operation does nothing, so a
// failed open is never followed by reads or writes on a stale handle.
#pragma once
#include <cstdint>

#include "runtime/source_location.h"

namespace runtime {

constexpr int IO_READ_PAST_END = 100;     // read past the end of a record file
constexpr int IO_DISK_WRITE = 101;        // write failed or was short (disk full)
constexpr int IO_NOT_ASSIGNED = 102;
constexpr int IO_NOT_OPEN = 103;
constexpr int IO_NOT_INPUT = 104;
constexpr int IO_NOT_OUTPUT = 105;
constexpr int IO_BAD_NUMBER = 106;

// The open mode byte of DOS function 3Dh: access in bits 0-2, sharing in
// bits 4-6. The default is plain read-write without sharing flags.
constexpr uint8_t FILE_MODE_DEFAULT = 0x02;
constexpr uint8_t ACCESS_MASK = 0x07;
constexpr uint8_t SHARING_MASK = 0x70;
constexpr uint8_t ACCESS_READ = 0x00;
constexpr uint8_t ACCESS_WRITE = 0x01;
constexpr uint8_t ACCESS_READ_WRITE = 0x02;

struct IoState {
    uint8_t fileMode = FILE_MODE_DEFAULT;  // the mode for the next opens
    int result = 0;                        // pending result, 0 = none
    bool checks = true;                    // the I/O check is on
};
IoState& ioState();
void resetIoState();

// The mode byte used by the next opens (reset of record files, and the
// sharing part for text files; see text_file.h).
uint8_t fileMode();
void setFileMode(uint8_t mode);

// Hands over the pending result and clears it.
int ioResult();
bool ioChecksOn();

// Scoped switch of the I/O check; puts back the previous setting on exit,
// also when the scope is left by halt.
class IoChecks {
public:
    explicit IoChecks(bool on) : saved_(ioState().checks) { ioState().checks = on; }
    ~IoChecks() { ioState().checks = saved_; }
    IoChecks(const IoChecks&) = delete;
    IoChecks& operator=(const IoChecks&) = delete;

private:
    bool saved_;
};

// Runs `op` with the check off and returns its result (cleared), so a caller
// can write `if (tryIo([&] { reset(f); }) == 0) ...`.
template <class F>
int tryIo(F&& op) {
    IoChecks off(false);
    op();
    return ioResult();
}

// For the file modules: a result is pending (the operation must do nothing).
bool ioPending();
// Records a failure; the first one stands until it is handed over.
void ioFail(int code);
// The check after every operation: with the check on, a pending result
// becomes a run-time error at `where`.
void ioCheck(const SourceLocation& where);

// The frame of every file operation: nothing happens while a result waits,
// then the check.
template <class F>
void checkedIo(const SourceLocation& where, F&& body) {
    if (!ioPending()) {
        body();
        if (!ioPending()) return;  // the usual case: nothing to check
    }
    ioCheck(where);
}

}  // namespace runtime
