// The resident code: what runs from the resident part while the door is
// away. It frees the door's memory, runs the child, and re-creates every
// block and reads it back, from the resident copies of the records only.
// Internal to the swap engine.
#pragma once
#include <cstdint>

#include "sysop/swap_run.h"

namespace sysop::swap_engine {

// Runs the child with the run's method. A read-back that fails ends the
// program (after the read-back failure hook); so does END_WITH_CHILD, with
// the child's code.
void residentRun(Run& run);

// The launch result of the child run: its return code, or CHILD_NOT_STARTED
// | the DOS error of the EXEC.
uint16_t childResult(uint16_t psp);

}  // namespace sysop::swap_engine
