#include "pc/devices.h"

namespace pc {

void bootKeyboard(const Config&) {}
void shutdownKeyboard() {}

}  // namespace pc
