// The resident part: what the first 58h paragraphs of the PSP hold while the
// child runs (the code areas, SwapControl's copy, the handle table the child
// inherits, its redirections, its path, tail, FCBs and parameter block, and
// the divide-error stub), built before the child starts and taken down
// after. Internal to the swap engine.
#pragma once
#include <cstdint>

#include "sysop/swap_run.h"

namespace sysop::swap_engine {

// The code areas, the resident SwapControl and first descriptor, and the
// handle table saved and cut to what the child inherits.
void buildResident(Run& run);
void restoreHandleTable(uint16_t psp);

// Points the standard handles at the redirection files, keeping duplicates
// of what they were; 0 or REDIRECTION_FAILED | the DOS error, with nothing
// left redirected.
uint16_t redirect(uint16_t psp, const Redirections& rd);
// Puts the saved duplicates back onto the standard handles.
void undoRedirections(uint16_t psp);

// Handles 5 to 10 are kept from the child and given back afterwards.
void hideSavedHandles(uint16_t psp);
void unhideSavedHandles(uint16_t psp);

// The child's path, tail, FCBs, environment and EXEC parameter block.
void fillExecBlock(Run& run, const ShortString& program, const ShortString& tail);

// While the program is away, a divide error must neither land in it nor
// loop: a stub in the resident part passes it on to the vector found there.
void pointDivideErrorIntoResident(Run& run);

// Puts back what the launcher had: handle table, divide-error vector and
// the 1316 bytes of the prefix.
void restoreLauncherState(Run& run);

}  // namespace sysop::swap_engine
