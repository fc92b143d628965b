// The stand-in PC's parts, each booted by machine.cpp in this order and
// stopped in reverse. One owner file per part.
#pragma once
#include "pc/config.h"

namespace pc {

void bootVideo(const Config& cfg);      // INT 10h, text memory, console renderer (video.cpp)
void bootKeyboard(const Config& cfg);   // INT 16h, BDA ring, host key reader (keyboard.cpp)
void bootDos(const Config& cfg, int argc, char** argv);  // INT 21h, drives, PSP, env (dos.cpp)
void bootSerial(const Config& cfg);     // UARTs on COM1-8 and their line backends (serial.cpp)
void bootFossil(const Config& cfg);     // resident FOSSIL at INT 14h if configured (fossil.cpp)
void bootExpandedMemory(const Config& cfg);  // EMS at INT 67h, XMS via INT 2Fh 4310h (ems_xms.cpp)

void shutdownSerial();
void shutdownKeyboard();
void shutdownVideo();   // restores the host terminal

}  // namespace pc
