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
constexpr uint8_t FLOW_CONTROL = 0x0F, DRIVER_INFO = 0x1B;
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

struct FossilDriverState {
    pc::FarPtr infoBuffer;  // 21 bytes in conventional memory for function 1Bh
};
FossilDriverState& fossilDriver();
void resetFossilDriver();
// Module start-up: resetFossilDriver and selectFossilDriver.
void startFossilDriver();

// Fills DeviceOps with the FOSSIL operations (slot 10 is left as it is).
void selectFossilDriver();

namespace fossil {
void openPort(PortHandle& port, uint8_t comIndex, int32_t baud, uint8_t parity, uint8_t dataBits,
              uint8_t stopBits, uint16_t inSize, uint16_t outSize, uint16_t options);
void openPortKeep(PortHandle& port, uint8_t comIndex, uint16_t inSize, uint16_t outSize);
void closePort(PortHandle& port);
void setLine(PortHandle port, int32_t baud, uint8_t parity, uint8_t dataBits, uint8_t stopBits);
void getLine(PortHandle port, int32_t& baud, uint8_t& parity, uint8_t& dataBits, uint8_t& stopBits,
             bool fromHardware);
void setModemControl(PortHandle port, bool dtr, bool rts);
void getModemControl(PortHandle port, bool& dtr, bool& rts);
void getChar(PortHandle port, uint8_t& ch);
void peekChar(PortHandle port, uint8_t& ch, uint16_t n);
void putChar(PortHandle port, uint8_t ch);
bool charReady(PortHandle port);
bool transmitReady(PortHandle port);
void sendBreak(PortHandle port);
void activatePort(PortHandle port, bool installVector);
void deactivatePort(PortHandle port, bool restoreVector);
void saveUartState(PortHandle port, SavedUartState& state);
void restoreUartState(PortHandle port, const SavedUartState& state);
void reportError(PortHandle port, uint16_t code);
uint8_t readLineStatus(PortHandle port);
uint8_t readModemStatus(PortHandle port);
void setHardwareFlow(PortHandle port, bool enable, uint16_t offLevel, uint16_t onLevel,
                     uint8_t flowOptions);
uint8_t hardwareFlowState(PortHandle port);
void setSoftwareFlow(PortHandle port, bool enable, uint16_t offLevel, uint16_t onLevel,
                     uint8_t flowOptions);
uint8_t softwareFlowState(PortHandle port);
void setFlowChars(PortHandle port, uint8_t xonChar, uint8_t xoffChar, bool resume);
void bufferStatus(PortHandle port, uint16_t& inFree, uint16_t& outFree, uint16_t& inUsed,
                  uint16_t& outUsed);
void flushBuffers(PortHandle port, bool flushIn, bool flushOut);
void setComResources(uint8_t comIndex, uint16_t base, uint8_t irq, uint8_t vector);
}  // namespace fossil

}  // namespace comm
