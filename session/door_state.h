// The session's global flags and values, shared by every module of the kit.
// One byte per flag, true = 1, with their values at load.
#pragma once
#include <cstdint>

#include "comm/modem.h"
#include "comm/timers.h"
#include "runtime/crt.h"
#include "runtime/short_string.h"
#include "session/records.h"

namespace session {

struct TimeOfDay {
    uint8_t hour = 0, minute = 0, second = 0, hundredths = 0;
};

struct DoorState {
    bool localOnly = true;
    bool checkCarrier = true;
    bool ansiMode = false;
    bool timeLimitOn = true;
    bool stripBell = false;
    bool monochrome = false;
    bool expandPipeCodes = true;
    bool expandMacros = true;
    bool expandColourCodes = true;
    bool statusLinesShown = false;
    bool lastKeyRemote = false;
    bool doorFileFound = false;
    bool configLoaded = false;
    bool uartSelected = true;

    uint8_t nodeNumber = 0;
    runtime::ShortString bbsDirectory;  // at most 79 characters
    int16_t minutesGranted = 0;
    TimeOfDay sessionStart;

    // Session watchdog.
    uint16_t inactivityTimeout = 180;  // seconds
    uint16_t inactivityWarning = 120;  // seconds
    comm::EventTimer inactivityTimer{};
    bool inactivityWarned = false;
    bool twoMinutesWarned = false;

    // Status bar.
    uint8_t barPage = 0;
    bool tallScreen = false;
    runtime::ShortString applicationAbout;  // first line of the about page

    // The board's records, read at start-up and written back at exit. Every
    // module reads and changes them in memory only; door/node_files does the
    // file work.
    UserRecord userRecord;
    NodeConfigRecord nodeConfig;
    ConferenceRecord currentConference;   // all zero until the first lookup
    runtime::ShortString messageBasePath;  // at most 79 characters

    // The modem record on the door's port (nil in a local session); the
    // hang-up goes through it.
    comm::ModemHandle modem = nullptr;

    // The switch -C: carrier testing stays off even when a port is opened.
    bool carrierCheckSwitchedOff = false;

    // The local screen as start-up found it, put back by the exit procedure.
    uint8_t savedTextAttr = runtime::LIGHT_GRAY;
    uint16_t savedVideoMode = runtime::CO80;  // with the 8x8-font bit of 43/50 lines
};

DoorState& doorState();
void resetDoorState();

}  // namespace session
