// How the stand-in PC is wired: read once from PC_* environment variables.
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "pc/charset.h"
#include "pc/clock.h"

namespace pc {

enum class UartChip { NONE, U8250B, U16450, U16550, U16550A };
enum class ConsoleMode { AUTO, HEADLESS };
enum class VideoStart { COLOR, MONO };

constexpr int COM_PORTS = 8;
constexpr int FIRST_MAPPED_DRIVE = 'C';
constexpr int LAST_MAPPED_DRIVE = 'Y';
constexpr int MAPPED_DRIVES = LAST_MAPPED_DRIVE - FIRST_MAPPED_DRIVE + 1;
// LIM EMS 3.2 counts 16 KB pages in a word but software of the time expects
// at most 32 MB; XMS 2.0 reports sizes in KB in a word.
constexpr uint32_t MAX_EMS_KB = 32768;
constexpr uint32_t EMS_PAGE_KB = 16;
constexpr uint32_t MAX_XMS_KB = 65535;

struct LineSetting {
    std::string kind = "null";  // tcp-listen, tcp, fd, stdio, pty, tty, loop, null
    std::string arg;            // everything after "kind:", checked by the parser:
                                // [HOST:]PORT, HOST:PORT, fd number, device path
    bool telnet = false;
    Charset charset = Charset::CP437;  // toward the caller: ",utf8", ",auto"
    friend bool operator==(const LineSetting&, const LineSetting&) = default;
};

// The defaults here are the machine with no PC_* variable set.
struct Config {
    std::array<LineSetting, COM_PORTS> com;      // COM1..COM8
    // 16550A on COM1-4; COM5-8 get one only when PC_COMn or PC_COMn_UART is set.
    std::array<UartChip, COM_PORTS> uart{UartChip::U16550A, UartChip::U16550A, UartChip::U16550A,
                                         UartChip::U16550A, UartChip::NONE,    UartChip::NONE,
                                         UartChip::NONE,    UartChip::NONE};
    bool fossil = false;
    uint32_t emsKb = 1024;
    uint32_t xmsKb = 4096;
    // C: .. Y: (index 0 = C:); empty = unmapped. Relative PC_DRIVE_x values
    // are made absolute against the current directory.
    std::array<std::string, MAPPED_DRIVES> drives{"/"};
    ClockKind clock = ClockKind::REAL;
    DateTime clockStart;
    double clockRate = 1.0;
    uint32_t clockStepMicros = 0;  // manual clock only (tests)
    ConsoleMode console = ConsoleMode::AUTO;
    VideoStart video = VideoStart::COLOR;
    // PC_* variables this parser does not know, for parts that add their
    // own settings (name -> value). Unknown names are not an error.
    std::map<std::string, std::string> other;
};

// Parses the PC_* variables of `envp` (nullptr: the process environment).
// An empty value counts as unset. On a malformed value returns nullopt and
// sets `error` to one line naming the variable and the form it expects.
std::optional<Config> parseConfig(char** envp, std::string& error);

const char* uartChipName(UartChip c);  // "8250B", ..., "none"

}  // namespace pc
