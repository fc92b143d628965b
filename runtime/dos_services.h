// The DOS and BIOS services the runtime and the kit ask for, through the
// software interrupts as any DOS program would: the interrupt and function
// numbers, named once for every layer above; the one DOS call gateway with
// its carry check; and the calls themselves: vectors, memory blocks, the
// running program and its children (EXEC), drives and directories, the date
// and time of day, and the idle calls. The file-handle calls, which share a
// transfer area, are dos_file.h.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "pc/cpu.h"
#include "pc/dos.h"

namespace runtime {

// Software interrupts.
constexpr uint8_t DIVIDE_ERROR_INT = 0x00;
constexpr uint8_t VIDEO_INT = 0x10;
constexpr uint8_t SYSTEM_INT = 0x15;
constexpr uint8_t KEYBOARD_INT = 0x16;
constexpr uint8_t BIOS_BREAK_INT = 0x1B;  // the keyboard BIOS's Ctrl-Break
constexpr uint8_t DOS_INT = 0x21;
constexpr uint8_t DOS_BREAK_INT = 0x23;  // DOS's Ctrl-C
constexpr uint8_t CRITICAL_ERROR_INT = 0x24;
constexpr uint8_t MULTIPLEX_INT = 0x2F;

// INT 21h functions (AH).
namespace dos_fn {
constexpr uint8_t SELECT_DRIVE = 0x0E;
constexpr uint8_t CURRENT_DRIVE = 0x19;
constexpr uint8_t SET_DTA = 0x1A;
constexpr uint8_t SET_VECTOR = 0x25;
constexpr uint8_t GET_DATE = 0x2A;
constexpr uint8_t GET_TIME = 0x2C;
constexpr uint8_t GET_DTA = 0x2F;
constexpr uint8_t GET_VERSION = 0x30;
constexpr uint8_t GET_VECTOR = 0x35;
constexpr uint8_t CHDIR = 0x3B;
constexpr uint8_t CREATE = 0x3C;
constexpr uint8_t OPEN = 0x3D;
constexpr uint8_t CLOSE = 0x3E;
constexpr uint8_t READ = 0x3F;
constexpr uint8_t WRITE = 0x40;
constexpr uint8_t DELETE = 0x41;
constexpr uint8_t SEEK = 0x42;
constexpr uint8_t ATTRIBUTES = 0x43;  // AL=0 get
constexpr uint8_t IOCTL = 0x44;
constexpr uint8_t DUP = 0x45;
constexpr uint8_t FORCE_DUP = 0x46;
constexpr uint8_t GET_CWD = 0x47;
constexpr uint8_t ALLOCATE = 0x48;
constexpr uint8_t FREE = 0x49;
constexpr uint8_t RESIZE = 0x4A;
constexpr uint8_t EXEC = 0x4B;  // AL=0 load and run
constexpr uint8_t RETURN_CODE = 0x4D;
constexpr uint8_t FIND_FIRST = 0x4E;
constexpr uint8_t FIND_NEXT = 0x4F;
constexpr uint8_t LIST_OF_LISTS = 0x52;
constexpr uint8_t FILE_TIME = 0x57;  // AL=0 get
constexpr uint8_t CREATE_TEMP = 0x5A;
constexpr uint8_t CREATE_NEW = 0x5B;
constexpr uint8_t TRUENAME = 0x60;
constexpr uint8_t GET_PSP = 0x62;
}  // namespace dos_fn

// IOCTL subfunction (AL): is the handle's file on a remote drive (DX bit 15).
constexpr uint8_t IOCTL_HANDLE_REMOTE = 0x0A;
constexpr uint16_t REMOTE_HANDLE_BIT = 0x8000;

// File attributes: the DOS's own.
constexpr uint16_t ATTR_READ_ONLY = pc::dos_attr::READ_ONLY;
constexpr uint16_t ATTR_HIDDEN = pc::dos_attr::HIDDEN;
constexpr uint16_t ATTR_VOLUME = pc::dos_attr::VOLUME;
constexpr uint16_t ATTR_DIRECTORY = pc::dos_attr::DIRECTORY;

// INT 10h video BIOS functions (AH); AX where the function takes AL too.
namespace video_fn {
constexpr uint8_t SET_MODE = 0x00;
constexpr uint8_t SET_CURSOR_SHAPE = 0x01;
constexpr uint8_t SET_CURSOR = 0x02;
constexpr uint8_t SCROLL_UP = 0x06;
constexpr uint8_t READ_CHAR_ATTR = 0x08;
constexpr uint8_t WRITE_CHAR_ATTR = 0x09;
constexpr uint16_t LOAD_8X8_FONT = 0x1112;
constexpr uint8_t ALTERNATE_SELECT = 0x12;  // BL=10h: EGA information
constexpr uint8_t EGA_INFORMATION = 0x10;
}  // namespace video_fn

// INT 16h keyboard BIOS functions (AH).
namespace keyboard_fn {
constexpr uint8_t READ = 0x00;
constexpr uint8_t PEEK = 0x01;  // ZF clear when a key waits
constexpr uint8_t SHIFT_FLAGS = 0x02;
}  // namespace keyboard_fn

// The idle calls a multitasker hooks to take the time slice (AX).
constexpr uint16_t SYSTEM_IDLE_AX = 0x1000;     // INT 15h, DESQview and others
constexpr uint16_t MULTIPLEX_IDLE_AX = 0x1680;  // INT 2Fh, Windows and OS/2

// INT 21h with the function already in the registers: 0, or the DOS error
// code that the carry flag reports (1 when AX holds none). Carry is preset
// so that a missing handler (an IRET) reads as a failure, not a success.
int dosCall(pc::Regs& r);

// The vector of interrupt n (35h), and setting it (25h).
pc::FarPtr dosGetVector(uint8_t n);
void dosSetVector(uint8_t n, pc::FarPtr handler);

// The DOS version (30h) as major * 256 + minor, 3.30 as 031Eh.
uint16_t dosVersion();

// The paragraphs (16 bytes each) that hold `bytes`.
constexpr uint16_t paragraphsFor(uint32_t bytes) { return uint16_t((bytes + 15) / 16); }

// A block of conventional memory (48h) of `paragraphs`; on a failure
// `largest` (when given) gets the biggest block DOS has.
int dosAllocate(uint16_t paragraphs, uint16_t& seg, uint16_t* largest = nullptr);
// Gives a block back (49h).
int dosFree(uint16_t seg);
// Grows or shrinks the block at `seg` in place (4Ah).
int dosResize(uint16_t seg, uint16_t paragraphs);
// The segment of the first memory control block, from the word in front of
// the list of lists (52h); 0 when DOS has no list.
uint16_t firstMcb();

// The PSP of the running program (62h).
uint16_t currentPsp();

// The NAME=value strings of the running program's environment block, in
// order: each ended by a NUL, the block by an empty one, at most 32 KiB.
std::vector<std::string> environmentStrings();

// Loads and runs the program named at `program` (ASCIZ) with the parameter
// block at `parameters` (4B00h); 0 once the child has ended, or the DOS
// error that kept it from starting.
int dosExec(pc::FarPtr program, pc::FarPtr parameters);
// The last child's return code (4Dh): AL the code, AH how it ended.
uint16_t dosReturnCode();

// The default drive, 0 = A: (19h), and selecting one (0Eh).
uint8_t dosCurrentDrive();
void dosSelectDrive(uint8_t drive);
// The current directory of `drive` (1 = A:, 0 the default) without drive
// and leading backslash, as ASCIZ into the 64 bytes at `out` (47h).
int dosCurrentDirectory(uint8_t drive, pc::FarPtr out);
// Changes into the directory named at `name` (3Bh).
int dosChangeDirectory(pc::FarPtr name);
// The full path of the name at `name`, into the 128 bytes at `out` (60h).
int dosTrueName(pc::FarPtr name, pc::FarPtr out);

// The date and the time of day as DOS keeps them (2Ah, 2Ch), the clock every
// program on the machine sees.
struct DosDate {
    uint16_t year = 1980;
    uint8_t month = 1, day = 1;
    uint8_t dayOfWeek = 0;  // 0 = Sunday
};
DosDate dosDate();
struct DosTime {
    uint8_t hour = 0, minute = 0, second = 0, hundredths = 0;
};
DosTime dosTime();

// The video BIOS on page 0: the cursor to a cell (0-based, 02h), and one
// character with its attribute at the cursor, which stays where it is (09h).
void biosSetCursor(uint8_t column, uint8_t row);
void biosWriteCharAttr(uint8_t c, uint8_t attr);
// Whether the keyboard BIOS has a key waiting (16h/01h); a missing handler
// reads as none.
bool biosKeyWaiting();
// The keyboard BIOS's shift flags (16h/02h): the byte at 0040:0017.
uint8_t biosShiftFlags();

// Gives the rest of the time slice away: the system BIOS's idle call
// (INT 15h AX=1000h), and the one DOS boxes hook (INT 2Fh AX=1680h).
void systemIdle();
void multiplexIdle();

}  // namespace runtime
