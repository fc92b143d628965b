#include "sysop/startup.h"

#include "comm/startup.h"
#include "door/node_files.h"
#include "runtime/crt.h"
#include "runtime/heap.h"
#include "runtime/system.h"
#include "session/door_state.h"
#include "session/hooks.h"
#include "sysop/hotkeys.h"
#include "sysop/shell.h"
#include "sysop/watchdog.h"
#include "term/local_screen.h"

namespace sysop {

void connectLayers() {
    session::Hooks& h = session::hooks();
    h.keyWait = {awaitKey, keyWaiting, releaseTimeSlice, serveEndingKeys};
    h.macroFacts = {door::lookupConference, door::readBbsStats};
}

void startModules() {
    connectLayers();
    runtime::runtimeStartup();
    runtime::crtInit();
    term::startLocalScreen();
    // From here on a failed allocation gives nil, and the routines that
    // allocate test for it instead of the program ending with error 203.
    runtime::setHeapFailReturnsNil(true);
    // The device table and port table, the FOSSIL driver, then the UART
    // driver (which so holds the table by default), then the timers.
    comm::startComm();
    startShell();  // the shell launcher and its swap engine
    session::doorState().twoMinutesWarned = false;
}

}  // namespace sysop
