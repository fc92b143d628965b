// The door's start-up: the exit procedure first, then the command line and
// the node files, the choice between a local and a remote session, the port,
// and the colour defaults of a board without a configuration.
#pragma once
#include <cstdint>
#include <string_view>

#include "runtime/short_string.h"
#include "term/text_routines.h"

namespace door {

using runtime::ShortString;

constexpr const char* PORT_OPEN_FAILED_TEXT = "Failed to open port...";
constexpr const char* NO_CARRIER_TEXT = "No carrier...";
using term::BEL;

void doorStartup();
void openDoorPort();
// The UART of COM(comIndex + 1) as the door runs it: its FIFO on at a
// trigger level of 8 when the chip has one and the board left it off.
void prepareUart(uint8_t comIndex);
[[noreturn]] void fatalStartupError(std::string_view text, uint8_t code);

// The colour sequences a board without a configuration gets.
void fillDefaultColours();

}  // namespace door
