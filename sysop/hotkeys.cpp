#include "sysop/hotkeys.h"

namespace sysop {

// No hot keys are bound yet: every key goes to the application.
bool handleSysopKey(uint8_t&) { return false; }

}  // namespace sysop
