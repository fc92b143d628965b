// The UART driver and the two 8259 interrupt controllers: the vector an IRQ
// arrives at, the mask bits a port opens and puts back, the end of an
// interrupt.
#pragma once
#include <cstdint>

#include "comm/port.h"

namespace comm {

// The vector the interrupt controllers deliver an IRQ at (0x08.., 0x70..).
uint8_t vectorForIrq(uint8_t irq);

namespace uart {

bool onSecondPic(uint8_t irq);
// Notes in the record which of the IRQ's mask bits were set at open.
void recordPicMask(PortHandle port, uint8_t irq);
// Unmasks the port's IRQ (and the cascade for one on the second controller).
void unmaskIrq(PortHandle port);
// Puts the mask bits back as they were found at open: a line that was
// unmasked then (the board's, a FOSSIL's, another port's) stays unmasked,
// and so does one another active port of ours still uses.
void restorePicMask(PortHandle port);
// Releases the line on one controller or both.
void endOfInterrupt(PortHandle port);

}  // namespace uart

}  // namespace comm
