#include "sysop/chat.h"

#include "session/door_state.h"
#include "sysop/watchdog.h"
#include "term/key_input.h"
#include "term/output.h"
#include "term/screen_file.h"

namespace sysop {

namespace {

using runtime::ShortString;

void showBoardScreen(const char* name) {
    term::showScreenFile(session::doorState().nodeConfig.displayPath() + name, false);
}

// Each side's keys come in its own colour; a backspace first blanks the
// character before it, a carriage return brings its line feed.
void echoChatKey(term::KeyCode key) {
    const session::DoorState& ds = session::doorState();
    if (key == term::key::BACKSPACE) term::sendString("\x1B[1D ");
    else if (key == term::key::ENTER) term::sendNewLine();
    ShortString colour = ds.lastKeyRemote ? ds.nodeConfig.userChatColour()
                                          : ds.nodeConfig.sysopChatColour();
    term::sendString(colour + char(key));
}

}  // namespace

void sysopChat() {
    showBoardScreen("CHATSTART");
    // The Esc that ends the chat is not echoed: sent on as it is, it would
    // start an escape sequence at the caller's terminal and eat the next
    // character the caller is shown.
    for (term::KeyCode key = term::getKey(); key != term::key::ESC; key = term::getKey())
        echoChatKey(key);
    showBoardScreen("CHATEND");
}

void lockOut() {
    session::doorState().userRecord.setSecurityLevel(0);
    showBoardScreen("LOCKOUT");
    hangUpAndExit();
}

}  // namespace sysop
