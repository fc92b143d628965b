// The state of the stand-in DOS, in one record so that a boot (or a test)
// starts from nothing, and the small helpers every DOS topic file shares.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pc/dos.h"

namespace pc {

constexpr int DRIVE_COUNT = 26;

struct Drive {
    bool mapped = false;
    bool isVirtual = false;   // Z:, the command processor's drive
    std::string hostRoot;     // realpath of the drive's directory
    std::vector<std::string> cwd;  // components below the root, as on the host
};

// One open of a file or device: an entry of the system file table. Handles in
// a program's job file table (PSP:18h, or where PSP:34h points) hold indices
// into this table; dup'ed and inherited handles share an entry.
struct OpenFile {
    enum class Kind : uint8_t { CLOSED, FILE, DEVICE };
    enum class Device : uint8_t { NONE, CON, AUX, PRN, NUL, OTHER };
    Kind kind = Kind::CLOSED;
    Device device = Device::NONE;
    uint16_t refs = 0;        // handles that name this entry
    int fd = -1;              // host file
    int lockFd = -1;          // its own open file description for the share records
    uint8_t access = 0;       // 0 read, 1 write, 2 read-write
    uint8_t sharing = 0;      // mode bits 4-6 of the open
    bool inherit = true;
    bool written = false;
    bool rawMode = false;     // devices: IOCTL raw bit
    uint16_t deviceInfo = 0;  // 4400h answer
    int drive = 0;
    std::string host, dos;
};
constexpr size_t SFT_SIZE = 100;  // FILES=100
constexpr uint8_t SFT_AUX = 0, SFT_CON = 1, SFT_PRN = 2;
constexpr uint8_t JFT_CLOSED = 0xFF;
constexpr uint16_t DEFAULT_JFT_SIZE = 20;

struct FindEntry {
    std::string name;
    uint8_t attr = 0;
    uint32_t size = 0;
    uint16_t time = 0, date = 0;
};
struct FindSearch {
    std::vector<FindEntry> matches;
    uint32_t generation = 0;
};

struct DosState {
    // paths
    std::array<Drive, DRIVE_COUNT> drives;
    int currentDrive = 2;
    // files
    std::array<OpenFile, SFT_SIZE> sft;
    uint64_t bytesWritten = 0;  // for the disk-full fault
    uint32_t tempNameCounter = 0;  // 5Ah
    // find
    FarPtr dta;
    std::map<uint16_t, FindSearch> searches;
    uint16_t nextSearchId = 1;
    uint32_t searchGeneration = 0;
    // memory
    uint16_t allocStrategy = 0;
    // process
    uint16_t psp = 0;
    uint16_t lastTermination = 0;
    TerminateHook terminateHook;
    bool breakFlag = false;
    bool verifyFlag = false;
    // console
    std::string conPending;     // the rest of a line typed for a CON read
    int conPendingScan = -1;    // second byte of an extended key for 01h/07h/08h
    ConsoleOutput consoleOutput;  // empty: the local console
    // machinery
    std::array<DosFunction, 256> functions;
    FarPtr int20Stub, int21Stub, int24Stub;
    int commandComFd = -1;      // what opening Z:\COMMAND.COM reads
    DosFaults faults;
    std::optional<FailedOpen> lastFailedOpen;
};
DosState& dos();

// Result helpers: DOS reports errors with CF set and the code in AX.
inline void dosOk(Regs& r) { r.setCarry(false); }
inline void dosFail(Regs& r, uint16_t error) {
    r.setCarry(true);
    r.ax = error;
}
inline void dosResult(Regs& r, uint16_t error) {
    if (error) dosFail(r, error);
    else dosOk(r);
}

// ASCIZ strings in emulated memory. readAsciz gives false when no NUL comes
// within `limit` bytes.
bool readAsciz(uint16_t seg, uint16_t off, std::string& out, size_t limit = DOS_PATH_LIMIT + 1);
void writeAsciz(uint16_t seg, uint16_t off, const std::string& s);

// DOS packed time and date of a host time stamp (local time), and back.
void dosTimeDate(int64_t unixSeconds, uint16_t& time, uint16_t& date);
int64_t unixFromDosTimeDate(uint16_t time, uint16_t date);

// Installers of each topic's functions (called at boot).
void installPathFunctions();
void installFileFunctions();
void installFindFunctions();
void installMemoryFunctions();
void installProcessFunctions();
void installConsoleFunctions();
void installExecFunctions();

// Per-topic resets and boots, in the order dosBoot runs them.
void resetFiles();   // closes every host fd
void bootPaths(const Config& cfg);
void bootFiles();
void bootProcess(int argc, char** argv);

}  // namespace pc
