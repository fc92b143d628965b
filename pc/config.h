// How the stand-in PC is wired: read once from PC_* environment variables.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "pc/clock.h"

namespace pc {

enum class UartChip { NONE, U8250B, U16450, U16550, U16550A };
enum class ConsoleMode { AUTO, HEADLESS };
enum class VideoStart { COLOR, MONO };

struct LineSpec {
    std::string kind = "null";  // tcp-listen, tcp, fd, stdio, pty, tty, loop, null
    std::string arg;            // port, host:port, fd number, device
    bool telnet = false;
};

struct Config {
    std::array<LineSpec, 8> com;                 // COM1..COM8
    std::array<UartChip, 8> uart{};              // set by parse: 16550A on COM1-4, NONE above
    bool fossil = false;
    uint32_t emsKb = 1024;
    uint32_t xmsKb = 4096;
    std::array<std::string, 25> drives;          // C: .. Y: (index 0 = C:); empty = unmapped
    ClockKind clock = ClockKind::REAL;
    DateTime clockStart;
    double clockRate = 1.0;
    ConsoleMode console = ConsoleMode::AUTO;
    VideoStart video = VideoStart::COLOR;
};

// Parses the PC_* variables of `envp` (nullptr: the process environment).
// On a malformed value returns nullopt and sets `error` to one line naming
// the variable and the form it expects.
std::optional<Config> parseConfig(char** envp, std::string& error);

}  // namespace pc
