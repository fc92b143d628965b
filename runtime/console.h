// Plain console output: text written to standard output, DOS handle 1, with
// INT 21h function 40h. Used for the help screen, start-up errors, the
// no-carrier line and the runtime's own error line; it never goes through
// the CRT window or the I/O check (nobody could report its failure).
#pragma once
#include <string_view>

namespace runtime {

void consoleWrite(std::string_view text);
// The text and CR LF.
void consoleWriteLine(std::string_view text = {});

}  // namespace runtime
