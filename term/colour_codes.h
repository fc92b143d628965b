// Colour codes that board authors type instead of raw escape sequences:
// pipe codes ("|" and two decimal digits, 00..59) and X codes ("@X" and two
// hex-ish digits). Each pass turns the codes of one text into ANSI colour
// sequences when the caller has ANSI, and removes them when not.
#pragma once
#include <cstdint>

#include "runtime/short_string.h"

namespace term {

using runtime::ShortString;

// Both rewrite the text in place; what passes 255 characters is cut. They read
// `ansiMode` and, for |51..|54 and @X91..@X94, colour1..colour4 of the node
// configuration.
void translatePipeCodes(ShortString& text);
void translateXCodes(ShortString& text);

}  // namespace term
