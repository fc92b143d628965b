#include "sysop/file_send.h"

namespace sysop {

// Placeholders until the file-send window arrives: the keys are taken and
// nothing happens.
void promptAndTypeFile() {}
void promptAndSendFile() {}

}  // namespace sysop
