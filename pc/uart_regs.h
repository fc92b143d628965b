// The registers of the PC's 8250/16450/16550 serial chips and their bits,
// named after the National Semiconductor datasheets. Shared by the chip's
// model (pc/uart) and the kit's driver that programs it (comm/uart_driver),
// so both speak of the same bits by the same names.
#pragma once
#include <cstddef>
#include <cstdint>

namespace pc {

// Register offsets from the base port.
struct UartReg {
    static constexpr uint8_t RBR = 0;  // read, DLAB=0
    static constexpr uint8_t THR = 0;  // write, DLAB=0
    static constexpr uint8_t DLL = 0;  // DLAB=1
    static constexpr uint8_t IER = 1;  // DLAB=0
    static constexpr uint8_t DLM = 1;  // DLAB=1
    static constexpr uint8_t IIR = 2;  // read
    static constexpr uint8_t FCR = 2;  // write (16550 family)
    static constexpr uint8_t LCR = 3;
    static constexpr uint8_t MCR = 4;
    static constexpr uint8_t LSR = 5;
    static constexpr uint8_t MSR = 6;
    static constexpr uint8_t SCR = 7;  // absent on the 8250B
    static constexpr uint8_t COUNT = 8;
};

struct Ier {
    static constexpr uint8_t RDA = 0x01;   // received data available (and char timeout)
    static constexpr uint8_t THRE = 0x02;  // transmitter holding register empty
    static constexpr uint8_t RLS = 0x04;   // receiver line status
    static constexpr uint8_t MS = 0x08;    // modem status
    static constexpr uint8_t MASK = 0x0F;  // bits 4-7 read as 0
};

struct Iir {
    static constexpr uint8_t NO_INTERRUPT = 0x01;
    static constexpr uint8_t MODEM_STATUS = 0x00;
    static constexpr uint8_t THRE = 0x02;
    static constexpr uint8_t RDA = 0x04;
    static constexpr uint8_t RLS = 0x06;
    static constexpr uint8_t CHAR_TIMEOUT = 0x0C;
    static constexpr uint8_t ID_MASK = 0x0F;
    // Bits 2-1 name the cause; bit 3 only marks the timeout, which a driver
    // serves as received data.
    static constexpr uint8_t CAUSE_MASK = 0x06;
    static constexpr uint8_t RESERVED = 0x30;  // read as 0 below the 16750
    static constexpr uint8_t FIFO_UNUSABLE = 0x80;  // 16550: FIFO enabled but broken
    static constexpr uint8_t FIFO_ENABLED = 0xC0;   // 16550A
};

struct Fcr {
    static constexpr uint8_t ENABLE = 0x01;
    static constexpr uint8_t CLEAR_RX = 0x02;
    static constexpr uint8_t CLEAR_TX = 0x04;
    static constexpr uint8_t DMA_MODE = 0x08;
    static constexpr uint8_t TRIGGER_MASK = 0xC0;
    static constexpr uint8_t TRIGGER_1 = 0x00;
    static constexpr uint8_t TRIGGER_4 = 0x40;
    static constexpr uint8_t TRIGGER_8 = 0x80;
    static constexpr uint8_t TRIGGER_14 = 0xC0;
    static constexpr uint8_t OFF = 0x00;
};

struct Lcr {
    static constexpr uint8_t WORD_MASK = 0x03;  // 00=5 .. 11=8 data bits
    static constexpr uint8_t STOP2 = 0x04;
    static constexpr uint8_t PARITY = 0x08;
    static constexpr uint8_t EVEN = 0x10;
    static constexpr uint8_t STICK = 0x20;
    static constexpr uint8_t BREAK = 0x40;
    static constexpr uint8_t DLAB = 0x80;
    static constexpr uint8_t PARITY_MASK = PARITY | EVEN | STICK;
    // The parity field for each kind: none, odd, even, mark (stick 1), space (stick 0).
    static constexpr uint8_t PARITY_NONE = 0x00;
    static constexpr uint8_t PARITY_ODD = PARITY;
    static constexpr uint8_t PARITY_EVEN = PARITY | EVEN;
    static constexpr uint8_t PARITY_MARK = PARITY | STICK;
    static constexpr uint8_t PARITY_SPACE = PARITY | EVEN | STICK;
};

struct Mcr {
    static constexpr uint8_t DTR = 0x01;
    static constexpr uint8_t RTS = 0x02;
    static constexpr uint8_t OUT1 = 0x04;  // wired to the line device's binary switch
    static constexpr uint8_t OUT2 = 0x08;  // gates the IRQ line on PC boards
    static constexpr uint8_t LOOP = 0x10;
    static constexpr uint8_t MASK = 0x1F;  // bits 5-7 read as 0
};

struct Lsr {
    static constexpr uint8_t DR = 0x01;
    static constexpr uint8_t OE = 0x02;
    static constexpr uint8_t PE = 0x04;
    static constexpr uint8_t FE = 0x08;
    static constexpr uint8_t BI = 0x10;
    static constexpr uint8_t THRE = 0x20;
    static constexpr uint8_t TEMT = 0x40;
    static constexpr uint8_t FIFO_ERROR = 0x80;  // 16550A, FIFO mode
    static constexpr uint8_t ERRORS = OE | PE | FE | BI;
};

struct Msr {
    static constexpr uint8_t DCTS = 0x01;
    static constexpr uint8_t DDSR = 0x02;
    static constexpr uint8_t TERI = 0x04;
    static constexpr uint8_t DDCD = 0x08;
    static constexpr uint8_t CTS = 0x10;
    static constexpr uint8_t DSR = 0x20;
    static constexpr uint8_t RI = 0x40;
    static constexpr uint8_t DCD = 0x80;
    static constexpr uint8_t DELTAS = DCTS | DDSR | TERI | DDCD;
    static constexpr uint8_t LINE_CHANGES = DCTS | DDSR | DDCD;  // TERI marks an edge, not a change
};

constexpr size_t UART_FIFO_DEPTH = 16;

}  // namespace pc
