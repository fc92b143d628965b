#include "pc/devices.h"

namespace pc {

void bootDos(const Config&, int, char**) {}

}  // namespace pc
