// The sysop's file keys: Alt-T asks for a file and types it to the caller,
// Alt-Z asks for a file and sends it by ZMODEM. Each prompt borrows the
// status bar's rows and gives them back to page barPage afterwards. The
// caller sees neither the prompt nor the transfer window.
#pragma once
#include <cstdint>

#include "runtime/short_string.h"

namespace sysop {

constexpr uint8_t PROMPT_FIELD_WIDTH = 76;
constexpr const char* SEND_PROMPT_TITLE = "[ ^Enter path & filename of the file to send, Esc=Quit ^]";
constexpr const char* LOCAL_SEND_TITLE = "[ ^Local session: there is no caller to send a file to^ ]";
constexpr const char* LOCAL_SEND_TEXT = " Alt-Z sends by ZMODEM to a caller on the line. Press a key.";
constexpr const char* TYPE_PROMPT_TITLE = "[ ^Enter path + filename to display or Esc to quit^ ]";

// Alt-Z and Alt-T; true when something went to the caller (a send was
// tried, a file was shown).
bool sendFilePrompt();
bool typeFilePrompt();

// The file name typed into the prompt on the bar rows (empty after Esc).
// Reads the local keyboard only: the caller, the carrier and the clocks
// are not watched meanwhile.
runtime::ShortString promptForFile(const runtime::ShortString& title);

// Sends the file (path cut to 79 characters) to the caller by ZMODEM with
// the transfer window up; true when every byte got through. False at once
// in a local session.
bool sendFileZmodem(const runtime::ShortString& path);

// The port's abort hook during a send: true when the sysop pressed Esc;
// any other key waiting is read and dropped.
bool transferAbortHook();

}  // namespace sysop
