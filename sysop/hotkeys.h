// The sysop's hot keys at the local keyboard, offered every local key before
// the application sees it.
#pragma once
#include <cstdint>

namespace sysop {

// True when the key was a hot key and is used up.
bool handleSysopKey(uint8_t& key);

}  // namespace sysop
