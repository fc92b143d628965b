// The kit's version, as the help screen, the status bar and the abnormal
// termination line show it.
#pragma once

namespace session {

constexpr const char* KIT_VERSION = "2.67";

}  // namespace session
