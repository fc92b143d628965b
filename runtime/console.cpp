/*
 * Sends text to DOS standard output through dosWrite, dropping both the error code and the count
 * of bytes written.
 */
#include "runtime/console.h"

#include <string>

#include "runtime/dos_file.h"

namespace runtime {

namespace {
constexpr uint16_t STDOUT_HANDLE = 1;
}

void consoleWrite(std::string_view text) {
    size_t put = 0;
    dosWrite(STDOUT_HANDLE, text.data(), text.size(), put);
}

void consoleWriteLine(std::string_view text) {
    std::string line(text);
    line += "\r\n";
    consoleWrite(line);
}

}  // namespace runtime
