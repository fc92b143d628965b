#include "pc/devices.h"

namespace pc {

void bootSerial(const Config&) {}
void shutdownSerial() {}

}  // namespace pc
