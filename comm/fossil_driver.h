// The FOSSIL driver: runs a serial port through a resident FOSSIL driver
// (FSC-0015, software interrupt 14h, port number in DX). The FOSSIL keeps its
// own buffers and interrupt handling; this driver maps the DeviceOps slots
// onto its functions and reports what the interface lacks as not available.
#pragma once
#include <cstdint>

#include "comm/port.h"
#include "pc/memory.h"

namespace comm {

// Bytes a block write copies at a time from memory the FOSSIL cannot address.
constexpr uint16_t FOSSIL_TRANSFER_SIZE = 1024;

struct FossilDriverState {
    pc::FarPtr infoBuffer;      // pc::fossil::info::SIZE bytes for function 1Bh
    pc::FarPtr transferBuffer;  // FOSSIL_TRANSFER_SIZE bytes for function 19h
};
void resetFossilDriver();
// Module start-up: resetFossilDriver and selectFossilDriver.
void startFossilDriver();

// Makes the FOSSIL operations the selected driver.
void selectFossilDriver();

// putBlock on a FOSSIL port: function 19h (write block, no wait) until the
// FOSSIL has taken all of it or takes nothing more, as byte-by-byte
// transmits would stop at the first refused byte. Returns the bytes taken.
uint16_t fossilWriteBlock(PortHandle port, const uint8_t* data, uint16_t len);
// getBlock on a FOSSIL port: function 18h (read block, no wait) for at most
// `max` bytes of what waits. Returns the bytes read.
uint16_t fossilReadBlock(PortHandle port, uint8_t* data, uint16_t max);

}  // namespace comm
