// The running program as DOS sees it: its environment block (built from the
// host's as a booted DOS would have it), its PSP with the command tail, the
// memory chain it starts in, and its end (4Ch, 00h, INT 20h).
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "pc/ascii.h"
#include "pc/console.h"
#include "pc/dos_files.h"
#include "pc/dos_memory.h"
#include "pc/dos_paths.h"
#include "pc/dos_state.h"
#include "pc/machine.h"

extern char** environ;

namespace pc {

namespace {

constexpr size_t TAIL_MAX = 126;           // length byte + 126 + CR fill 80h..FFh
using ascii::CR;

std::string nameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

bool isDosPath(const std::string& v) {
    return v.size() >= 3 && std::isalpha(static_cast<unsigned char>(v[0])) && v[1] == ':' &&
           (v[2] == '\\' || v[2] == '/');
}

// PATH in DOS form: each host directory a drive reaches, in order, then
// the command processor's drive.
std::string dosPathList(const std::string& hostList) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i <= hostList.size()) {
        size_t j = hostList.find(':', i);
        if (j == std::string::npos) j = hostList.size();
        std::string dir = hostList.substr(i, j - i);
        i = j + 1;
        if (dir.empty() || dir[0] != '/') continue;
        auto d = dosPathForHost(dir);
        if (d && d->find(';') == std::string::npos && std::find(out.begin(), out.end(), *d) == out.end())
            out.push_back(*d);
    }
    std::string list;
    for (const std::string& d : out) list += d + ";";
    return list + "Z:\\";
}

std::vector<std::string> environmentStrings() {
    std::vector<std::string> env{std::string("COMSPEC=") + COMMAND_COM_PATH};
    std::string path = "PATH=Z:\\";
    std::vector<std::string> rest;
    for (char** e = environ; e && *e; ++e) {
        std::string entry = *e;
        size_t eq = entry.find('=');
        if (eq == std::string::npos || eq == 0) continue;
        std::string name = nameOf(entry), value = entry.substr(eq + 1);
        if (name == "PATH") {
            path = "PATH=" + dosPathList(value);
        } else if (name == "COMSPEC") {
            // Kept only when it names a DOS path (a board may set one).
            if (isDosPath(value)) env[0] = "COMSPEC=" + value;
        } else if (name == "TMP" || name == "TEMP") {
            if (auto d = isDosPath(value) ? std::optional<std::string>(value) : dosPathForHost(value))
                rest.push_back(name + "=" + *d);
        } else {
            rest.push_back(entry);
        }
    }
    env.push_back(path);
    env.insert(env.end(), rest.begin(), rest.end());
    return env;
}

std::string programDosName() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string host = n > 0 ? std::string(buf, size_t(n)) : std::string("/PROGRAM");
    if (auto d = dosPathForHost(host)) return *d;
    std::string base = host.substr(host.find_last_of('/') + 1);
    return std::string(1, char('A' + dos().currentDrive)) + ":\\" + base;
}

// The strings the door and its kit read: the board directory, the command
// processor, its search path and prompt, the swap file's place. A full
// environment leaves out others first, whatever their order.
constexpr const char* VITAL_VARIABLES[] = {"PCEXPRESS", "COMSPEC", "PATH", "PROMPT", "TMP", "TEMP"};

bool isVital(const std::string& entry) {
    std::string name = nameOf(entry);
    for (const char* v : VITAL_VARIABLES)
        if (name == v) return true;
    return false;
}

// Which strings fit DOS's 32 KiB, in their order: room is kept for every
// vital one before any other is taken. The names of the rest are reported
// once, so the sysop knows why a program misses a setting.
std::vector<std::string> fittingStrings(const std::vector<std::string>& strings, size_t room) {
    size_t vital = 0;
    for (const std::string& s : strings)
        if (isVital(s)) vital += s.size() + 1;
    std::vector<std::string> kept;
    std::string dropped;
    size_t used = 0;
    for (const std::string& s : strings) {
        size_t need = s.size() + 1;
        bool v = isVital(s);
        if (v) vital -= need;
        if (used + need + (v ? 0 : vital) <= room) {
            kept.push_back(s);
            used += need;
        } else {
            dropped += (dropped.empty() ? "" : ", ") + nameOf(s);
        }
    }
    if (!dropped.empty())
        consoleReportToSysop("DOS: the environment is full (" + std::to_string(ENVIRONMENT_MAX) +
                             " bytes); left out: " + dropped);
    return kept;
}

// Strings, an empty one, the count word 1 and the program's full name, as
// DOS 3+ lays out an environment.
std::vector<uint8_t> environmentBlock(const std::vector<std::string>& strings, const std::string& program) {
    std::vector<uint8_t> block;
    size_t trailer = 1 + 2 + program.size() + 1;
    for (const std::string& s : fittingStrings(strings, ENVIRONMENT_MAX - trailer)) {
        block.insert(block.end(), s.begin(), s.end());
        block.push_back(0);
    }
    if (block.empty()) block.push_back(0);  // an empty environment still ends with two NULs
    block.push_back(0);
    block.push_back(1);
    block.push_back(0);
    block.insert(block.end(), program.begin(), program.end());
    block.push_back(0);
    return block;
}

// A command-line argument as an unopened FCB (what 29h with "skip leading
// separators" gives): drive, 8-character name, 3-character extension.
void writeFcb(uint16_t seg, uint16_t off, const std::string& arg) {
    auto terminator = [](char c) {
        return std::string(".\"/\\[]:|<>+=;, \t").find(c) != std::string::npos ||
               static_cast<unsigned char>(c) < 0x20;
    };
    for (uint16_t i = 0; i < 16; ++i) poke8(seg, uint16_t(off + i), i >= 1 && i <= 11 ? ' ' : 0);
    size_t i = 0;
    if (arg.size() >= 2 && arg[1] == ':' && std::isalpha(static_cast<unsigned char>(arg[0]))) {
        poke8(seg, off, uint8_t(std::toupper(static_cast<unsigned char>(arg[0])) - 'A' + 1));
        i = 2;
    }
    auto field = [&](uint16_t at, size_t width) {
        for (size_t n = 0; i < arg.size() && !terminator(arg[i]); ++i) {
            if (n >= width) continue;
            if (arg[i] == '*') {
                while (n < width) poke8(seg, uint16_t(off + at + n++), '?');
                continue;
            }
            poke8(seg, uint16_t(off + at + n++), uint8_t(std::toupper(static_cast<unsigned char>(arg[i]))));
        }
    };
    field(1, 8);
    if (i < arg.size() && arg[i] == '.') {
        ++i;
        field(9, 3);
    }
}

// The tail as COMMAND.COM passes it: a blank, then the arguments joined by
// blanks, cut at 126 characters, then CR.
std::string commandTail(int argc, char** argv) {
    std::string tail;
    for (int i = 1; i < argc && argv && argv[i]; ++i) {
        tail += ' ';
        tail += argv[i];
    }
    if (tail.size() > TAIL_MAX) tail.resize(TAIL_MAX);
    return tail;
}

void writePsp(uint16_t psp, uint16_t envSeg, int argc, char** argv) {
    for (uint16_t i = 0; i < psp_field::SIZE; ++i) poke8(psp, i, 0);
    poke8(psp, psp_field::INT20, 0xCD);
    poke8(psp, psp_field::INT20 + 1, 0x20);
    poke16(psp, psp_field::MEMORY_TOP, uint16_t(psp + PROGRAM_PARAGRAPHS));
    static constexpr uint8_t CPM_CALL[5] = {0x9A, 0xF0, 0xFE, 0x1D, 0xF0};  // CALL F01D:FEF0
    for (uint16_t i = 0; i < 5; ++i) poke8(psp, uint16_t(psp_field::CPM_CALL + i), CPM_CALL[i]);
    pokeFar(psp, psp_field::SAVED_INT22, getVector(0x22));
    pokeFar(psp, psp_field::SAVED_INT23, getVector(0x23));
    pokeFar(psp, psp_field::SAVED_INT24, getVector(0x24));
    poke16(psp, psp_field::PARENT, psp);  // the first program is its own parent, as the shell is
    writeDefaultJft(psp);
    poke16(psp, psp_field::ENVIRONMENT, envSeg);
    pokeFar(psp, psp_field::PREVIOUS_PSP, FarPtr{0xFFFF, 0xFFFF});
    poke16(psp, psp_field::DOS_VERSION, uint16_t(DOS_VERSION_MAJOR | (DOS_VERSION_MINOR << 8)));
    poke8(psp, psp_field::DOS_CALL, 0xCD);
    poke8(psp, psp_field::DOS_CALL + 1, 0x21);
    poke8(psp, psp_field::DOS_CALL + 2, 0xCB);
    writeFcb(psp, psp_field::FCB1, argc > 1 && argv && argv[1] ? argv[1] : "");
    writeFcb(psp, psp_field::FCB2, argc > 2 && argv && argv[2] ? argv[2] : "");
    std::string tail = commandTail(argc, argv);
    poke8(psp, psp_field::TAIL, uint8_t(tail.size()));
    for (size_t i = 0; i < tail.size(); ++i) poke8(psp, uint16_t(psp_field::TAIL + 1 + i), uint8_t(tail[i]));
    poke8(psp, uint16_t(psp_field::TAIL + 1 + tail.size()), CR);
}

std::string mcbName(const std::string& program) {
    std::string base = program.substr(program.find_last_of("\\/:") + 1);
    base = base.substr(0, base.find('.'));
    std::string n;
    for (char c : base.substr(0, 8)) n += char(std::toupper(static_cast<unsigned char>(c)));
    return n;
}

void terminate(uint8_t code, uint8_t type) {
    DosState& d = dos();
    d.lastTermination = uint16_t((type << 8) | code);
    if (d.terminateHook) return d.terminateHook(code);
    std::fflush(stdout);
    shutdown();
    std::exit(code);
}

void fnTerminate0(Regs&) { terminate(0, 0); }
void fnTerminate(Regs& r) { terminate(r.al(), 0); }
void fnGetPsp(Regs& r) { r.bx = dos().psp; }
void fnSetPsp(Regs& r) { dos().psp = r.bx; }

}  // namespace

void bootProcess(int argc, char** argv) {
    std::string program = programDosName();
    std::vector<uint8_t> env = environmentBlock(environmentStrings(), program);
    uint16_t envParas = uint16_t((env.size() + 15) / 16);
    uint16_t envMcb = uint16_t(FIRST_MCB_SEG + SYSTEM_DATA_PARAGRAPHS + 1);
    uint16_t pspMcb = uint16_t(envMcb + envParas + 1);
    uint16_t psp = uint16_t(pspMcb + 1);
    uint16_t freeMcb = uint16_t(psp + PROGRAM_PARAGRAPHS);
    poke16(DOS_DATA_SEG, uint16_t(LIST_OF_LISTS_OFF - 2), FIRST_MCB_SEG);
    writeMcb(FIRST_MCB_SEG, mcb::MORE, mcb::OWNER_DOS, SYSTEM_DATA_PARAGRAPHS, "SD");
    writeMcb(envMcb, mcb::MORE, psp, envParas);
    writeBlock(uint32_t(envMcb + 1) << 4, env.data(), env.size());
    fillBlock((uint32_t(envMcb + 1) << 4) + uint32_t(env.size()), 0, size_t(envParas) * 16 - env.size());
    writeMcb(pspMcb, mcb::MORE, psp, PROGRAM_PARAGRAPHS, mcbName(program).c_str());
    writeMcb(freeMcb, mcb::LAST, mcb::OWNER_FREE, uint16_t(CONVENTIONAL_END_SEG - freeMcb - 1));
    writePsp(psp, uint16_t(envMcb + 1), argc, argv);
    dos().psp = psp;
    dos().dta = FarPtr{psp_field::TAIL, psp};
}

std::vector<std::string> dosEnvironment() {
    std::vector<std::string> out;
    if (!dos().psp) return out;
    uint16_t seg = peek16(dos().psp, psp_field::ENVIRONMENT);
    if (!seg) return out;
    uint32_t off = 0;
    while (off < ENVIRONMENT_MAX) {
        std::string s;
        while (off < ENVIRONMENT_MAX) {
            uint8_t c = peek8(uint16_t(seg + (off >> 4)), uint16_t(off & 0x0F));
            ++off;
            if (!c) break;
            s += char(c);
        }
        if (s.empty()) break;
        out.push_back(s);
    }
    return out;
}

void installProcessFunctions() {
    auto& f = dos().functions;
    f[0x00] = fnTerminate0;
    f[0x4C] = fnTerminate;
    f[0x50] = fnSetPsp;
    f[0x51] = fnGetPsp;
    f[0x62] = fnGetPsp;
    dos().int20Stub = installStub(fnTerminate0);
    setVector(0x20, dos().int20Stub);
}

uint16_t dosCurrentPsp() { return dos().psp; }
void setTerminateHook(TerminateHook hook) { dos().terminateHook = std::move(hook); }
uint16_t lastTermination() { return dos().lastTermination; }

}  // namespace pc
