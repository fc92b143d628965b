#include "sysop/file_send.h"

#include <string>

#include "comm/port.h"
#include "comm/zmodem.h"
#include "runtime/crt.h"
#include "runtime/dos_services.h"
#include "session/door_state.h"
#include "sysop/status_bar.h"
#include "sysop/transfer_window.h"
#include "term/cursor.h"
#include "term/output.h"
#include "term/screen_file.h"
#include "term/share_files.h"
#include "term/text_routines.h"

namespace sysop {

namespace {

using runtime::ShortString;

constexpr char LINE = term::RULE_CHAR;
constexpr char FIELD_DOT = char(250);
constexpr int BAR_LINE_LENGTH = 80;
constexpr uint8_t FIELD_COLUMN = 3, FIELD_ROW = 2;
constexpr uint8_t KEY_BACKSPACE = 8, KEY_ENTER = 13, KEY_ESC = 27;
constexpr uint8_t FIRST_TYPED = 32, LAST_TYPED = 154;

session::DoorState& ds() { return session::doorState(); }

uint8_t highlight() {
    const term::OutputState& o = term::outputState();
    return term::attrOf(o.statusHighlightColour, o.statusBackground);
}

// One character in the bar rows, through the BIOS, outside the text window.
void putCell(uint8_t column, uint8_t row, uint8_t c) {
    term::setBiosCursor(column, row);
    runtime::biosWriteCharAttr(c, highlight());
}

// A blank, then 80 line characters with the title in their middle.
ShortString titleLine(const ShortString& title) {
    const int before = (BAR_LINE_LENGTH - int(title.size())) / 2;
    const int after = BAR_LINE_LENGTH - int(title.size()) - before;
    std::string s = " " + std::string(size_t(std::max(before, 0)), LINE) + title.str() +
                    std::string(size_t(std::max(after, 0)), LINE);
    return ShortString(s);
}

ShortString fieldLine() {
    return ShortString(" [^" + std::string(PROMPT_FIELD_WIDTH, FIELD_DOT) + "^]");
}

ShortString readField() {
    ShortString input;
    uint8_t column = FIELD_COLUMN;
    term::setBiosCursor(column, FIELD_ROW);
    for (;;) {
        // An extended key comes as 0 and then its scan code, which counts
        // as a character when it falls in the typed range.
        const uint8_t k = runtime::readKey();
        if (k >= FIRST_TYPED && k <= LAST_TYPED) {
            if (input.size() >= PROMPT_FIELD_WIDTH) continue;
            input.push_back(char(k));
            putCell(column++, FIELD_ROW, k);
            term::setBiosCursor(column, FIELD_ROW);
        } else if (k == KEY_BACKSPACE && !input.empty()) {
            input.resize(input.size() - 1);
            putCell(--column, FIELD_ROW, uint8_t(FIELD_DOT));
            term::setBiosCursor(column, FIELD_ROW);
        } else if (k == KEY_ESC) {
            input.clear();
            return input;
        } else if (k == KEY_ENTER) {
            return input;
        }
    }
}

}  // namespace

ShortString promptForFile(const ShortString& title) {
    term::showStatusLines(titleLine(title), fieldLine());
    term::saveLocalCursor();
    runtime::setTextAttr(highlight());
    const ShortString name = readField();
    term::restoreLocalCursor();
    // Page 0 (none drawn yet) leaves the prompt's rows as they are.
    showBarPage(ds().barPage);
    return name;
}

// A notice on the bar rows until the sysop presses a key.
void showNotice(const ShortString& title, const ShortString& text) {
    term::showStatusLines(titleLine(title), text);
    runtime::readKey();
    // An extended key comes as 0 and then its scan code: both are read.
    while (runtime::keyPressed()) runtime::readKey();
    showBarPage(ds().barPage);
}

bool sendFilePrompt() {
    // A local session has no line to send on: the sysop is told so rather
    // than asked for a file that would go nowhere.
    if (ds().localOnly) {
        showNotice(LOCAL_SEND_TITLE, LOCAL_SEND_TEXT);
        return false;
    }
    const ShortString name = promptForFile(SEND_PROMPT_TITLE);
    if (!term::fileExists(name.view())) return false;
    sendFileZmodem(name);
    return true;
}

bool typeFilePrompt() {
    const ShortString name = promptForFile(TYPE_PROMPT_TITLE);
    if (!term::fileExists(name.view())) return false;
    term::sendNewLine();
    term::showScreenFile(name, true);
    return true;
}

bool sendFileZmodem(const ShortString& path) {
    if (ds().localOnly) return false;
    const comm::PortHandle port = term::outputState().port;
    comm::ZmodemHandle zmodem = nullptr;
    comm::initZmodem(zmodem, port);
    if (comm::asyncStatus() != 0 || zmodem == nullptr) return false;
    transferWindow().transferTitle = DOWNLOAD_TITLE;
    // The hook reads the local keyboard; it must not stay on the port and
    // eat the sysop's keys in later waits.
    const pc::FarPtr previousHook = port->abortHook;
    comm::setAbortHook(port, transferAbortHook);
    comm::setStatusProc(zmodem, transferStatus);
    comm::setFileMask(zmodem, path.substr(0, comm::ZMODEM_NAME_CAPACITY));
    // With carrier checking off (-C, or a line without DCD) a missing
    // carrier is no reason to stop.
    zmodem->watchCarrier = ds().checkCarrier;
    comm::zmodemTransmit(zmodem);
    const uint16_t result = comm::asyncStatus();
    comm::doneZmodem(zmodem);
    port->abortHook = previousHook;
    return result == 0;
}

bool transferAbortHook() {
    if (!runtime::keyPressed()) return false;
    const uint8_t k = runtime::readKey();
    if (k == 0) {
        runtime::readKey();  // the scan code of an extended key, dropped with it
        return false;
    }
    return k == KEY_ESC;
}

}  // namespace sysop
