// Preparing the swap space before anything is touched: where a swap file
// may go, and the first of the methods the options allow (in their order)
// that has room for the whole program. Internal to the swap engine.
#pragma once
#include <cstdint>

#include "sysop/swap_run.h"

namespace sysop::swap_engine {

// The first of TMP, TEMP, ".\" and "\" that is a directory one may write
// in, as an absolute path ending in "\"; empty when none is.
ShortString swapDirectory();

// Takes the run's blocks from the chain and sets up the swap space for all
// of them; 0, CHAIN_BROKEN or NO_SWAP_SPACE. The method chosen (or
// NOTHING_PREPARED) is in the run's control record.
uint16_t prepare(Run& run, uint16_t options, const ShortString& dir);

}  // namespace sysop::swap_engine
