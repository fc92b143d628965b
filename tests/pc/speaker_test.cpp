/*
 * Drives the speaker as a program would, through the timer and system control ports, and checks
 * the list of events that results. An event holds a frequency and a start time, with frequency 0
 * for silence. The manual clock supplies the time between steps, so durations need no real
 * waiting.
 */
#include "pc/speaker.h"

#include <gtest/gtest.h>

#include "pc/clock.h"
#include "pc/cpu.h"
#include "pc/pc_console_fixture.h"

namespace {

using namespace pc;

class SpeakerTest : public pc_test::ConsoleFixture {
protected:
    void SetUp() override {
        ConsoleFixture::SetUp();
        // The tests compare exact event counts, so recording has to start from an empty list.
        resetSpeaker();
    }
};

// The usual program sequence for a tone: channel 2, lo/hi, square wave.
void tone(uint32_t hz) {
    // The divisor has 16 bits, so hz must be at least 19; 200 Hz gives 5965.
    uint16_t divisor = uint16_t(PIT_HZ / hz);
    outb(speaker_io::PIT_CONTROL, 0xB6);
    outb(speaker_io::PIT_CHANNEL2, uint8_t(divisor));
    outb(speaker_io::PIT_CHANNEL2, uint8_t(divisor >> 8));
    // Only the two low bits are set, and the other bits are written back as read. During a sweep
    // they are already set, so the new divisor alone has to produce the event.
    outb(speaker_io::SYSTEM_CONTROL, uint8_t(inb(speaker_io::SYSTEM_CONTROL) | 0x03));
}
void silence() { outb(speaker_io::SYSTEM_CONTROL, uint8_t(inb(speaker_io::SYSTEM_CONTROL) & ~0x03)); }

TEST_F(SpeakerTest, ToneAndSilenceAreRecordedWithTheirTimes) {
    uint64_t t0 = microsSinceMidnight();
    tone(200);
    clockAdvanceMicros(5000);
    silence();
    const auto& ev = speakerEvents();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].frequencyHz, pitFrequency(uint16_t(PIT_HZ / 200)));
    EXPECT_NEAR(double(ev[0].frequencyHz), 200.0, 1.0);
    EXPECT_GE(ev[0].startMicros, t0);
    EXPECT_EQ(ev[1].frequencyHz, 0u);
    EXPECT_GE(ev[1].startMicros - ev[0].startMicros, 5000u);
}

TEST_F(SpeakerTest, GateAloneOrDataAloneIsSilent) {
    outb(speaker_io::PIT_CONTROL, 0xB6);
    outb(speaker_io::PIT_CHANNEL2, 0x33);
    outb(speaker_io::PIT_CHANNEL2, 0x05);
    outb(speaker_io::SYSTEM_CONTROL, 0x01);
    // This write replaces 0x01, so gate and data are never on together.
    outb(speaker_io::SYSTEM_CONTROL, 0x02);
    EXPECT_TRUE(speakerEvents().empty());
}

TEST_F(SpeakerTest, ASweepRecordsEveryStep) {
    // Steps far enough apart that each gives a divisor of its own (1 Hz
    // steps near 2 kHz share divisors, and an unchanged divisor is no event).
    for (uint32_t hz = 2000; hz <= 3000; hz += 100) {
        tone(hz);
        clockAdvanceMicros(1000);
    }
    silence();
    const auto& ev = speakerEvents();
    ASSERT_EQ(ev.size(), 12u);
    // Entries 0 to 10 are the eleven tones; entry 11 is the closing silence and would break the
    // rising order.
    for (size_t i = 1; i < 11; ++i) EXPECT_GT(ev[i].frequencyHz, ev[i - 1].frequencyHz);
    EXPECT_EQ(ev.back().frequencyHz, 0u);
}

TEST_F(SpeakerTest, DivisorZeroIs65536AndReadsBackItsBytes) {
    EXPECT_EQ(pitFrequency(0), 18u);
    outb(speaker_io::PIT_CONTROL, 0xB6);
    outb(speaker_io::PIT_CHANNEL2, 0x34);
    outb(speaker_io::PIT_CHANNEL2, 0x12);
    // A new control word starts the byte pair again at the low byte without losing the divisor.
    outb(speaker_io::PIT_CONTROL, 0xB6);
    EXPECT_EQ(inb(speaker_io::PIT_CHANNEL2), 0x34);
    EXPECT_EQ(inb(speaker_io::PIT_CHANNEL2), 0x12);
}

TEST_F(SpeakerTest, PortBRefreshBitToggles) {
    uint8_t a = inb(speaker_io::SYSTEM_CONTROL), b = inb(speaker_io::SYSTEM_CONTROL);
    EXPECT_NE(a & speaker_io::port_b::REFRESH_TOGGLE, b & speaker_io::port_b::REFRESH_TOGGLE);
}

}  // namespace
