// The sysop's file keys: Alt-T asks for a file and types it to the caller,
// Alt-Z asks for a file and sends it by ZMODEM. Each prompt borrows the
// status bar's rows and gives them back to page barPage afterwards.
#pragma once

namespace sysop {

void promptAndTypeFile();
void promptAndSendFile();

}  // namespace sysop
