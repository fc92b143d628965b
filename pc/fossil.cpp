#include "pc/devices.h"

namespace pc {

void bootFossil(const Config&) {}

}  // namespace pc
