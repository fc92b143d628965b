#include "pc/devices.h"

namespace pc {

void bootExpandedMemory(const Config&) {}

}  // namespace pc
