#include "term/screen_file.h"

#include "runtime/io_check.h"
#include "runtime/text_file.h"
#include "session/door_state.h"
#include "term/key_input.h"
#include "term/output.h"
#include "term/share_files.h"

namespace term {

namespace {

constexpr int CR = 13;
// Screens are read in blocks of this size rather than the shared text
// files' 128 bytes: a long screen costs a read() per block.
constexpr size_t SCREEN_READ_BLOCK = 32768;

// Screens are shared with the board, which may be rewriting one: read-only
// access, others may read and write, and a few quick retries.
bool openScreen(runtime::TextFile& f, const ShortString& name) {
    assignSharedText(f, name.view(), true, true, SCREEN_READ_BLOCK);
    for (int attempt = 0; attempt < SCREEN_OPEN_ATTEMPTS; ++attempt) {
        if (runtime::tryIo([&] { runtime::reset(f); }) == 0) return true;
    }
    return false;
}

// The "More" pause; false when the reader asked to stop.
bool pauseForMore() {
    saveCursor();
    sendString(MORE_PROMPT);
    KeyCode k = getKey();
    if (k == 'N' || k == 'n') {
        sendNewLine();
        return false;
    }
    restoreCursor();
    return true;
}

}  // namespace

ShortString chooseScreenFile(ShortString name) {
    name.resize(std::min(name.size(), FILE_NAME_LIMIT));
    if (fileExists(name.view())) return name;
    if (session::doorState().ansiMode && fileExists((name + ".ANS").view())) return name + ".ANS";
    if (fileExists((name + ".ASC").view())) return name + ".ASC";
    return {};
}

void showScreenFile(ShortString name, bool paging) {
    ShortString chosen = chooseScreenFile(name);
    if (chosen.empty()) return;
    runtime::TextFile f;
    if (!openScreen(f, chosen)) return;

    const uint16_t pageLines = uint16_t(session::doorState().userRecord.screenLength() - 1);
    uint8_t linesSent = 0;
    while (!runtime::eof(f) && !callerLost()) {
        // The characters up to the line's end go out as one text with the
        // line end after them. Sent one by one they would be the same bytes:
        // a single character never forms a pipe code, @X code or macro, and
        // the line end has none, so the file's bytes, its ANSI sequences
        // included, reach the caller untranslated either way. The first
        // character is taken whatever it is (the CR or LF of an empty line
        // goes out as a character).
        ShortString run;
        run.push_back(runtime::readChar(f));
        runtime::readUntil(f, run, CR, ShortString::CAPACITY - LINE_END.size());
        int next = runtime::peekChar(f);
        if (next != CR && next >= 0) {  // a line longer than one text
            sendUntranslated(run);
            continue;
        }
        runtime::readLine(f);  // the rest of the line and its end
        run.append(LINE_END);
        sendUntranslated(run);
        // A caller gone while the line went out ends the program, as any
        // line the door sends does.
        checkCarrierOrExit();
        ++linesSent;
        if (!paging || linesSent < pageLines) continue;
        if (!pauseForMore()) {
            runtime::close(f);
            flushAll();
            return;
        }
        linesSent = 0;
    }
    runtime::close(f);
}

}  // namespace term
