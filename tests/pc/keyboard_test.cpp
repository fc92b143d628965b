/*
 * Exercises the emulated BIOS keyboard from the program's side, through INT 16h calls and direct
 * access to the ring in the BIOS data area. Keys enter either as ready scan and ASCII pairs
 * through keyboardPush or as terminal bytes through keyboardFeedHostBytes. Typed host keys wait in
 * a backlog and move into the ring as the program reads, peeks or idles. The BIOS data area, the
 * backlog and the pending break are shared state, so the fixture resets the break before a test.
 */
#include "pc/keyboard.h"

#include <gtest/gtest.h>

#include <string>

#include "pc/cpu.h"
#include "pc/host.h"
#include "pc/host_terminal.h"
#include "pc/memory.h"
#include "pc/pc_console_fixture.h"
#include "pc/signals.h"
#include "pc/speaker.h"

namespace {

using namespace pc;

class KeyboardTest : public pc_test::ConsoleFixture {
protected:
    void SetUp() override {
        ConsoleFixture::SetUp();
        clearBreak();
    }
};

// AH selects the function, so 0x0100 is function 01h. CX matters only to function 05h, which
// stores CH as scan code and CL as ASCII. The returned registers carry the flags too, which zero()
// reads.
Regs call16(uint16_t ax, uint16_t cx = 0) {
    Regs r;
    r.ax = ax;
    r.cx = cx;
    intr(0x16, r);
    return r;
}

uint8_t shiftFlags() { return peek8(bda::SEG, bda::SHIFT_FLAGS); }

void feed(const std::string& s) { keyboardFeedHostBytes(s.data(), s.size()); }

TEST_F(KeyboardTest, PeekShowsTheKeyAndReadTakesIt) {
    // Function 01h sets the zero flag when no key waits; otherwise it copies the key to AX and
    // leaves it queued.
    EXPECT_TRUE(call16(0x0100).zero());
    ASSERT_TRUE(keyboardPush(0x1E, 'a'));
    Regs peek = call16(0x0100);
    EXPECT_FALSE(peek.zero());
    EXPECT_EQ(peek.ax, 0x1E61);
    EXPECT_EQ(call16(0x0000).ax, 0x1E61);
    EXPECT_TRUE(call16(0x0100).zero());
}

TEST_F(KeyboardTest, KeysSitInTheBiosDataAreaRing) {
    keyboardPush(0x30, 'b');
    // The ring starts at offset 0x1E and a key takes one word, so the tail moves from 0x1E to
    // 0x20. The low byte holds the ASCII code, the high byte the scan code.
    EXPECT_EQ(peek16(bda::SEG, bda::KBD_HEAD), 0x001E);
    EXPECT_EQ(peek16(bda::SEG, bda::KBD_TAIL), 0x0020);
    EXPECT_EQ(peek16(bda::SEG, 0x001E), 0x3062);
}

TEST_F(KeyboardTest, RingHoldsFifteenKeysAndWrapsAround) {
    clearSpeakerEvents();
    // Sixteen words hold fifteen keys, because head equal to tail has to mean empty.
    for (int i = 0; i < 15; ++i) EXPECT_TRUE(keyboardPush(uint8_t(0x10 + i), uint8_t('a' + i)));
    EXPECT_FALSE(keyboardPush(0x2C, 'z'));  // full: dropped with a beep
    EXPECT_FALSE(speakerEvents().empty());
    EXPECT_EQ(keyboardBuffered(), 15u);
    for (int round = 0; round < 40; ++round) {  // many laps of the ring, order kept
        // Each key read goes back in at the tail, so round 15 sees 'a' again. Forty reads carry
        // the head around the 16 slots two and a half times.
        uint16_t w = call16(0x0000).ax;
        EXPECT_EQ(w & 0xFF, uint8_t('a' + round % 15));
        keyboardPush(uint8_t(w >> 8), uint8_t(w));
    }
}

TEST_F(KeyboardTest, FlushByHeadEqualsTailEmptiesIt) {
    keyboardPush(0x1E, 'a');
    keyboardPush(0x30, 'b');
    poke16(bda::SEG, bda::KBD_HEAD, peek16(bda::SEG, bda::KBD_TAIL));
    EXPECT_TRUE(call16(0x0100).zero());
}

TEST_F(KeyboardTest, ScribbledPointersEmptyTheBufferInsteadOfReadingWild) {
    keyboardPush(0x1E, 'a');
    // 0x1234 lies outside the ring. The peek must report empty, and the next push must give a
    // usable ring holding just the new key.
    poke16(bda::SEG, bda::KBD_HEAD, 0x1234);
    EXPECT_TRUE(call16(0x0100).zero());
    EXPECT_TRUE(keyboardPush(0x30, 'b'));
    EXPECT_EQ(call16(0x0000).ax, 0x3062);
}

// When standardSees is false, function 00h throws the stored key away and goes on to the next, so
// `standard` is not consulted.
struct FilterCase {
    const char* name;
    uint16_t stored;
    bool standardSees;
    uint16_t standard;  // what AH=00h returns
    uint16_t enhanced;  // what AH=10h returns
};

TEST_F(KeyboardTest, StandardAndEnhancedReadsFilterAsTheBiosDoes) {
    const FilterCase cases[] = {
        {"plain key", 0x1E61, true, 0x1E61, 0x1E61},
        {"grey Up", 0x48E0, true, 0x4800, 0x48E0},
        {"F1", 0x3B00, true, 0x3B00, 0x3B00},
        {"Ctrl-PgUp is still standard", 0x8400, true, 0x8400, 0x8400},
        {"F11 only enhanced", 0x8500, false, 0, 0x8500},
        {"Alt-[ only enhanced", 0x1AF0, false, 0, 0x1A00},
        {"keypad Enter", 0xE00D, true, 0x1C0D, 0xE00D},
    };
    for (const FilterCase& c : cases) {
        SCOPED_TRACE(c.name);
        resetKeyboard();
        keyboardPush(uint8_t(c.stored >> 8), uint8_t(c.stored));
        // The space gives function 00h something to return after it skips a key such as F11;
        // without it the read would wait.
        keyboardPush(0x39, ' ');
        EXPECT_EQ(call16(0x0000).ax, c.standardSees ? c.standard : 0x3920);
        resetKeyboard();
        keyboardPush(uint8_t(c.stored >> 8), uint8_t(c.stored));
        EXPECT_EQ(call16(0x1100).ax, c.enhanced);
        EXPECT_EQ(call16(0x1000).ax, c.enhanced);
    }
}

TEST_F(KeyboardTest, ShiftFlagsFollowTheKeyBeingRead) {
    poke8(bda::SEG, bda::SHIFT_FLAGS, 0x20);  // NumLock on: kept throughout
    // The modifiers travel with the key, and the flags byte changes when the key is read: 0x20 for
    // NumLock plus 0x02 for left Shift gives 0x22.
    keyboardPush(0x49, 0xE0, shift_bits::LEFT_SHIFT);  // Shift-PgUp
    keyboardPush(0x1E, 'a');
    EXPECT_EQ(call16(0x0000).ax, 0x4900);
    EXPECT_EQ(shiftFlags(), 0x22);  // read the key, then test Shift: held
    EXPECT_EQ(call16(0x0200).al(), 0x22);
    EXPECT_EQ(shiftFlags(), 0x22);  // until the next key is read
    call16(0x0000);
    EXPECT_EQ(shiftFlags(), 0x20);
    keyboardPush(0x2E, 0x00, shift_bits::ALT | shift_bits::CTRL);
    EXPECT_EQ(shiftFlags() & 0x0F, shift_bits::ALT | shift_bits::CTRL);  // stored into an empty buffer
    Regs ext = call16(0x1200);
    EXPECT_EQ(ext.ah() & 0x03, 0x03);  // left Ctrl and left Alt
}

TEST_F(KeyboardTest, StoreKeyFunctionReportsAFullBuffer) {
    for (int i = 0; i < 15; ++i) EXPECT_EQ(call16(0x0500, 0x1E61).al(), 0);
    EXPECT_EQ(call16(0x0500, 0x1E61).al(), 1);
}

TEST_F(KeyboardTest, HostBytesBecomeKeysInTheBuffer) {
    // The second parameter is one plus a modifier mask: 2 means Shift (1 + 1), 5 means Ctrl (1 +
    // 4).
    feed("\x1b[5;2~x\x1b[1;5D");
    EXPECT_EQ(call16(0x0000).ax, 0x4900);
    EXPECT_EQ(shiftFlags() & 0x0F, shift_bits::LEFT_SHIFT);
    EXPECT_EQ(call16(0x0000).ax, 0x2D78);
    EXPECT_EQ(call16(0x0000).ax, 0x7300);
    EXPECT_EQ(shiftFlags() & 0x0F, shift_bits::CTRL);
}

TEST_F(KeyboardTest, LoneEscapeWaitsForTheShortWait) {
    feed("\x1b");
    // An ESC may begin a longer sequence, so it is held back. A negative deadline means no such
    // wait is running.
    EXPECT_TRUE(call16(0x0100).zero());
    EXPECT_GE(keyboardState().escapeDeadlineMs, 0);
    keyboardEscapeTimeout();
    EXPECT_EQ(call16(0x0000).ax, 0x011B);
    EXPECT_LT(keyboardState().escapeDeadlineMs, 0);
}

TEST_F(KeyboardTest, TheEscapeWaitEndsAtItsDeadlineOnTheReadersOwnPass) {
    feed("\x1b");
    deliveryPoint();
    EXPECT_TRUE(call16(0x0100).zero());  // the wait is not over yet
    keyboardState().escapeDeadlineMs = hostMonotonicMs() - 1;
    deliveryPoint();
    EXPECT_EQ(call16(0x0000).ax, 0x011B);
}

TEST_F(KeyboardTest, ABurstOfTypedKeysSurvivesDiscardingTypeAheadAfterEachKey) {
    // What a door's key wait does: take a key, then empty the buffer.
    feed("nuance\r");
    std::string got;
    // The flush comes after the key was taken, while the rest of the burst is still outside the
    // ring, so it must not cost any of them.
    for (int i = 0; i < 20 && !call16(0x0100).zero(); ++i) {
        got += char(call16(0x0000).al());
        poke16(bda::SEG, bda::KBD_HEAD, peek16(bda::SEG, bda::KBD_TAIL));
        deliveryPoint();
    }
    EXPECT_EQ(got, "nuance\r");
}

TEST_F(KeyboardTest, TypedKeysEnterTheBufferWhenTheProgramIdles) {
    feed("ab");
    EXPECT_EQ(keyboardBuffered(), 0u);
    idle();
    EXPECT_EQ(keyboardBuffered(), 1u);
    idle();
    EXPECT_EQ(keyboardBuffered(), 1u);  // one at a time
    EXPECT_EQ(call16(0x0000).ax, 0x1E61);
    EXPECT_EQ(call16(0x0000).ax, 0x3062);
}

TEST_F(KeyboardTest, FlushingTheBufferAlsoDropsKeysTypedAfterIt) {
    feed(std::string(40, 'q'));
    EXPECT_FALSE(call16(0x0100).zero());
    // Here the peek left a key unread in the ring, so moving the head really discards something
    // and the backlog must go with it.
    poke16(bda::SEG, bda::KBD_HEAD, peek16(bda::SEG, bda::KBD_TAIL));
    EXPECT_TRUE(call16(0x0100).zero());
    EXPECT_TRUE(keyboardState().backlog.empty());
    feed("z");
    EXPECT_EQ(call16(0x0000).ax, 0x2C7A);  // later typing is read again
}

TEST_F(KeyboardTest, QuitKeyIsCtrlBreak) {
    keyboardPush(0x1E, 'a');
    feed("\x1c");
    EXPECT_EQ(peek8(bda::SEG, kbd::BREAK_FLAG), kbd::BREAK_BIT);
    EXPECT_TRUE(breakPending());
    EXPECT_EQ(call16(0x0000).ax, 0x0000);  // the type-ahead is gone, 0000h stored
    EXPECT_TRUE(call16(0x0100).zero());
    clearBreak();
}

TEST_F(KeyboardTest, CtrlCIsAnOrdinaryKey) {
    feed("\x03");
    EXPECT_EQ(call16(0x0000).ax, 0x2E03);
    EXPECT_FALSE(breakPending());
}

TEST_F(KeyboardTest, ReadWaitsInIdleUntilAKeyArrives) {
    // The pump runs while the read idles and delivers a key from its third pass on. A read that
    // did not idle would never return.
    int id = addPump([] {
        static int passes = 0;
        if (++passes >= 3 && keyboardBuffered() == 0) keyboardPush(0x1F, 's');
    });
    EXPECT_EQ(call16(0x0000).ax, 0x1F73);
    removePump(id);
}

}  // namespace
