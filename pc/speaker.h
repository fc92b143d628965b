// The PC speaker: PIT channel 2 (ports 42h/43h) feeding the speaker through
// the gate and data bits of port 61h. There is no host sound; the model only
// records what would have been heard, with the emulated time it started, so
// tests can check a beep, a click or a sweep.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace pc {

namespace speaker_io {
constexpr uint16_t PIT_CHANNEL2 = 0x42;
constexpr uint16_t PIT_CONTROL = 0x43;
constexpr uint16_t SYSTEM_CONTROL = 0x61;  // "port B" of the 8255/8042

namespace control {  // port 43h control word
constexpr uint8_t CHANNEL_MASK = 0xC0;
constexpr uint8_t CHANNEL2 = 0x80;
constexpr uint8_t ACCESS_MASK = 0x30;
constexpr uint8_t ACCESS_LATCH = 0x00;
constexpr uint8_t ACCESS_LOW = 0x10;
constexpr uint8_t ACCESS_HIGH = 0x20;
constexpr uint8_t ACCESS_LOW_HIGH = 0x30;
}  // namespace control

namespace port_b {  // port 61h
constexpr uint8_t TIMER2_GATE = 0x01;
constexpr uint8_t SPEAKER_DATA = 0x02;
constexpr uint8_t REFRESH_TOGGLE = 0x10;  // toggles on every read (delay loops poll it)
constexpr uint8_t TIMER2_OUTPUT = 0x20;
}  // namespace port_b
}  // namespace speaker_io

// One change of what the speaker does: a tone of `frequencyHz` from
// `startMicros` on, or silence when frequencyHz is 0.
struct SpeakerEvent {
    uint32_t frequencyHz = 0;
    uint64_t startMicros = 0;  // emulated microseconds since midnight
    friend bool operator==(const SpeakerEvent&, const SpeakerEvent&) = default;
};

// The BIOS beep (teletype BEL): 896 Hz for about half a second.
constexpr uint16_t BEEP_DIVISOR = 0x0533;
constexpr uint64_t BEEP_MICROS = 500000;
// The recorder keeps the newest events; older ones are dropped.
constexpr size_t SPEAKER_EVENT_LIMIT = 65536;

struct SpeakerState {
    // Whether a tone is heard. The stand-in PC has no sound device: a tone
    // is recorded and rings the sysop's terminal, and nothing is gained by
    // waiting out its length. A machine (or a test) with sound sets it.
    bool heard = false;
    uint16_t divisor = 0;      // 0 stands for 65536
    uint8_t accessMode = speaker_io::control::ACCESS_LOW_HIGH;
    bool writeHighNext = false;  // lo/hi access: the next 42h write is the high byte
    bool readHighNext = false;
    uint8_t portB = 0;
    bool sounding = false;
    uint32_t soundingHz = 0;
    std::vector<SpeakerEvent> events;
};
SpeakerState& speakerState();
void resetSpeaker();           // silent, no events (tests)

// Maps ports 42h, 43h and 61h onto the model.
void bootSpeaker();
void shutdownSpeaker();

bool speakerHeard();
const std::vector<SpeakerEvent>& speakerEvents();
void clearSpeakerEvents();
// Records the BIOS beep without blocking: the tone now, silence BEEP_MICROS later.
void speakerBeep();
// The frequency a PIT divisor gives (divisor 0 is 65536).
uint32_t pitFrequency(uint16_t divisor);

}  // namespace pc
