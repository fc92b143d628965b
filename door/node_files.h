// The board's node files: the caller's record PCEDOOR.DAn and the node
// configuration EXPRESS.CFn, read once at start-up and written back at the
// end; CONFER.CFG and BBS.DAT read on demand.
//
// Every open first sets a sharing mode and is tried OPEN_ATTEMPTS times; a
// file that never opens, or that is shorter than one record, counts as
// missing and is never written back. Records move whole, in one DOS read or
// write, and go back byte for byte.
#pragma once
#include <cstdint>

#include "runtime/short_string.h"
#include "session/records.h"

namespace door {

using runtime::ShortString;

constexpr int OPEN_ATTEMPTS = 21;
constexpr size_t MESSAGE_BASE_PATH_CAPACITY = 79;
constexpr uint8_t HIGHEST_CONFERENCE = 200;
constexpr const char* NO_MESSAGE_BASE = "NODIR";

// File names in the BBS directory for the node in DoorState.
ShortString userFileName();     // PCEDOOR.DAn
ShortString configFileName();   // EXPRESS.CFn
ShortString conferenceFileName();  // CONFER.CFG
ShortString bbsStatsFileName();    // BBS.DAT

// Reads the caller's record, then the configuration; sets doorFileFound,
// configLoaded and the values copied from the caller's record.
void readNodeFiles();
// Writes back whichever records were read, the caller's with the minutes
// then left unless the time limit is off. A write or close that fails on a
// file that did open is a run-time error.
void writeNodeFiles();

// Makes conference n the current one and sets messageBasePath.
void lookupConference(uint8_t n);
// The first record of BBS.DAT, read afresh; all zero when the file cannot be
// opened or holds less than one record.
session::BbsStatsRecord readBbsStats();

// Written on the local screen when a record could not be written back.
ShortString writeBackFailedLine(const ShortString& fileName);

}  // namespace door
