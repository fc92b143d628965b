// The FOSSIL driver: runs a serial port through a resident FOSSIL driver
// (FSC-0015, software interrupt 14h, port number in DX). The FOSSIL keeps its
// own buffers and interrupt handling; this driver maps the DeviceOps slots
// onto its functions and reports what the interface lacks as not available.
#pragma once
#include <cstdint>

#include "comm/port.h"
#include "pc/memory.h"

namespace comm {

namespace fossil_fn {
constexpr uint8_t SET_LINE = 0x00, TRANSMIT_WAIT = 0x01, RECEIVE_WAIT = 0x02, STATUS = 0x03;
constexpr uint8_t INITIALISE = 0x04, DEINITIALISE = 0x05, SET_DTR = 0x06;
constexpr uint8_t PURGE_OUTPUT = 0x09, PURGE_INPUT = 0x0A, TRANSMIT_NO_WAIT = 0x0B, PEEK = 0x0C;
constexpr uint8_t FLOW_CONTROL = 0x0F, READ_BLOCK = 0x18, WRITE_BLOCK = 0x19, DRIVER_INFO = 0x1B;
}  // namespace fossil_fn
constexpr uint16_t FOSSIL_SIGNATURE = 0x1954;
constexpr uint16_t FOSSIL_INFO_SIZE = 21;

// Offsets in the driver information block (function 1Bh).
namespace fossil_info {
constexpr uint16_t INPUT_SIZE = 8, INPUT_FREE = 10, OUTPUT_SIZE = 12, OUTPUT_FREE = 14;
constexpr uint16_t LINE_SETTINGS = 18;
}  // namespace fossil_info

// The rates a FOSSIL knows, by their code in bits 7-5 of the line byte.
constexpr int32_t FOSSIL_BAUD_RATES[8] = {19200, 38400, 300, 600, 1200, 2400, 4800, 9600};

// Bytes a block write copies at a time from memory the FOSSIL cannot address.
constexpr uint16_t FOSSIL_TRANSFER_SIZE = 1024;

struct FossilDriverState {
    pc::FarPtr infoBuffer;      // 21 bytes in conventional memory for function 1Bh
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
