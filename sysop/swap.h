// The swap engine: runs a child program with almost all of the door's
// memory written out to expanded memory, extended memory or a swap file,
// the door shrunk to a resident part of 1408 bytes, and afterwards every
// block re-created at its old address and read back.
//
// Everything goes through DOS, the EMS driver and the XMS driver by their
// interrupt interfaces, on the records laid out here in conventional memory:
// the resident part in the first 58h paragraphs of the PSP holds what the
// child run needs (a copy of SwapControl, the current block descriptor, the
// XMS move structure, the child's path, tail and parameter block), and the
// code that runs from there reads its settings from that copy only, never
// from the memory that is swapped out.
//
// The engine's pieces (namespace swap_engine, for it alone): swap_run (one
// run's record and the calls they share), swap_chain (the memory chain),
// swap_space (EMS, XMS or the file, and the stream through them),
// swap_prepare (the swap directory and setting up the space),
// swap_resident (the resident part built and taken down) and
// swap_resident_code (what runs from it: the child and the read-back).
// This file's source swaps out and ties them together.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

#include "runtime/short_string.h"

namespace sysop {

using runtime::ShortString;

// Swap options (bits).
namespace swap_option {
constexpr uint16_t SWAP_TO_EMS = 0x0001;
constexpr uint16_t SWAP_TO_XMS = 0x0002;
constexpr uint16_t SWAP_TO_FILE = 0x0004;
constexpr uint16_t XMS_BEFORE_EMS = 0x0010;
constexpr uint16_t HIDDEN_SWAP_FILE = 0x0040;
constexpr uint16_t UNIQUE_SWAP_FILE = 0x0080;
constexpr uint16_t NO_PREALLOCATION = 0x0100;
constexpr uint16_t NETWORK_CHECK = 0x0200;
constexpr uint16_t INHERIT_ENVIRONMENT = 0x4000;
}  // namespace swap_option

// Results of a launch (00xxh..03xxh come from the child's end).
namespace launch_result {
constexpr uint16_t NO_SWAP_SPACE = 0x0101;
// The launcher's code never lies in conventional memory on this machine, so
// the resident part cannot overlap it; the code is kept for the table.
constexpr uint16_t RESIDENT_OVERLAPS_LAUNCHER = 0x0102;
constexpr uint16_t CHILD_NOT_STARTED = 0x0300;  // | DOS error
constexpr uint16_t PROGRAM_NOT_FOUND = 0x0200;
constexpr uint16_t DIRECTORY_UNREADABLE = 0x0201;
constexpr uint16_t PATH_NOT_FOUND = 0x0202;
constexpr uint16_t INVALID_NAME = 0x0203;
constexpr uint16_t INVALID_DRIVE = 0x0204;
constexpr uint16_t PATH_TOO_LONG = 0x0205;
constexpr uint16_t CRITICAL_ERROR = 0x0206;
constexpr uint16_t NO_COMMAND_PROCESSOR = 0x0207;
constexpr uint16_t NO_ENVIRONMENT_MEMORY = 0x0400;
constexpr uint16_t METHOD_NOT_PREPARED = 0x0500;
constexpr uint16_t CHAIN_BROKEN = 0x0501;
constexpr uint16_t SWAP_WRITE_ERROR = 0x0502;
constexpr uint16_t BAD_REDIRECTION = 0x0600;
constexpr uint16_t REDIRECTION_FAILED = 0x0600;  // | DOS error
// A tail that would not fit the child's PSP (126 characters) is refused
// before anything is swapped, instead of overrunning the slot.
constexpr uint16_t TAIL_TOO_LONG = 0x0700;
}  // namespace launch_result

constexpr uint16_t RESIDENT_PARAGRAPHS = 0x58;  // 1408 bytes
constexpr const char* SWAP_FILE_NAME = "GANTRY.SWP";
constexpr size_t CHILD_TAIL_LIMIT = 126;
constexpr size_t PROGRAM_PATH_LIMIT = 81;

// Method byte of SwapControl.
namespace swap_method {
constexpr uint8_t NONE = 0x00;
constexpr uint8_t EMS = 0x01;
constexpr uint8_t XMS = 0x02;
constexpr uint8_t FILE = 0x04;
constexpr uint8_t END_WITH_CHILD = 0x80;  // negative: no swap, the program ends with the child
constexpr uint8_t NOTHING_PREPARED = 0xFF;
constexpr uint8_t NOT_PREPARED = 0xFE;
}  // namespace swap_method

// Offsets in the program segment prefix while the child runs.
namespace resident {
constexpr uint16_t HANDLE_TABLE = 0x0018;
constexpr uint16_t ENVIRONMENT = 0x002C;
constexpr uint16_t HANDLE_TABLE_SIZE = 0x0032;
constexpr uint16_t HANDLE_TABLE_POINTER = 0x0034;
constexpr uint16_t SAVED_AREA = 0x005C;  // 1316 bytes up to 057Fh, kept by the launcher
constexpr uint16_t PROGRAM_STACK = 0x005C;
constexpr uint16_t CHILD_FCB1 = 0x0060;
constexpr uint16_t CHILD_FCB2 = 0x0070;
constexpr uint16_t OWN_TAIL = 0x0080;
constexpr uint16_t EXEC_BLOCK = 0x0082;
constexpr uint16_t STACK_AT_CALL = 0x0090;
constexpr uint16_t SAVED_DIVIDE_VECTOR = 0x0092;
constexpr uint16_t SAVED_HANDLE_TABLE = 0x0096;
constexpr uint16_t SAVED_TABLE_SIZE = 0x00AA;
constexpr uint16_t SAVED_TABLE_POINTER = 0x00AC;
constexpr uint16_t SAVED_HANDLES_5_TO_10 = 0x00B0;
constexpr uint16_t SAVED_STANDARD_DUPS = 0x00B6;
constexpr uint16_t PROGRAM_PATH = 0x00BC;
constexpr uint16_t CHILD_TAIL = 0x010E;
constexpr uint16_t STACK_TOP = 0x028E;
constexpr uint16_t CONTROL = 0x028F;
constexpr uint16_t DESCRIPTOR = 0x02F3;
constexpr uint16_t XMS_MOVE = 0x0303;
constexpr uint16_t EXEC_RESULT = 0x0313;
constexpr uint16_t EXEC_FLAGS = 0x0315;
constexpr uint16_t RECREATE_ROUTINE = 0x0317;
constexpr uint16_t COMMON_CODE = 0x031A;
constexpr uint16_t COMMON_CODE_BYTES = 438;
constexpr uint16_t METHOD_CODE = 0x04D0;
constexpr uint16_t METHOD_CODE_BYTES = 168;
constexpr uint16_t CHILD_ENVIRONMENT = 0x0580;
constexpr uint16_t SAVED_AREA_BYTES = CHILD_ENVIRONMENT - SAVED_AREA;
constexpr uint16_t DIVIDE_ERROR_STUB = COMMON_CODE;
constexpr uint16_t NOT_REDIRECTED = 0xFFFF;
static_assert(SAVED_AREA_BYTES == 1316);
static_assert(SAVED_HANDLE_TABLE + 20 == SAVED_TABLE_SIZE && SAVED_TABLE_POINTER + 4 == SAVED_HANDLES_5_TO_10);
static_assert(SAVED_STANDARD_DUPS + 6 == PROGRAM_PATH && PROGRAM_PATH + 82 == CHILD_TAIL);
static_assert(CHILD_TAIL + 129 <= STACK_TOP && CONTROL + 100 == DESCRIPTOR && DESCRIPTOR + 16 == XMS_MOVE);
static_assert(XMS_MOVE + 16 == EXEC_RESULT && COMMON_CODE + COMMON_CODE_BYTES == METHOD_CODE);
static_assert(METHOD_CODE + METHOD_CODE_BYTES <= CHILD_ENVIRONMENT &&
              CHILD_ENVIRONMENT == RESIDENT_PARAGRAPHS * 16);
}  // namespace resident

// The swap engine's control record; a copy travels into the resident part.
struct SwapControl {
    static constexpr size_t SIZE = 100;
    static constexpr size_t XMS_ENTRY = 0;  // far pointer
    static constexpr size_t FIRST_MCB = 4;
    static constexpr size_t PROGRAM_MCB = 6;
    static constexpr size_t ENVIRONMENT_MCB = 8;
    static constexpr size_t KEPT_ENVIRONMENT = 10;  // for the child; 0 = none
    static constexpr size_t PAGE_FRAME = 12;
    static constexpr size_t HANDLE = 14;
    static constexpr size_t FURTHER_BLOCKS = 16;
    static constexpr size_t METHOD = 18;
    static constexpr size_t FILE_NAME = 19;
    static constexpr size_t FILE_NAME_BYTES = 81;
    static_assert(FILE_NAME + FILE_NAME_BYTES == SIZE);

    std::array<uint8_t, SIZE> bytes{};

    uint16_t word(size_t at) const { return uint16_t(bytes[at] | (bytes[at + 1] << 8)); }
    void setWord(size_t at, uint16_t v) {
        bytes[at] = uint8_t(v);
        bytes[at + 1] = uint8_t(v >> 8);
    }
    uint16_t xmsEntryOff() const { return word(XMS_ENTRY); }
    uint16_t xmsEntrySeg() const { return word(XMS_ENTRY + 2); }
    void setXmsEntry(uint16_t off, uint16_t seg) {
        setWord(XMS_ENTRY, off);
        setWord(XMS_ENTRY + 2, seg);
    }
    uint16_t firstMcb() const { return word(FIRST_MCB); }
    void setFirstMcb(uint16_t v) { setWord(FIRST_MCB, v); }
    uint16_t programMcb() const { return word(PROGRAM_MCB); }
    void setProgramMcb(uint16_t v) { setWord(PROGRAM_MCB, v); }
    uint16_t environmentMcb() const { return word(ENVIRONMENT_MCB); }
    void setEnvironmentMcb(uint16_t v) { setWord(ENVIRONMENT_MCB, v); }
    uint16_t keptEnvironment() const { return word(KEPT_ENVIRONMENT); }
    void setKeptEnvironment(uint16_t v) { setWord(KEPT_ENVIRONMENT, v); }
    uint16_t pageFrame() const { return word(PAGE_FRAME); }
    void setPageFrame(uint16_t v) { setWord(PAGE_FRAME, v); }
    uint16_t handle() const { return word(HANDLE); }
    void setHandle(uint16_t v) { setWord(HANDLE, v); }
    uint16_t furtherBlocks() const { return word(FURTHER_BLOCKS); }
    void setFurtherBlocks(uint16_t v) { setWord(FURTHER_BLOCKS, v); }
    uint8_t method() const { return bytes[METHOD]; }
    void setMethod(uint8_t v) { bytes[METHOD] = v; }
    ShortString fileName() const;
    void setFileName(const ShortString& name);  // cut to 80 characters
};

// Written into the swap space in front of every block after the first.
struct SwapBlockDescriptor {
    static constexpr size_t SIZE = 16;
    static constexpr size_t MCB_SEGMENT = 0;
    static constexpr size_t PARAGRAPHS = 2;
    static constexpr size_t DATA_OFFSET = 4;  // 590h for the program's own block, else 0
    static constexpr size_t SAVED_PARAGRAPHS = 6;
    static constexpr size_t BLOCKS_FOLLOWING = 8;
    static constexpr uint16_t PROGRAM_DATA_OFFSET = 0x0590;

    std::array<uint8_t, SIZE> bytes{};

    uint16_t word(size_t at) const { return uint16_t(bytes[at] | (bytes[at + 1] << 8)); }
    void setWord(size_t at, uint16_t v) {
        bytes[at] = uint8_t(v);
        bytes[at + 1] = uint8_t(v >> 8);
    }
    uint16_t mcbSegment() const { return word(MCB_SEGMENT); }
    uint16_t paragraphs() const { return word(PARAGRAPHS); }
    uint16_t dataOffset() const { return word(DATA_OFFSET); }
    uint16_t savedParagraphs() const { return word(SAVED_PARAGRAPHS); }
    uint16_t blocksFollowing() const { return word(BLOCKS_FOLLOWING); }
};

// A redirection of the child's standard handles; empty names are none.
struct Redirections {
    ShortString input;
    ShortString output;
    bool appendOutput = false;
    ShortString error;
};

// A built environment for the child: a DOS block (the launcher's), or none.
struct ChildEnvironment {
    uint16_t segment = 0;
    uint16_t paragraphs = 0;
};

// Runs `program` (a full DOS path) with `tail` (redirections already cut
// out of it, at most 126 characters). Swaps unless DOS already has more
// than `needed` paragraphs in one block; `options` 0 runs without swapping
// and ends the program with the child. The result word is launchProgram's.
// A read-back that fails ends the program with 255 (row of the exit codes:
// the door could not be restored), XMS included, after the read-back
// failure hook has run.
uint16_t swapAndRun(const ShortString& program, const ShortString& tail, uint16_t options, uint16_t needed,
                    const ChildEnvironment& environment, const Redirections& redirections);

// Called when the door cannot be restored, right before the program ends:
// whatever lives in memory that did not come back must be forgotten so the
// exit chain does not use it (the shell installs the door's own).
using ReadBackFailureHook = void (*)();
void setReadBackFailureHook(ReadBackFailureHook hook);

// What the last run did (tests and diagnostics).
struct SwapState {
    uint8_t lastMethod = swap_method::NONE;
    uint32_t lastTotalParagraphs = 0;  // swap space asked for
    uint16_t lastBlocksSwapped = 0;    // besides the program's own
    ShortString lastSwapFile;
    ReadBackFailureHook readBackFailed = nullptr;
};
SwapState& swapState();
// Module start-up: the state at load, no hook.
void startSwapEngine();

}  // namespace sysop
