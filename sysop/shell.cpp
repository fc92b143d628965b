#include "sysop/shell.h"

namespace sysop {

// Placeholder until the shell launcher and swap engine arrive: the key is
// taken and nothing happens.
void jumpToDos() {}

}  // namespace sysop
