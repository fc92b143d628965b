// DOS of the stand-in PC: INT 21h answered from Linux. Programs reach it only
// through registers and emulated memory, as they would reach MS-DOS 5.0; this
// header is what the rest of pc/ (EXEC, the shell, tests) needs beyond that.
//
// Topics live in their own files: dos_paths (drives, current directories,
// DOS path -> host path), dos_files (the handle and system file tables),
// dos_share (sharing modes across processes), dos_find (4Eh/4Fh),
// dos_memory (the MCB chain), dos_process (PSP, environment, terminate),
// dos_console (the CON device and the character functions), dos_exec (4Bh/4Dh).
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pc/config.h"
#include "pc/cpu.h"

namespace pc {

// DOS error codes as AX carries them with CF set.
namespace dos_error {
constexpr uint16_t INVALID_FUNCTION = 0x01;
constexpr uint16_t FILE_NOT_FOUND = 0x02;
constexpr uint16_t PATH_NOT_FOUND = 0x03;
constexpr uint16_t TOO_MANY_OPEN_FILES = 0x04;
constexpr uint16_t ACCESS_DENIED = 0x05;
constexpr uint16_t INVALID_HANDLE = 0x06;
constexpr uint16_t MCB_DESTROYED = 0x07;
constexpr uint16_t INSUFFICIENT_MEMORY = 0x08;
constexpr uint16_t INVALID_BLOCK = 0x09;
constexpr uint16_t INVALID_ACCESS_CODE = 0x0C;
constexpr uint16_t INVALID_DATA = 0x0D;
constexpr uint16_t INVALID_DRIVE = 0x0F;
constexpr uint16_t REMOVE_CURRENT_DIRECTORY = 0x10;
constexpr uint16_t NOT_SAME_DEVICE = 0x11;
constexpr uint16_t NO_MORE_FILES = 0x12;
constexpr uint16_t SEEK = 0x19;
constexpr uint16_t WRITE_FAULT = 0x1D;
constexpr uint16_t READ_FAULT = 0x1E;
constexpr uint16_t GENERAL_FAILURE = 0x1F;
constexpr uint16_t SHARING_VIOLATION = 0x20;
constexpr uint16_t LOCK_VIOLATION = 0x21;
constexpr uint16_t FILE_EXISTS = 0x50;
}  // namespace dos_error

// File attributes (43h, 4Eh, the DTA).
namespace dos_attr {
constexpr uint8_t READ_ONLY = 0x01;
constexpr uint8_t HIDDEN = 0x02;
constexpr uint8_t SYSTEM = 0x04;
constexpr uint8_t VOLUME = 0x08;
constexpr uint8_t DIRECTORY = 0x10;
constexpr uint8_t ARCHIVE = 0x20;
}  // namespace dos_attr

constexpr uint8_t DOS_VERSION_MAJOR = 5;
constexpr uint8_t DOS_VERSION_MINOR = 0;

// Program segment prefix fields: DOS reads and writes them, and a program
// reads its own (the environment segment at 2Ch).
namespace psp_field {
constexpr uint16_t INT20 = 0x00;          // CD 20
constexpr uint16_t MEMORY_TOP = 0x02;     // segment just past the program's block
constexpr uint16_t CPM_CALL = 0x05;
constexpr uint16_t SAVED_INT22 = 0x0A;
constexpr uint16_t SAVED_INT23 = 0x0E;
constexpr uint16_t SAVED_INT24 = 0x12;
constexpr uint16_t PARENT = 0x16;
constexpr uint16_t JFT = 0x18;            // 20 bytes
constexpr uint16_t ENVIRONMENT = 0x2C;
constexpr uint16_t SAVED_STACK = 0x2E;
constexpr uint16_t JFT_SIZE = 0x32;
constexpr uint16_t JFT_POINTER = 0x34;
constexpr uint16_t PREVIOUS_PSP = 0x38;
constexpr uint16_t DOS_VERSION = 0x40;
constexpr uint16_t DOS_CALL = 0x50;       // CD 21 CB
constexpr uint16_t FCB1 = 0x5C;
constexpr uint16_t FCB2 = 0x6C;
constexpr uint16_t TAIL = 0x80;           // length, text, CR; the default DTA
constexpr uint16_t SIZE = 0x100;
}  // namespace psp_field

// DOS's limit for one environment block.
constexpr size_t ENVIRONMENT_MAX = 32768;

// A full DOS path ("C:\DIR\FILE") is at most this many characters; with its
// NUL it fills the 128-byte buffers DOS programs pass.
constexpr size_t DOS_PATH_LIMIT = 127;

// The drive that holds the command processor (drive numbers: 0 = A:).
constexpr int COMMAND_DRIVE = 25;  // Z:
constexpr const char* COMMAND_COM_PATH = "Z:\\COMMAND.COM";

// Where conventional memory is laid out at boot. The DOS data area (device
// headers, list of lists) sits below the first memory control block; the
// chain is: DOS system data, the program's environment, the program's PSP
// and image, then one free block up to A000h.
constexpr uint16_t DOS_DATA_SEG = 0x0070;
constexpr uint16_t FIRST_MCB_SEG = 0x0100;
constexpr uint16_t SYSTEM_DATA_PARAGRAPHS = 0x001F;
// The program's own block: its PSP and an image of 64 KiB. The rest of
// conventional memory is free at start, so the runtime heap can take its
// blocks with 48h without shrinking the program first.
constexpr uint16_t PROGRAM_PARAGRAPHS = 0x1000;
constexpr uint16_t CONVENTIONAL_END_SEG = 0xA000;

// Test switches: disk-full and write-protect conditions without a full or
// read-only filesystem. Cleared by every boot.
struct DosFaults {
    // Bytes that file writes (all handles together) may still put on disk;
    // nullopt: no limit. A write beyond it writes what fits and reports the
    // shorter count, as DOS does on a full disk.
    std::optional<uint64_t> failWritesAfterBytes;
    // Host paths (files or directories, and everything below them) that
    // behave as write-protected: opens for writing, creation, deletion,
    // renaming, attribute changes and writes give 05h.
    std::vector<std::string> readOnly;
    // The next `failOpens` opens and creates fail with `failOpenCode`.
    unsigned failOpens = 0;
    uint16_t failOpenCode = 0x20;
    // The next `failCreates` opens and creates that would make a new file
    // fail with `failCreateCode`: a create that lost a race with another
    // process, which opened the new file first.
    unsigned failCreates = 0;
    uint16_t failCreateCode = 0x20;
};
DosFaults& dosFaults();

// Boots DOS into conventional memory (bootDos in devices.h calls this):
// drives, the current drive and directory from the host's, the device chain,
// the system file table with CON/AUX/PRN, the environment, the PSP with the
// command tail built from argv[1..], the MCB chain and the INT 20h/21h
// vectors. `argv[0]` is ignored: the program name is the host's executable.
void dosBoot(const Config& cfg, int argc, char** argv);
// Closes every host file DOS holds and forgets all state (tests, reboot).
void dosReset();

// What a terminate (4Ch, 00h, INT 20h) does after recording its code. The
// default flushes stdout, shuts the machine down and ends the host process
// with the code. The runtime sets its own; a hook that returns makes the
// terminate call return to its caller.
using TerminateHook = std::function<void(uint8_t code)>;
void setTerminateHook(TerminateHook hook);
// The last termination (for 4Dh): code in the low byte, type in the high
// byte (0 normal, 1 Ctrl-C, 2 critical error, 3 resident).
uint16_t lastTermination();

// Lets another file plug an INT 21h function into the dispatcher (EXEC and
// its relatives come this way). Replaces what was there.
using DosFunction = std::function<void(Regs&)>;
void setDosFunction(uint8_t ah, DosFunction fn);

// Links a character device header (18 bytes in emulated memory: next, attribute,
// strategy, interrupt, 8-character name) into the device chain after NUL, so
// that 3Dh opens it by name and 4400h reports it as a device (an EMS driver's
// EMMXXXX0). Reads and writes on it do nothing.
void dosAddDevice(FarPtr header);

// Where bytes written to CON go; empty (the default) is pc::consoleWrite.
// Tests capture the console this way.
using ConsoleOutput = std::function<void(const uint8_t*, size_t)>;
void setDosConsoleOutput(ConsoleOutput out);

// The PSP of the running program (62h).
uint16_t dosCurrentPsp();

// Host views for the EXEC side.
struct HostPath {
    std::string host;   // host path ("" for the command processor)
    std::string dos;    // canonical DOS path, "C:\DIR\NAME"
    bool exists = false;
    bool directory = false;
    bool commandProcessor = false;  // Z:\COMMAND.COM
};
// Resolves a DOS path as an open would (current drive and directory,
// case-insensitive match). Returns 0 or a DOS error.
uint16_t dosResolve(const std::string& dosPath, HostPath& out);
// The DOS form of a host path, if a drive maps it.
std::optional<std::string> dosPathForHost(const std::string& hostPath);
// The host directory of the current directory of the current drive (for a
// child's working directory); empty on the virtual drive.
std::string dosHostCurrentDirectory();
// The host fd behind a DOS handle of the current PSP: >= 0 for a file,
// -1 for a device or a closed handle; `device` tells which device (CON, NUL...).
int dosHostFd(uint16_t handle, std::string* device = nullptr);
// The strings of the current PSP's environment block, in order.
std::vector<std::string> dosEnvironment();

// The last open or create that failed, until one succeeds: the name the
// program gave, the host directory it was looked for in, and the DOS error.
// A sysop told "File not found" needs to know which file and where.
struct FailedOpen {
    std::string dosPath;
    std::string hostDirectory;
    uint16_t error = 0;
};
const std::optional<FailedOpen>& dosLastFailedOpen();

}  // namespace pc
