// The transfer window: while the ZMODEM sender runs, the local screen shows
// the file, its size, the bytes sent and left, the times, the throughput,
// the efficiency, the error count and a progress bar. The screen under it is
// saved from text memory when the window opens and put back byte for byte
// when it closes. The caller never sees it.
#pragma once
#include <array>
#include <cstdint>

#include "comm/zmodem.h"
#include "runtime/short_string.h"

namespace sysop {

constexpr uint8_t PROGRESS_CELLS = 74;
constexpr double TICKS_PER_SECOND = 18.2;
constexpr uint8_t TRANSFER_WINDOW_ROWS = 10;
// The file name field: from column 12 to column 78 of row 2, a blank first.
constexpr uint8_t NAME_FIELD_COLUMN = 12;
constexpr uint8_t NAME_FIELD_END = 78;
constexpr const char* DOWNLOAD_TITLE = "DownLoading";
// Up to 50 rows of 80 columns, characters and attributes.
constexpr uint16_t SAVED_SCREEN_MAX = 50 * 80 * 2;

struct TransferWindowState {
    runtime::ShortString transferTitle;
    int32_t lastTransferred = 0;
    // Of the current refresh.
    double throughput = 0;
    int32_t fileSize = 0;
    // The screen under the window, and the cursor and colour found.
    std::array<uint8_t, SAVED_SCREEN_MAX> savedScreen{};
    uint16_t savedBytes = 0;
    uint16_t savedSegment = 0;
    uint8_t savedColumn = 1, savedRow = 1, savedAttr = 7;
    bool open = false;
};
TransferWindowState& transferWindow();
void resetTransferWindow();

// The sender's status procedure: opens the window (starting), refreshes its
// figures (both clear), closes it (ending).
void transferStatus(comm::ProtocolRecord& record, bool starting, bool ending);

// What the window says at the end of a send: sent, skipped, or why it
// failed (the send's result code).
runtime::ShortString transferResultText(uint16_t result);

// "  m:ss": minutes right-aligned in three, seconds in two.
runtime::ShortString minutesAndSeconds(int32_t seconds);

}  // namespace sysop
