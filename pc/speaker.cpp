/*
 * Port accesses to 42h, 43h and 61h reach one IoDevice, which works on a single shared
 * SpeakerState. Control words pick which divisor byte the next 42h access touches; a completed
 * divisor load or a port 61h write then goes through update(), which compares the new tone with
 * the last one and records a difference as a timed event. speakerBeep() skips that comparison and
 * appends its two events directly. bootSpeaker() must map the ports before a program's accesses
 * get here.
 */
#include "pc/speaker.h"

#include "pc/clock.h"
#include "pc/console.h"
#include "pc/cpu.h"

namespace pc {

namespace {

using namespace speaker_io;

SpeakerState state;

void record(uint32_t hz, uint64_t at) {
    auto& ev = state.events;
    // Dropping a quarter at once (16384 events) spares later calls from shifting the whole vector
    // on each push.
    if (ev.size() >= SPEAKER_EVENT_LIMIT) ev.erase(ev.begin(), ev.begin() + SPEAKER_EVENT_LIMIT / 4);
    ev.push_back({hz, at});
}

// Called after every change of gate, data bit or divisor: the speaker sounds
// when both port-B bits are on; a change of what it does becomes an event.
void update() {
    bool on = (state.portB & port_b::TIMER2_GATE) && (state.portB & port_b::SPEAKER_DATA);
    uint32_t hz = on ? pitFrequency(state.divisor) : 0;
    if (on == state.sounding && hz == state.soundingHz) return;
    // Rings only on silence to tone, so a sweep that changes the divisor while sounding rings
    // once.
    if (on && !state.sounding) consoleBell();
    state.sounding = on;
    state.soundingHz = hz;
    record(hz, microsSinceMidnight());
}

void writeControl(uint8_t v) {
    if ((v & control::CHANNEL_MASK) != control::CHANNEL2) return;  // channels 0/1 are not ours
    uint8_t access = v & control::ACCESS_MASK;
    // A latch command leaves the access mode and byte order as they were.
    if (access == control::ACCESS_LATCH) return;
    state.accessMode = access;
    state.writeHighNext = access == control::ACCESS_HIGH;
    state.readHighNext = state.writeHighNext;
}

void writeChannel2(uint8_t v) {
    if (state.writeHighNext) {
        state.divisor = uint16_t((state.divisor & 0x00FF) | (v << 8));
    } else {
        state.divisor = uint16_t((state.divisor & 0xFF00) | v);
    }
    if (state.accessMode == control::ACCESS_LOW_HIGH) {
        state.writeHighNext = !state.writeHighNext;
        // After B6h to 43h, writing 33h to 42h stops here; 05h then completes 0533h and reaches
        // update().
        if (state.writeHighNext) return;  // the count loads when both bytes are in
    }
    update();
}

uint8_t readChannel2() {
    // No counting is modelled: the counter reads back as the loaded divisor.
    bool high = state.readHighNext;
    if (state.accessMode == control::ACCESS_LOW_HIGH) state.readHighNext = !state.readHighNext;
    return high ? uint8_t(state.divisor >> 8) : uint8_t(state.divisor);
}

struct SpeakerPorts : IoDevice {
    uint8_t read(uint16_t port) override {
        if (port == PIT_CHANNEL2) return readChannel2();
        if (port == SYSTEM_CONTROL) {
            state.portB ^= port_b::REFRESH_TOGGLE;
            return state.portB;
        }
        return 0xFF;
    }
    void write(uint16_t port, uint8_t v) override {
        if (port == PIT_CONTROL) {
            writeControl(v);
        } else if (port == PIT_CHANNEL2) {
            writeChannel2(v);
        } else if (port == SYSTEM_CONTROL) {
            // The two status bits keep their modelled values whatever the program writes.
            state.portB = uint8_t((state.portB & (port_b::REFRESH_TOGGLE | port_b::TIMER2_OUTPUT)) |
                                  (v & ~(port_b::REFRESH_TOGGLE | port_b::TIMER2_OUTPUT)));
            update();
        }
    }
};
SpeakerPorts ports;

}  // namespace

SpeakerState& speakerState() { return state; }
void resetSpeaker() { state = SpeakerState{}; }

void bootSpeaker() {
    mapIo(PIT_CHANNEL2, 2, &ports);  // 42h, 43h
    mapIo(SYSTEM_CONTROL, 1, &ports);
}

void shutdownSpeaker() {
    unmapIo(PIT_CHANNEL2, 2);
    unmapIo(SYSTEM_CONTROL, 1);
}

const std::vector<SpeakerEvent>& speakerEvents() { return state.events; }
void clearSpeakerEvents() { state.events.clear(); }

bool speakerHeard() { return state.heard; }

void speakerBeep() {
    consoleBell();
    uint64_t t = microsSinceMidnight();
    record(pitFrequency(BEEP_DIVISOR), t);
    // Returns to the tone the ports still hold, or to 0 if they are silent.
    record(state.soundingHz, t + BEEP_MICROS);
}

uint32_t pitFrequency(uint16_t divisor) {
    uint32_t d = divisor ? divisor : 0x10000;
    // Adding half the divisor rounds to the nearest hertz.
    return (PIT_HZ + d / 2) / d;
}

}  // namespace pc
