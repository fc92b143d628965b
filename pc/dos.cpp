// The DOS core: its state, the INT 21h dispatcher, the DOS data area (device
// headers and the list of lists), boot, and the small functions that belong
// to no topic: vectors, date and time, version, break and verify flags.
#include "pc/dos.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

#include "pc/clock.h"
#include "pc/devices.h"
#include "pc/dos_memory.h"
#include "pc/dos_state.h"

namespace pc {

namespace {

DosState g_dos;

// Offsets in the DOS data segment. The list of lists holds the NUL device
// header at 22h; CON, AUX and PRN follow NUL in the device chain.
constexpr uint16_t CON_HEADER_OFF = 0x0000;
constexpr uint16_t AUX_HEADER_OFF = 0x0012;
constexpr uint16_t PRN_HEADER_OFF = 0x0024;
constexpr uint16_t LOL_SFT = 0x04, LOL_CON = 0x0C, LOL_SECTOR_SIZE = 0x10, LOL_BLOCK_DEVICES = 0x20,
                   LOL_LAST_DRIVE = 0x21, LOL_NUL = 0x22;
constexpr uint16_t NUL_HEADER_OFF = LIST_OF_LISTS_OFF + LOL_NUL;
constexpr uint16_t SFT_HEADER_OFF = 0x00C0;  // an empty table header: the files live on the host
constexpr uint16_t INDOS_OFF = 0x00D0;
static_assert(NUL_HEADER_OFF + 18 <= SFT_HEADER_OFF);
static_assert(uint32_t(DOS_DATA_SEG) * 16 + INDOS_OFF < uint32_t(FIRST_MCB_SEG) * 16);

constexpr uint16_t ATTR_CHAR = 0x8000, ATTR_STDIN = 0x0001, ATTR_STDOUT = 0x0002, ATTR_NUL = 0x0004,
                   ATTR_SPECIAL = 0x0010;

// A tiny COM program (MOV AX,4C00h / INT 21h) stands in for COMMAND.COM's
// bytes; running it is EXEC's business.
constexpr uint8_t COMMAND_COM_BYTES[] = {0xB8, 0x00, 0x4C, 0xCD, 0x21};

constexpr uint8_t BOOT_DRIVE = 3;  // C:, as 3305h reports it (1 = A:)
constexpr uint8_t OEM_MICROSOFT = 0xFF;

void writeDeviceHeader(uint16_t off, FarPtr next, uint16_t attr, const char* name) {
    pokeFar(DOS_DATA_SEG, off, next);
    poke16(DOS_DATA_SEG, uint16_t(off + 4), attr);
    poke16(DOS_DATA_SEG, uint16_t(off + 6), 0);
    poke16(DOS_DATA_SEG, uint16_t(off + 8), 0);
    for (uint16_t i = 0; i < 8; ++i)
        poke8(DOS_DATA_SEG, uint16_t(off + 10 + i), name[i] ? uint8_t(name[i]) : ' ');
}

FarPtr dataPtr(uint16_t off) { return FarPtr{off, DOS_DATA_SEG}; }

void bootDataArea() {
    fillBlock(uint32_t(DOS_DATA_SEG) << 4, 0, uint32_t(FIRST_MCB_SEG - DOS_DATA_SEG) << 4);
    FarPtr end{0xFFFF, 0xFFFF};
    writeDeviceHeader(PRN_HEADER_OFF, end, ATTR_CHAR, "PRN\0\0\0\0\0");
    writeDeviceHeader(AUX_HEADER_OFF, dataPtr(PRN_HEADER_OFF), ATTR_CHAR, "AUX\0\0\0\0\0");
    writeDeviceHeader(CON_HEADER_OFF, dataPtr(AUX_HEADER_OFF), ATTR_CHAR | ATTR_STDIN | ATTR_STDOUT | ATTR_SPECIAL,
                      "CON\0\0\0\0\0");
    writeDeviceHeader(NUL_HEADER_OFF, dataPtr(CON_HEADER_OFF), ATTR_CHAR | ATTR_NUL, "NUL\0\0\0\0\0");
    poke16(DOS_DATA_SEG, uint16_t(LIST_OF_LISTS_OFF - 2), FIRST_MCB_SEG);
    pokeFar(DOS_DATA_SEG, uint16_t(LIST_OF_LISTS_OFF + LOL_SFT), dataPtr(SFT_HEADER_OFF));
    pokeFar(DOS_DATA_SEG, uint16_t(LIST_OF_LISTS_OFF + LOL_CON), dataPtr(CON_HEADER_OFF));
    poke16(DOS_DATA_SEG, uint16_t(LIST_OF_LISTS_OFF + LOL_SECTOR_SIZE), 512);
    uint8_t blockDevices = 0;
    for (const Drive& d : g_dos.drives) blockDevices = uint8_t(blockDevices + (d.mapped ? 1 : 0));
    poke8(DOS_DATA_SEG, uint16_t(LIST_OF_LISTS_OFF + LOL_BLOCK_DEVICES), blockDevices);
    poke8(DOS_DATA_SEG, uint16_t(LIST_OF_LISTS_OFF + LOL_LAST_DRIVE), DRIVE_COUNT);
    pokeFar(DOS_DATA_SEG, SFT_HEADER_OFF, end);
}

void bootCommandCom() {
    int fd = ::memfd_create("COMMAND.COM", MFD_CLOEXEC);
    if (fd >= 0 && ::write(fd, COMMAND_COM_BYTES, sizeof COMMAND_COM_BYTES) != ssize_t(sizeof COMMAND_COM_BYTES)) {
        ::close(fd);
        fd = -1;
    }
    g_dos.commandComFd = fd;
}

void int21(Regs& r) {
    const DosFunction& f = g_dos.functions[r.ah()];
    if (f) f(r);
    else dosFail(r, dos_error::INVALID_FUNCTION);
}

// The critical-error handler a booted DOS leaves in place answers "fail",
// so the failing call returns its error to the program.
void int24(Regs& r) { r.setAl(3); }

// --- functions of no topic ------------------------------------------------------

void fnSetVector(Regs& r) { setVector(r.al(), FarPtr{r.dx, r.ds}); }

void fnGetVector(Regs& r) {
    FarPtr v = getVector(r.al());
    r.es = v.seg;
    r.bx = v.off;
}

void fnGetDate(Regs& r) {
    DateTime t = now();
    r.cx = t.year;
    r.setDh(t.month);
    r.setDl(t.day);
    r.setAl(t.dayOfWeek);
}

void fnSetDate(Regs& r) { r.setAl(setDate(r.cx, r.dh(), r.dl()) ? 0x00 : 0xFF); }

void fnGetTime(Regs& r) {
    DateTime t = now();
    r.setCh(t.hour);
    r.setCl(t.minute);
    r.setDh(t.second);
    r.setDl(t.hundredths);
}

void fnSetTime(Regs& r) { r.setAl(setTime(r.ch(), r.cl(), r.dh(), r.dl()) ? 0x00 : 0xFF); }

void fnVersion(Regs& r) {
    r.setBh(r.al() == 0x01 ? 0x00 : OEM_MICROSOFT);  // AL=1: version flags (not in ROM or HMA)
    r.ax = uint16_t(DOS_VERSION_MAJOR | (DOS_VERSION_MINOR << 8));
    r.setBl(0);
    r.cx = 0;
}

void fnBreak(Regs& r) {
    switch (r.al()) {
        case 0x00: r.setDl(g_dos.breakFlag ? 1 : 0); return;
        case 0x01: g_dos.breakFlag = r.dl() != 0; return;
        case 0x02: {
            bool old = g_dos.breakFlag;
            g_dos.breakFlag = r.dl() != 0;
            r.setDl(old ? 1 : 0);
            return;
        }
        case 0x05: r.setDl(BOOT_DRIVE); return;
        case 0x06:
            r.bx = uint16_t(DOS_VERSION_MAJOR | (DOS_VERSION_MINOR << 8));
            r.dx = 0;  // revision 0, not in ROM or HMA
            return;
        default: r.setAl(0xFF); return;
    }
}

void fnSetVerify(Regs& r) { g_dos.verifyFlag = r.al() != 0; }
void fnGetVerify(Regs& r) { r.setAl(g_dos.verifyFlag ? 1 : 0); }

void fnInDos(Regs& r) {
    r.es = DOS_DATA_SEG;
    r.bx = INDOS_OFF;
}

void installCoreFunctions() {
    auto& f = g_dos.functions;
    f[0x25] = fnSetVector;
    f[0x2A] = fnGetDate;
    f[0x2B] = fnSetDate;
    f[0x2C] = fnGetTime;
    f[0x2D] = fnSetTime;
    f[0x2E] = fnSetVerify;
    f[0x30] = fnVersion;
    f[0x33] = fnBreak;
    f[0x34] = fnInDos;
    f[0x35] = fnGetVector;
    f[0x54] = fnGetVerify;
}

}  // namespace

DosState& dos() { return g_dos; }
DosFaults& dosFaults() { return g_dos.faults; }
const std::optional<FailedOpen>& dosLastFailedOpen() { return g_dos.lastFailedOpen; }

bool readAsciz(uint16_t seg, uint16_t off, std::string& out, size_t limit) {
    out.clear();
    for (size_t i = 0; i < limit; ++i) {
        uint8_t c = peek8(seg, uint16_t(off + i));
        if (!c) return true;
        out += char(c);
    }
    return false;
}

void writeAsciz(uint16_t seg, uint16_t off, const std::string& s) {
    for (size_t i = 0; i < s.size(); ++i) poke8(seg, uint16_t(off + i), uint8_t(s[i]));
    poke8(seg, uint16_t(off + s.size()), 0);
}

void dosTimeDate(int64_t unixSeconds, uint16_t& time, uint16_t& date) {
    time_t t = time_t(unixSeconds);
    struct tm tm {};
    ::localtime_r(&t, &tm);
    int year = tm.tm_year + 1900;
    if (year < 1980) {
        time = 0;
        date = (1 << 5) | 1;  // 1980-01-01, the first day DOS can show
        return;
    }
    year = std::min(year, 2107);
    time = uint16_t((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
    date = uint16_t(((year - 1980) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
}

int64_t unixFromDosTimeDate(uint16_t time, uint16_t date) {
    struct tm tm {};
    tm.tm_year = ((date >> 9) & 0x7F) + 80;
    tm.tm_mon = ((date >> 5) & 0x0F) - 1;
    tm.tm_mday = date & 0x1F;
    tm.tm_hour = (time >> 11) & 0x1F;
    tm.tm_min = (time >> 5) & 0x3F;
    tm.tm_sec = (time & 0x1F) * 2;
    tm.tm_isdst = -1;
    return int64_t(::mktime(&tm));
}

void dosReset() {
    resetFiles();
    if (g_dos.commandComFd >= 0) ::close(g_dos.commandComFd);
    for (FarPtr stub : {g_dos.int20Stub, g_dos.int21Stub, g_dos.int24Stub})
        if (!stub.isNil()) removeStub(stub);
    // The hooks belong to whoever set them (the runtime, a test), not to
    // one boot of the machine.
    TerminateHook hook = std::move(g_dos.terminateHook);
    ConsoleOutput out = std::move(g_dos.consoleOutput);
    g_dos = DosState{};
    g_dos.terminateHook = std::move(hook);
    g_dos.consoleOutput = std::move(out);
}

void dosBoot(const Config& cfg, int argc, char** argv) {
    dosReset();
    bootPaths(cfg);
    bootDataArea();
    bootCommandCom();
    bootFiles();
    installCoreFunctions();
    installPathFunctions();
    installFileFunctions();
    installFindFunctions();
    installMemoryFunctions();
    installProcessFunctions();
    installConsoleFunctions();
    installExecFunctions();
    g_dos.int24Stub = installStub(int24);
    setVector(0x24, g_dos.int24Stub);
    bootProcess(argc, argv);
    g_dos.int21Stub = installStub(int21);
    setVector(0x21, g_dos.int21Stub);
}

void bootDos(const Config& cfg, int argc, char** argv) { dosBoot(cfg, argc, argv); }

void setDosFunction(uint8_t ah, DosFunction fn) { g_dos.functions[ah] = std::move(fn); }

void dosAddDevice(FarPtr header) {
    FarPtr nul = dataPtr(NUL_HEADER_OFF);
    pokeFar(header.seg, header.off, peekFar(nul.seg, nul.off));
    pokeFar(nul.seg, nul.off, header);
}

}  // namespace pc
