// The sender's state machine: what it does in each state for each answer of
// the receiver, with no I/O of its own. Everything it does to the world goes
// through a ZmodemLink (bytes to and from the line, the timers, the abort
// hook and the carrier) and through the hooks of the protocol record (the
// next file, the file reader, the status procedure), so tests can run it
// against a link of their own, and zmodem.cpp binds it to a port.
#pragma once
#include <cstdint>

#include "comm/timers.h"
#include "comm/zmodem.h"

namespace comm {

class ZmodemLink {
public:
    virtual ~ZmodemLink() = default;
    // The next byte from the receiver, if one waits.
    virtual bool receive(uint8_t& byte) = 0;
    virtual uint16_t transmitFree() = 0;
    virtual uint16_t transmitUsed() = 0;
    // Queues n bytes; the machine has made sure they fit.
    virtual void transmit(const uint8_t* data, uint16_t n) = 0;
    virtual void purgeTransmit() = 0;
    virtual void purgeReceive() = 0;
    virtual bool carrier() = 0;
    virtual bool abortRequested() = 0;
    // A failure the port's error hook may want to see (19915).
    virtual void reportError(uint16_t code) = 0;
    // Waits until what is queued has left, for at most `ticks`.
    virtual void drainFor(int32_t ticks) = 0;
    virtual void startTimer(EventTimer& timer, int32_t ticks) = 0;
    virtual bool expired(const EventTimer& timer) = 0;
    virtual int32_t elapsed(const EventTimer& timer) = 0;
    // Nothing to do until the line or the clock moves: give the slice away.
    virtual void idle() = 0;
};

// Step 1 of the transfer: the result cleared, the status procedure's
// starting call, the status timer, state START.
void zmodemBegin(ZmodemRecord& z, ZmodemLink& link);
// One step of the machine (the abort hook, the status tick, one state).
void zmodemStep(ZmodemRecord& z, ZmodemLink& link);
// The status procedure's ending call.
void zmodemEnd(ZmodemRecord& z, ZmodemLink& link);
inline bool zmodemFinished(const ZmodemRecord& z) { return z.state == zstate::DONE; }

// The ZFILE information for the current file: the name, NUL, the size in
// decimal and, when the file has a date, a blank and the modification time
// as 12 octal digits, then NUL. Returns its length.
uint16_t buildFileInfo(const ProtocolRecord& r, uint8_t* out);
constexpr uint16_t FILE_INFO_MAX = ZMODEM_NAME_CAPACITY + 1 + 10 + 1 + 12 + 1;

// Seconds since 1970-01-01 00:00 UTC of a DOS packed date and time, which
// DOS keeps in local time (the zone as TZ gives it).
uint32_t unixTimeOfDosStamp(int32_t packed);

}  // namespace comm
