// The calls a lower layer of the kit makes into an upper one. The output
// channel and the key input (term/) wait for keys and give the time slice
// away through the session watchdog (sysop/); the macros read the board's
// conference and call counters through the node files (door/). Those layers
// fill these hooks at start-up, so that no layer names one above it.
#pragma once
#include <cstdint>

#include "session/records.h"

namespace session {

struct KeyWaitHooks {
    uint8_t (*awaitKey)() = nullptr;          // the next key, local or remote
    bool (*keyWaiting)() = nullptr;           // a key from either side is there
    void (*releaseTimeSlice)() = nullptr;     // gives the rest of the slice away
    // The output waits for room in the line: the sysop's keys that end the
    // call are served meanwhile (the call may end inside it).
    void (*outputStalled)() = nullptr;
};

struct MacroFactHooks {
    void (*lookupConference)(uint8_t conference) = nullptr;  // sets currentConference
    BbsStatsRecord (*readBbsStats)() = nullptr;
};

// The application's own screen. A sysop action that wrote over the caller's
// screen (chat, the shell, a file shown or sent, a clear screen) or moved the
// local window under it (the status bar coming or going) asks the
// application to draw its screen again, as it stands: that is the only part
// that knows what was on it.
struct ScreenHooks {
    void (*redraw)() = nullptr;
};

struct Hooks {
    KeyWaitHooks keyWait;
    MacroFactHooks macroFacts;
    ScreenHooks screen;
};
Hooks& hooks();

}  // namespace session
