#include "pc/devices.h"

namespace pc {

void bootVideo(const Config&) {}
void shutdownVideo() {}

}  // namespace pc
