// Text macros: a word between two at signs (@USERNAME@, @TIMELEFT@ ...) that
// stands for a fact about the caller, the board or the moment. @CLREOL@
// becomes erase-to-end-of-line; @CLS@ clears the screen before the rest of
// the text is sent.
#pragma once
#include "runtime/short_string.h"
#include "session/version.h"

namespace term {

using runtime::ShortString;

using session::KIT_VERSION;
constexpr size_t MACRO_NAME_LIMIT = 21;  // 20 letters and the closing at sign

struct MacroState {
    // What @CLS@ calls to clear both screens; the output channel's
    // clearScreen unless a test watches it.
    void (*clearScreen)() = nullptr;
};
MacroState& macroState();
void resetMacroState();

// Replaces the macros of the text in place, left to right. Expansion stops at
// the first at sign of the text that begins no known macro; an inserted value
// is never read again as macros, so a value holding at signs (a caller named
// "@USERNAME@") neither loops nor hides the macros after it.
void replaceMacros(ShortString& text);

}  // namespace term
