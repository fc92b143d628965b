#include "sysop/swap.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "pc/cpu.h"
#include "pc/memory.h"
#include "runtime/dos_file.h"
#include "runtime/dos_services.h"
#include "runtime/exit_chain.h"
#include "runtime/module_reset.h"
#include "runtime/system.h"
#include "session/exit_codes.h"
#include "sysop/shell.h"

namespace sysop {

namespace {

constexpr uint8_t EMS_INT = 0x67;

constexpr size_t DOS_PATH_LIMIT = 127;
constexpr uint8_t HANDLE_CLOSED = 0xFF;
constexpr uint16_t CHILD_HANDLES = 20;  // the table a child inherits
constexpr uint16_t FIRST_HIDDEN_HANDLE = 5, LAST_SAVED_DUP_HANDLE = 10;
constexpr uint8_t CR = 0x0D;
// Handle tables that lie outside the PSP are moved back into it from DOS
// 3.33 on (earlier versions do not give a child more than the PSP's table).
constexpr uint16_t DOS_VERSION_MOVING_TABLES = 0x0321;  // 3.33 as major * 256 + minor

constexpr char EMS_DEVICE_NAME[] = "EMMXXXX0";
constexpr uint16_t EMS_NAME_OFF = 0x000A;
constexpr uint8_t EMS_STATUS = 0x40, EMS_PAGE_FRAME = 0x41, EMS_ALLOCATE = 0x43, EMS_MAP = 0x44,
                  EMS_RELEASE = 0x45, EMS_VERSION = 0x46;
constexpr uint8_t EMS_MIN_VERSION = 0x30;
constexpr uint32_t EMS_PAGE_PARAGRAPHS = 1024;

constexpr uint16_t XMS_INSTALLED_CHECK = 0x4300, XMS_GET_ENTRY = 0x4310;
constexpr uint8_t XMS_INSTALLED = 0x80;
constexpr uint8_t XMS_ALLOCATE = 0x09, XMS_FREE = 0x0A, XMS_MOVE_BLOCK = 0x0B;
constexpr uint32_t XMS_KB_PARAGRAPHS = 64;

constexpr uint32_t FILE_CHUNK_PARAGRAPHS = 2048;  // 32 KB
constexpr uint32_t FILE_LAST_CHUNK_LIMIT = 2304;  // a rest below 36 KB goes in one

constexpr uint8_t MCB_MORE = 'M', MCB_LAST = 'Z';
constexpr uint16_t MCB_OWNER = 1, MCB_SIZE = 3;
constexpr int MCB_WALK_LIMIT = 0xA000;

// Filler of the resident code areas: the code that runs from there is the
// host's, so the bytes are only a marker of what is in use.
constexpr uint8_t CODE_FILL = 0x90;
constexpr uint8_t NEAR_RETURN = 0xC3;

SwapState g_state;
const runtime::ModuleReset registeredReset{runtime::Layer::SYSOP, startSwapEngine};

// --- DOS and drivers --------------------------------------------------------------

// A driver call through its interrupt (EMS, the XMS installation check).
pc::Regs call(uint8_t interrupt, pc::Regs r) {
    r.flags = 0;
    pc::intr(interrupt, r);
    return r;
}

uint16_t largestFreeBlock() {
    uint16_t seg = 0, largest = 0;
    return runtime::dosAllocate(0xFFFF, seg, &largest) != 0 ? largest : 0xFFFF;
}

// The swap file's name, kept in the resident copy of SwapControl.
pc::FarPtr swapFileName(uint16_t psp) {
    return pc::FarPtr{uint16_t(resident::CONTROL + SwapControl::FILE_NAME), psp};
}

bool seek(uint16_t handle, uint8_t origin, uint32_t position) {
    uint32_t at = 0;
    return runtime::dosSeek(handle, origin, int32_t(position), at) == 0;
}

void writeAsciz(uint16_t seg, uint16_t off, std::string_view s) {
    for (size_t i = 0; i < s.size(); ++i) pc::poke8(seg, uint16_t(off + i), uint8_t(s[i]));
    pc::poke8(seg, uint16_t(off + s.size()), 0);
}

ShortString readAsciz(uint16_t seg, uint16_t off, size_t limit) {
    ShortString s;
    for (size_t i = 0; i < limit; ++i) {
        uint8_t c = pc::peek8(seg, uint16_t(off + i));
        if (!c) break;
        s += char(c);
    }
    return s;
}

// The processor copying memory (REP MOVSB), between linear addresses.
void copyLinear(uint32_t to, uint32_t from, uint32_t bytes) {
    std::vector<uint8_t> buf(bytes);
    pc::readBlock(from, buf.data(), bytes);
    pc::writeBlock(to, buf.data(), bytes);
}

uint32_t linearOf(uint16_t seg) { return uint32_t(seg) << 4; }

// --- the memory chain -------------------------------------------------------------

bool validSignature(uint16_t mcb) {
    uint8_t s = pc::peek8(mcb, 0);
    return s == MCB_MORE || s == MCB_LAST;
}
uint16_t ownerOf(uint16_t mcb) { return pc::peek16(mcb, MCB_OWNER); }
uint16_t sizeOf(uint16_t mcb) { return pc::peek16(mcb, MCB_SIZE); }
bool isLast(uint16_t mcb) { return pc::peek8(mcb, 0) == MCB_LAST; }
uint16_t nextOf(uint16_t mcb) { return uint16_t(mcb + sizeOf(mcb) + 1); }

// The blocks of `psp` other than its own and the kept environment, in the
// order of the chain. False when the chain breaks off.
bool furtherBlocks(uint16_t first, uint16_t psp, uint16_t keptEnvironment, std::vector<uint16_t>& out) {
    out.clear();
    uint16_t mcb = first;
    for (int i = 0; i < MCB_WALK_LIMIT; ++i) {
        if (!validSignature(mcb)) return false;
        bool own = mcb == uint16_t(psp - 1) || (keptEnvironment && mcb == uint16_t(keptEnvironment - 1));
        if (ownerOf(mcb) == psp && !own) out.push_back(mcb);
        if (isLast(mcb)) return true;
        mcb = nextOf(mcb);
    }
    return false;
}

// Puts a free block exactly at `target` with `paragraphs`: find the free
// block holding it from `start` on, split in front, join the free blocks
// behind, split off the rest. The saved header read over it gives it its
// owner; until then it belongs to `owner`.
bool recreateBlock(uint16_t start, uint16_t target, uint16_t paragraphs, uint16_t owner) {
    uint16_t mcb = start;
    for (int i = 0; i < MCB_WALK_LIMIT; ++i) {
        if (!validSignature(mcb) || mcb > target) return false;
        if (uint32_t(target) <= uint32_t(mcb) + sizeOf(mcb)) break;
        if (isLast(mcb)) return false;
        mcb = nextOf(mcb);
    }
    if (ownerOf(mcb) != 0) return false;
    if (mcb != target) {
        uint16_t size = sizeOf(mcb);
        pc::poke8(target, 0, pc::peek8(mcb, 0));
        pc::poke16(target, MCB_OWNER, 0);
        pc::poke16(target, MCB_SIZE, uint16_t(size - (target - mcb)));
        pc::poke8(mcb, 0, MCB_MORE);
        pc::poke16(mcb, MCB_SIZE, uint16_t(target - mcb - 1));
    }
    while (sizeOf(target) < paragraphs) {
        if (isLast(target)) return false;
        uint16_t next = nextOf(target);
        if (!validSignature(next) || ownerOf(next) != 0) return false;
        pc::poke16(target, MCB_SIZE, uint16_t(sizeOf(target) + sizeOf(next) + 1));
        pc::poke8(target, 0, pc::peek8(next, 0));
    }
    if (sizeOf(target) > paragraphs) {
        uint16_t rest = uint16_t(target + paragraphs + 1);
        pc::poke8(rest, 0, pc::peek8(target, 0));
        pc::poke16(rest, MCB_OWNER, 0);
        pc::poke16(rest, MCB_SIZE, uint16_t(sizeOf(target) - paragraphs - 1));
        pc::poke8(target, 0, MCB_MORE);
        pc::poke16(target, MCB_SIZE, paragraphs);
    }
    pc::poke16(target, MCB_OWNER, owner);
    return true;
}

// --- the swap space ---------------------------------------------------------------

// A position in the swap space, in paragraphs, and the calls that move
// memory to and from it.
struct Stream {
    uint16_t psp = 0;  // whose resident part holds the XMS move structure
    uint8_t method = swap_method::NONE;
    uint16_t handle = 0;
    uint16_t frame = 0;
    pc::FarPtr xmsEntry;
    uint32_t pos = 0;
};

Stream streamOf(uint16_t psp, const SwapControl& c) {
    Stream s;
    s.psp = psp;
    s.method = c.method();
    s.handle = c.handle();
    s.frame = c.pageFrame();
    s.xmsEntry = pc::FarPtr{c.xmsEntryOff(), c.xmsEntrySeg()};
    return s;
}

bool emsTransfer(Stream& s, uint32_t linear, uint32_t paragraphs, bool out) {
    while (paragraphs) {
        uint32_t at = s.pos % EMS_PAGE_PARAGRAPHS;
        uint32_t n = std::min(paragraphs, EMS_PAGE_PARAGRAPHS - at);
        pc::Regs r;
        r.setAh(EMS_MAP);
        r.setAl(0);
        r.bx = uint16_t(s.pos / EMS_PAGE_PARAGRAPHS);
        r.dx = s.handle;
        if (call(EMS_INT, r).ah() != 0) return false;
        uint32_t window = linearOf(s.frame) + at * 16;
        copyLinear(out ? window : linear, out ? linear : window, n * 16);
        s.pos += n;
        linear += n * 16;
        paragraphs -= n;
    }
    return true;
}

uint32_t conventionalOffset(uint32_t linear) { return ((linear >> 4) << 16) | (linear & 0x0F); }

// The move structure: length, source handle and offset, destination
// handle and offset; handle 0 is conventional memory.
constexpr uint16_t MOVE_LENGTH = 0, MOVE_SOURCE_HANDLE = 4, MOVE_SOURCE_OFFSET = 6, MOVE_DEST_HANDLE = 10,
                   MOVE_DEST_OFFSET = 12;

bool xmsTransfer(Stream& s, uint32_t linear, uint32_t paragraphs, bool out) {
    constexpr uint16_t at = resident::XMS_MOVE;
    pc::poke32(s.psp, uint16_t(at + MOVE_LENGTH), paragraphs * 16);
    pc::poke16(s.psp, uint16_t(at + MOVE_SOURCE_HANDLE), out ? 0 : s.handle);
    pc::poke32(s.psp, uint16_t(at + MOVE_SOURCE_OFFSET), out ? conventionalOffset(linear) : s.pos * 16);
    pc::poke16(s.psp, uint16_t(at + MOVE_DEST_HANDLE), out ? s.handle : 0);
    pc::poke32(s.psp, uint16_t(at + MOVE_DEST_OFFSET), out ? s.pos * 16 : conventionalOffset(linear));
    pc::Regs r;
    r.setAh(XMS_MOVE_BLOCK);
    r.ds = s.psp;
    r.si = at;
    pc::farCall(s.xmsEntry, r);
    s.pos += paragraphs;
    return r.ax == 1;
}

bool fileTransfer(Stream& s, uint32_t linear, uint32_t paragraphs, bool out) {
    while (paragraphs) {
        uint32_t n = paragraphs >= FILE_LAST_CHUNK_LIMIT ? FILE_CHUNK_PARAGRAPHS : paragraphs;
        const pc::FarPtr at{uint16_t(linear & 0x0F), uint16_t(linear >> 4)};
        uint32_t moved = 0;
        int err = out ? runtime::dosWriteFar(s.handle, at, n * 16, moved)
                      : runtime::dosReadFar(s.handle, at, n * 16, moved);
        if (err || moved != n * 16) return false;
        s.pos += n;
        linear += n * 16;
        paragraphs -= n;
    }
    return true;
}

bool transfer(Stream& s, uint32_t linear, uint32_t paragraphs, bool out) {
    switch (s.method) {
        case swap_method::EMS: return emsTransfer(s, linear, paragraphs, out);
        case swap_method::XMS: return xmsTransfer(s, linear, paragraphs, out);
        case swap_method::FILE: return fileTransfer(s, linear, paragraphs, out);
        default: return false;
    }
}

void deleteSwapFile(uint16_t psp) { runtime::dosDelete(swapFileName(psp)); }

// Gives the swap space back; `fileOpen` when the swap file's handle is open.
void releaseSwapSpace(uint16_t psp, const SwapControl& c, bool fileOpen) {
    pc::Regs r;
    switch (c.method()) {
        case swap_method::EMS:
            r.setAh(EMS_RELEASE);
            r.dx = c.handle();
            call(EMS_INT, r);
            break;
        case swap_method::XMS:
            r.setAh(XMS_FREE);
            r.dx = c.handle();
            pc::farCall(pc::FarPtr{c.xmsEntryOff(), c.xmsEntrySeg()}, r);
            break;
        case swap_method::FILE:
            if (fileOpen) runtime::dosClose(c.handle());
            writeAsciz(psp, uint16_t(resident::CONTROL + SwapControl::FILE_NAME), c.fileName().view());
            deleteSwapFile(psp);
            break;
        default: break;
    }
}

// --- one run ----------------------------------------------------------------------

struct Run {
    uint16_t psp = 0;
    uint16_t programParagraphs = 0;
    SwapControl control;
    std::vector<uint16_t> blocks;  // further blocks, MCB segments in chain order
    uint32_t total = 0;
    std::array<uint8_t, resident::SAVED_AREA_BYTES> savedArea{};
    ChildEnvironment environment;
    uint16_t environmentInResident = 0;  // paragraphs the resident part grows by
    pc::FarPtr divideStub;
};

bool swapping(uint8_t method) {
    return method == swap_method::EMS || method == swap_method::XMS || method == swap_method::FILE;
}

void saveArea(Run& run) {
    pc::readBlock(linearOf(run.psp) + resident::SAVED_AREA, run.savedArea.data(), run.savedArea.size());
}
void restoreArea(const Run& run) {
    pc::writeBlock(linearOf(run.psp) + resident::SAVED_AREA, run.savedArea.data(), run.savedArea.size());
}

void putControl(const Run& run) {
    pc::writeBlock(linearOf(run.psp) + resident::CONTROL, run.control.bytes.data(), SwapControl::SIZE);
}
SwapControl residentControl(uint16_t psp) {
    SwapControl c;
    pc::readBlock(linearOf(psp) + resident::CONTROL, c.bytes.data(), SwapControl::SIZE);
    return c;
}
SwapBlockDescriptor residentDescriptor(uint16_t psp) {
    SwapBlockDescriptor d;
    pc::readBlock(linearOf(psp) + resident::DESCRIPTOR, d.bytes.data(), SwapBlockDescriptor::SIZE);
    return d;
}
void putDescriptor(uint16_t psp, uint16_t mcb, uint16_t paragraphs, uint16_t dataOffset, uint16_t saved,
                   uint16_t following) {
    SwapBlockDescriptor d;
    d.setWord(SwapBlockDescriptor::MCB_SEGMENT, mcb);
    d.setWord(SwapBlockDescriptor::PARAGRAPHS, paragraphs);
    d.setWord(SwapBlockDescriptor::DATA_OFFSET, dataOffset);
    d.setWord(SwapBlockDescriptor::SAVED_PARAGRAPHS, saved);
    d.setWord(SwapBlockDescriptor::BLOCKS_FOLLOWING, following);
    pc::writeBlock(linearOf(psp) + resident::DESCRIPTOR, d.bytes.data(), SwapBlockDescriptor::SIZE);
}

// --- the swap directory and preparing -----------------------------------------

bool usableDirectory(const ShortString& dir) {
    uint16_t psp = runtime::currentPsp();
    ShortString path = dir;
    // "C:\TMP\" names the directory as "C:\TMP"; roots keep their backslash.
    while (path.length() > 1 && (path[path.length() - 1] == '\\' || path[path.length() - 1] == '/') &&
           !(path.length() == 3 && path[1] == ':') && !(path.length() == 2 && path[0] == '.'))
        path.resize(path.length() - 1);
    if (path.length() >= SwapControl::FILE_NAME_BYTES) return false;
    writeAsciz(psp, uint16_t(resident::CONTROL + SwapControl::FILE_NAME), path.view());
    uint16_t attributes = 0;
    return runtime::dosGetAttributes(swapFileName(psp), attributes) == 0 &&
           (attributes & runtime::ATTR_DIRECTORY) && !(attributes & runtime::ATTR_READ_ONLY);
}

// The first of TMP, TEMP, ".\" and "\" that is a directory one may write
// in, as an absolute path ending in "\"; empty when none is.
ShortString swapDirectory() {
    uint16_t psp = runtime::currentPsp();
    const ShortString candidates[] = {ShortString(getShellVariable("TMP")),
                                      ShortString(getShellVariable("TEMP")), ".\\", "\\"};
    for (const ShortString& dir : candidates) {
        if (dir.empty() || !usableDirectory(dir)) continue;
        if (runtime::dosTrueName(swapFileName(psp), pc::FarPtr{resident::CHILD_TAIL, psp}) != 0) continue;
        ShortString full = readAsciz(psp, resident::CHILD_TAIL, 128);
        if (full.empty() || full[full.length() - 1] != '\\') full += '\\';
        if (full.length() + 12 < SwapControl::FILE_NAME_BYTES) return full;
    }
    return {};
}

uint16_t prepareEms(Run& run) {
    pc::FarPtr v = runtime::dosGetVector(EMS_INT);
    for (uint16_t i = 0; i < 8; ++i)
        if (pc::peek8(v.seg, uint16_t(EMS_NAME_OFF + i)) != uint8_t(EMS_DEVICE_NAME[i])) return 1;
    pc::Regs r;
    r.setAh(EMS_STATUS);
    if (call(EMS_INT, r).ah() != 0) return 1;
    r = pc::Regs{};
    r.setAh(EMS_VERSION);
    r = call(EMS_INT, r);
    if (r.ah() != 0 || r.al() < EMS_MIN_VERSION) return 1;
    r = pc::Regs{};
    r.setAh(EMS_PAGE_FRAME);
    r = call(EMS_INT, r);
    if (r.ah() != 0) return 1;
    run.control.setPageFrame(r.bx);
    r = pc::Regs{};
    r.setAh(EMS_ALLOCATE);
    r.bx = uint16_t((run.total + EMS_PAGE_PARAGRAPHS - 1) / EMS_PAGE_PARAGRAPHS);
    r = call(EMS_INT, r);
    if (r.ah() != 0) return 1;
    run.control.setHandle(r.dx);
    return 0;
}

uint16_t prepareXms(Run& run) {
    pc::Regs r;
    r.ax = XMS_INSTALLED_CHECK;
    if (call(runtime::MULTIPLEX_INT, r).al() != XMS_INSTALLED) return 1;
    r = pc::Regs{};
    r.ax = XMS_GET_ENTRY;
    r = call(runtime::MULTIPLEX_INT, r);
    pc::FarPtr entry{r.bx, r.es};
    if (entry.isNil()) return 1;
    run.control.setXmsEntry(entry.off, entry.seg);
    r = pc::Regs{};
    r.setAh(XMS_ALLOCATE);
    r.dx = uint16_t((run.total + XMS_KB_PARAGRAPHS - 1) / XMS_KB_PARAGRAPHS);
    pc::farCall(entry, r);
    if (r.ax != 1) return 1;
    run.control.setHandle(r.dx);
    return 0;
}

// DOS 2 has no unique names: GANTRY.SWP, its last character raised while
// such a file exists (past a Z the one before it; the dot is skipped).
bool pickSwapFileName(uint16_t psp, ShortString& name) {
    for (int attempt = 0; attempt < 64; ++attempt) {
        writeAsciz(psp, uint16_t(resident::CONTROL + SwapControl::FILE_NAME), name.view());
        uint16_t attributes = 0;
        if (runtime::dosGetAttributes(swapFileName(psp), attributes) != 0) return true;
        size_t at = name.length() - 1;
        while (at > 0 && (name[at] == 'Z' || name[at] == '.')) --at;
        if (name[at] == '\\') return false;
        ++name[at];
    }
    return false;
}

uint16_t createSwapFile(Run& run, uint16_t options, const ShortString& dir) {
    uint16_t psp = run.psp, nameOff = uint16_t(resident::CONTROL + SwapControl::FILE_NAME);
    uint16_t attributes = (options & swap_option::HIDDEN_SWAP_FILE) ? runtime::ATTR_HIDDEN : 0;
    uint16_t handle = 0;
    int err = 0;
    if (options & swap_option::UNIQUE_SWAP_FILE) {
        writeAsciz(psp, nameOff, dir.view());
        err = runtime::dosCreateTemp(swapFileName(psp), handle, attributes);
    } else {
        ShortString name = dir + SWAP_FILE_NAME;
        if (!pickSwapFileName(psp, name)) return 1;
        err = runtime::dosCreate(swapFileName(psp), handle, attributes);
    }
    if (err) return 1;
    run.control.setHandle(handle);
    run.control.setFileName(readAsciz(psp, nameOff, SwapControl::FILE_NAME_BYTES));
    return 0;
}

// The file is grown to its whole size at once, so a full disk shows now
// and not in the middle of swapping out.
bool preallocate(const Run& run) {
    uint16_t handle = run.control.handle();
    if (!seek(handle, runtime::SEEK_FROM_START, run.total * 16 - 1)) return false;
    uint32_t put = 0;
    if (runtime::dosWriteFar(handle, pc::FarPtr{resident::DESCRIPTOR, run.psp}, 1, put) != 0 || put != 1)
        return false;
    return seek(handle, runtime::SEEK_FROM_START, 0);
}

uint16_t prepareFile(Run& run, uint16_t options, const ShortString& dir) {
    if (createSwapFile(run, options, dir)) return 1;
    bool skip = (options & swap_option::NO_PREALLOCATION) ||
                ((options & swap_option::NETWORK_CHECK) && runtime::dosHandleIsRemote(run.control.handle()));
    if (!skip && !preallocate(run)) {
        runtime::dosClose(run.control.handle());
        deleteSwapFile(run.psp);  // its name is still where DOS wrote it
        return 1;
    }
    return 0;
}

uint16_t prepare(Run& run, uint16_t options, const ShortString& dir) {
    SwapControl& c = run.control;
    c.setFirstMcb(runtime::firstMcb());
    c.setProgramMcb(uint16_t(run.psp - 1));
    if (!furtherBlocks(c.firstMcb(), run.psp, c.keptEnvironment(), run.blocks))
        return launch_result::CHAIN_BROKEN;
    run.total = uint32_t(run.programParagraphs - RESIDENT_PARAGRAPHS);
    for (uint16_t mcb : run.blocks) run.total += uint32_t(sizeOf(mcb)) + 2;
    c.setFurtherBlocks(uint16_t(run.blocks.size()));
    const uint8_t order[2][3] = {{swap_method::EMS, swap_method::XMS, swap_method::FILE},
                                 {swap_method::XMS, swap_method::EMS, swap_method::FILE}};
    for (uint8_t m : order[(options & swap_option::XMS_BEFORE_EMS) ? 1 : 0]) {
        if (!(options & m)) continue;  // the option bits of the three methods are their codes
        uint16_t failed = m == swap_method::EMS   ? prepareEms(run)
                          : m == swap_method::XMS ? prepareXms(run)
                                                  : prepareFile(run, options, dir);
        if (failed) continue;
        c.setMethod(m);
        return 0;
    }
    c.setMethod(swap_method::NOTHING_PREPARED);
    return launch_result::NO_SWAP_SPACE;
}

// --- swapping out -------------------------------------------------------------------

uint16_t swapOut(Run& run) {
    Stream s = streamOf(run.psp, run.control);
    if (!transfer(s, linearOf(uint16_t(run.psp + RESIDENT_PARAGRAPHS)),
                  uint32_t(run.programParagraphs - RESIDENT_PARAGRAPHS), true))
        return launch_result::SWAP_WRITE_ERROR;
    std::vector<uint16_t> now;
    if (!furtherBlocks(run.control.firstMcb(), run.psp, run.control.keptEnvironment(), now))
        return launch_result::CHAIN_BROKEN;
    for (size_t i = 0; i < run.blocks.size(); ++i) {
        uint16_t mcb = run.blocks[i];
        if (std::find(now.begin(), now.end(), mcb) == now.end()) return launch_result::CHAIN_BROKEN;
        uint16_t size = sizeOf(mcb);
        putDescriptor(run.psp, mcb, size, 0, uint16_t(size + 1), uint16_t(run.blocks.size() - i - 1));
        if (!transfer(s, linearOf(run.psp) + resident::DESCRIPTOR, 1, true) ||
            !transfer(s, linearOf(mcb), uint32_t(size) + 1, true))
            return launch_result::SWAP_WRITE_ERROR;
    }
    return 0;
}

// --- the resident part ------------------------------------------------------------

void writeCode(uint16_t psp, uint8_t method) {
    pc::fillBlock(linearOf(psp) + resident::COMMON_CODE, CODE_FILL, resident::COMMON_CODE_BYTES);
    pc::fillBlock(linearOf(psp) + resident::METHOD_CODE, CODE_FILL, resident::METHOD_CODE_BYTES);
    // Without a swap the read-back is a bare return.
    if (!swapping(method))
        pc::poke8(psp, resident::METHOD_CODE, NEAR_RETURN);
    else
        pc::poke8(psp, uint16_t(resident::METHOD_CODE + resident::METHOD_CODE_BYTES - 1), NEAR_RETURN);
    pc::poke16(psp, resident::RECREATE_ROUTINE, uint16_t(resident::COMMON_CODE + 0x100));
}

void saveHandleTable(uint16_t psp) {
    pc::FarPtr table = pc::peekFar(psp, resident::HANDLE_TABLE_POINTER);
    uint16_t size = pc::peek16(psp, resident::HANDLE_TABLE_SIZE);
    for (uint16_t h = 0; h < CHILD_HANDLES; ++h)
        pc::poke8(psp, uint16_t(resident::SAVED_HANDLE_TABLE + h),
                  h < size ? pc::peek8(table.seg, uint16_t(table.off + h)) : HANDLE_CLOSED);
    pc::poke16(psp, resident::SAVED_TABLE_SIZE, size);
    pc::pokeFar(psp, resident::SAVED_TABLE_POINTER, table);
    pc::FarPtr own{resident::HANDLE_TABLE, psp};
    if (runtime::dosVersion() >= DOS_VERSION_MOVING_TABLES && table != own) {
        for (uint16_t h = 0; h < 5; ++h)
            pc::poke8(psp, uint16_t(resident::HANDLE_TABLE + h), pc::peek8(table.seg, uint16_t(table.off + h)));
        pc::pokeFar(psp, resident::HANDLE_TABLE_POINTER, own);
        table = own;
    }
    pc::poke16(psp, resident::HANDLE_TABLE_SIZE, CHILD_HANDLES);
    for (uint16_t h = FIRST_HIDDEN_HANDLE; h < CHILD_HANDLES; ++h)
        pc::poke8(table.seg, uint16_t(table.off + h), HANDLE_CLOSED);
}

void restoreHandleTable(uint16_t psp) {
    pc::FarPtr table = pc::peekFar(psp, resident::SAVED_TABLE_POINTER);
    uint16_t size = pc::peek16(psp, resident::SAVED_TABLE_SIZE);
    for (uint16_t h = 0; h < CHILD_HANDLES && h < size; ++h)
        pc::poke8(table.seg, uint16_t(table.off + h),
                  pc::peek8(psp, uint16_t(resident::SAVED_HANDLE_TABLE + h)));
    pc::poke16(psp, resident::HANDLE_TABLE_SIZE, size);
    pc::pokeFar(psp, resident::HANDLE_TABLE_POINTER, table);
}

enum class RedirectKind { INPUT, CREATE, APPEND };

// Opens a redirection file; its name goes through the child's tail slot,
// which is filled only afterwards. 0 or the DOS error.
uint16_t openRedirection(uint16_t psp, const ShortString& name, RedirectKind kind, uint16_t& handle) {
    if (name.length() > DOS_PATH_LIMIT) return runtime::DOS_ERROR_PATH_NOT_FOUND;
    writeAsciz(psp, resident::CHILD_TAIL, name.view());
    const pc::FarPtr slot{resident::CHILD_TAIL, psp};
    int err = 0;
    if (kind == RedirectKind::INPUT) {
        err = runtime::dosOpen(slot, runtime::OPEN_READ, handle);
    } else if (kind == RedirectKind::APPEND) {
        err = runtime::dosOpen(slot, runtime::OPEN_READ_WRITE, handle);
        if (err == runtime::DOS_ERROR_FILE_NOT_FOUND) err = runtime::dosCreate(slot, handle);
        if (!err && !seek(handle, runtime::SEEK_FROM_END, 0)) {
            runtime::dosClose(handle);
            err = runtime::DOS_ERROR_SEEK;
        }
    } else {
        err = runtime::dosCreate(slot, handle);
    }
    return uint16_t(err);
}

// Puts the saved duplicates back onto the standard handles.
void undoRedirections(uint16_t psp) {
    for (uint16_t h = 0; h < 3; ++h) {
        uint16_t at = uint16_t(resident::SAVED_STANDARD_DUPS + 2 * h);
        uint16_t saved = pc::peek16(psp, at);
        if (saved == resident::NOT_REDIRECTED) continue;
        runtime::dosForceDup(saved, h);
        runtime::dosClose(saved);
        pc::poke16(psp, at, resident::NOT_REDIRECTED);
    }
}

uint16_t redirect(uint16_t psp, const Redirections& rd) {
    struct One {
        const ShortString& name;
        RedirectKind kind;
    } ones[3] = {{rd.input, RedirectKind::INPUT},
                 {rd.output, rd.appendOutput ? RedirectKind::APPEND : RedirectKind::CREATE},
                 {rd.error, RedirectKind::CREATE}};
    for (uint16_t h = 0; h < 3; ++h)
        pc::poke16(psp, uint16_t(resident::SAVED_STANDARD_DUPS + 2 * h), resident::NOT_REDIRECTED);
    for (uint16_t h = 0; h < 3; ++h) {
        if (ones[h].name.empty()) continue;
        uint16_t file = 0;
        uint16_t e = openRedirection(psp, ones[h].name, ones[h].kind, file);
        uint16_t duplicate = 0;
        if (!e) {
            e = uint16_t(runtime::dosDup(h, duplicate));
            if (e) runtime::dosClose(file);
        }
        if (e) {
            undoRedirections(psp);
            return uint16_t(launch_result::REDIRECTION_FAILED | (e & 0xFF));
        }
        pc::poke16(psp, uint16_t(resident::SAVED_STANDARD_DUPS + 2 * h), duplicate);
        runtime::dosForceDup(file, h);
        runtime::dosClose(file);
    }
    return 0;
}

void hideSavedHandles(uint16_t psp) {
    for (uint16_t h = FIRST_HIDDEN_HANDLE; h <= LAST_SAVED_DUP_HANDLE; ++h) {
        pc::poke8(psp, uint16_t(resident::SAVED_HANDLES_5_TO_10 + h - FIRST_HIDDEN_HANDLE),
                  pc::peek8(psp, uint16_t(resident::HANDLE_TABLE + h)));
        pc::poke8(psp, uint16_t(resident::HANDLE_TABLE + h), HANDLE_CLOSED);
    }
}

void unhideSavedHandles(uint16_t psp) {
    for (uint16_t h = FIRST_HIDDEN_HANDLE; h <= LAST_SAVED_DUP_HANDLE; ++h)
        pc::poke8(psp, uint16_t(resident::HANDLE_TABLE + h),
                  pc::peek8(psp, uint16_t(resident::SAVED_HANDLES_5_TO_10 + h - FIRST_HIDDEN_HANDLE)));
}

// An unopened FCB for a command-line word, as 29h would parse it.
void writeFcb(uint16_t psp, uint16_t off, std::string_view word) {
    for (uint16_t i = 0; i < 16; ++i) pc::poke8(psp, uint16_t(off + i), i >= 1 && i <= 11 ? ' ' : 0);
    size_t i = 0;
    if (word.size() >= 2 && word[1] == ':' && std::isalpha(static_cast<unsigned char>(word[0]))) {
        pc::poke8(psp, off, uint8_t(std::toupper(static_cast<unsigned char>(word[0])) - 'A' + 1));
        i = 2;
    }
    auto field = [&](uint16_t at, size_t width) {
        for (size_t n = 0; i < word.size() && word[i] != '.'; ++i) {
            if (n >= width) continue;
            if (word[i] == '*') {
                while (n < width) pc::poke8(psp, uint16_t(off + at + n++), '?');
                continue;
            }
            pc::poke8(psp, uint16_t(off + at + n++),
                      uint8_t(std::toupper(static_cast<unsigned char>(word[i]))));
        }
    };
    field(1, 8);
    if (i < word.size() && word[i] == '.') {
        ++i;
        field(9, 3);
    }
}

std::string_view wordAt(std::string_view s, size_t n) {
    size_t i = 0;
    for (size_t w = 0;; ++w) {
        i = s.find_first_not_of(" \t,;=", i);
        if (i == std::string_view::npos) return {};
        size_t end = std::min(s.find_first_of(" \t,;=", i), s.size());
        if (w == n) return s.substr(i, end - i);
        i = end;
    }
}

uint16_t childEnvironmentSegment(Run& run) {
    if (!run.environment.segment) return 0;
    if (!swapping(run.control.method())) return run.environment.segment;
    copyLinear(linearOf(run.psp) + resident::CHILD_ENVIRONMENT, linearOf(run.environment.segment),
               uint32_t(run.environment.paragraphs) * 16);
    run.environmentInResident = run.environment.paragraphs;
    return uint16_t(run.psp + RESIDENT_PARAGRAPHS);
}

void fillExecBlock(Run& run, const ShortString& program, const ShortString& tail) {
    uint16_t psp = run.psp;
    writeAsciz(psp, resident::PROGRAM_PATH, program.view());
    pc::poke8(psp, resident::CHILD_TAIL, uint8_t(tail.length()));
    for (size_t i = 0; i < tail.length(); ++i) pc::poke8(psp, uint16_t(resident::CHILD_TAIL + 1 + i), tail[i]);
    pc::poke8(psp, uint16_t(resident::CHILD_TAIL + 1 + tail.length()), CR);
    writeFcb(psp, resident::CHILD_FCB1, wordAt(tail.view(), 0));
    writeFcb(psp, resident::CHILD_FCB2, wordAt(tail.view(), 1));
    pc::poke16(psp, resident::EXEC_BLOCK, childEnvironmentSegment(run));
    pc::pokeFar(psp, resident::EXEC_BLOCK + 2, pc::FarPtr{resident::CHILD_TAIL, psp});
    pc::pokeFar(psp, resident::EXEC_BLOCK + 6, pc::FarPtr{resident::CHILD_FCB1, psp});
    pc::pokeFar(psp, resident::EXEC_BLOCK + 10, pc::FarPtr{resident::CHILD_FCB2, psp});
    // The own tail is emptied: the child has one of its own.
    pc::poke8(psp, resident::OWN_TAIL, 0);
    pc::poke8(psp, resident::OWN_TAIL + 1, CR);
    pc::poke32(psp, resident::PROGRAM_STACK, 0);  // the host keeps the door's stack
    pc::poke16(psp, resident::STACK_AT_CALL, resident::STACK_TOP);
}

void buildResident(Run& run) {
    writeCode(run.psp, run.control.method());
    putControl(run);
    putDescriptor(run.psp, uint16_t(run.psp - 1), run.programParagraphs,
                  SwapBlockDescriptor::PROGRAM_DATA_OFFSET,
                  uint16_t(run.programParagraphs - RESIDENT_PARAGRAPHS), uint16_t(run.blocks.size()));
    saveHandleTable(run.psp);
}

// While the program is away, a divide error must neither land in it nor
// loop: a stub in the resident part passes it on to the vector found here.
void pointDivideErrorIntoResident(Run& run) {
    pc::InterruptGuard guard;
    pc::pokeFar(run.psp, resident::SAVED_DIVIDE_VECTOR, runtime::dosGetVector(runtime::DIVIDE_ERROR_INT));
    uint16_t psp = run.psp;
    run.divideStub = pc::FarPtr{resident::DIVIDE_ERROR_STUB, psp};
    pc::installStubAt(run.divideStub,
                      [psp](pc::Regs& r) { pc::farCall(pc::peekFar(psp, resident::SAVED_DIVIDE_VECTOR), r); });
    runtime::dosSetVector(runtime::DIVIDE_ERROR_INT, run.divideStub);
}

// Puts back what the launcher had: handle table, divide-error vector and
// the 1316 bytes of the prefix.
void restoreLauncherState(Run& run) {
    restoreHandleTable(run.psp);
    runtime::dosSetVector(runtime::DIVIDE_ERROR_INT, pc::peekFar(run.psp, resident::SAVED_DIVIDE_VECTOR));
    if (!run.divideStub.isNil()) pc::removeStub(run.divideStub);
    run.divideStub = pc::FarPtr{};
    restoreArea(run);
}

// --- the resident code ----------------------------------------------------------------

void freeProgramMemory(uint16_t psp, const SwapControl& c, uint16_t environmentParagraphs) {
    runtime::dosResize(psp, uint16_t(RESIDENT_PARAGRAPHS + environmentParagraphs));
    std::vector<uint16_t> blocks;
    furtherBlocks(c.firstMcb(), psp, c.keptEnvironment(), blocks);
    for (uint16_t mcb : blocks) {
        runtime::dosFree(uint16_t(mcb + 1));
        if (mcb == c.environmentMcb()) pc::poke16(psp, resident::ENVIRONMENT, 0);
    }
}

void execChild(uint16_t psp) {
    // The result is kept as EXEC left it: AX and the carry flag.
    int err = runtime::dosExec(pc::FarPtr{resident::PROGRAM_PATH, psp}, pc::FarPtr{resident::EXEC_BLOCK, psp});
    pc::poke16(psp, resident::EXEC_RESULT, uint16_t(err));
    pc::poke16(psp, resident::EXEC_FLAGS, err ? pc::Regs::CARRY : 0);
}

// Reads every block back and re-creates it at its place. False when
// something did not come back.
bool readBack(uint16_t psp, bool& fileOpen) {
    SwapControl c = residentControl(psp);
    SwapBlockDescriptor first = residentDescriptor(psp);
    if (c.method() == swap_method::FILE) {
        uint16_t handle = 0;
        if (runtime::dosOpen(swapFileName(psp), runtime::OPEN_READ, handle) != 0) return false;
        pc::poke16(psp, uint16_t(resident::CONTROL + SwapControl::HANDLE), handle);
        c.setHandle(handle);
        fileOpen = true;
    }
    Stream s = streamOf(psp, c);
    if (!transfer(s, linearOf(uint16_t(psp + RESIDENT_PARAGRAPHS)), first.savedParagraphs(), false))
        return false;
    uint16_t start = c.firstMcb();
    for (uint16_t i = 0; i < c.furtherBlocks(); ++i) {
        if (!transfer(s, linearOf(psp) + resident::DESCRIPTOR, 1, false)) return false;
        SwapBlockDescriptor d = residentDescriptor(psp);
        uint16_t mcb = d.mcbSegment();
        if (!recreateBlock(start, mcb, d.paragraphs(), psp)) return false;
        // The header comes back with the data and restores the owner; the
        // chain's own link (signature and size) is the one just made.
        uint8_t signature = pc::peek8(mcb, 0);
        if (!transfer(s, linearOf(mcb), d.savedParagraphs(), false)) return false;
        pc::poke8(mcb, 0, signature);
        pc::poke16(mcb, MCB_SIZE, d.paragraphs());
        if (mcb == c.environmentMcb()) pc::poke16(psp, resident::ENVIRONMENT, uint16_t(mcb + 1));
        start = mcb;
    }
    return true;
}

void releaseAfterReadBack(uint16_t psp, bool fileOpen) {
    SwapControl c = residentControl(psp);
    if (c.method() == swap_method::FILE) {
        if (fileOpen) runtime::dosClose(c.handle());
        deleteSwapFile(psp);
        return;
    }
    releaseSwapSpace(psp, c, false);
}

[[noreturn]] void endProgram(Run& run, int code) {
    restoreLauncherState(run);
    runtime::runtimeRetakeVectors();
    if (g_state.readBackFailed) g_state.readBackFailed();
    runtime::halt(code);
}

[[noreturn]] void cannotRestore(Run& run, bool fileOpen) {
    releaseAfterReadBack(run.psp, fileOpen);
    // The board must hear that the door did not come back, whichever
    // memory it was swapped to.
    uint8_t method = residentControl(run.psp).method();
    endProgram(run, method == swap_method::XMS ? session::EXIT_XMS_READ_BACK_FAILED : session::EXIT_NOT_RESTORED);
}

void residentRun(Run& run) {
    uint16_t psp = run.psp;
    SwapControl c = residentControl(psp);
    bool endWithChild = c.method() == swap_method::END_WITH_CHILD;
    if (swapping(c.method()) || endWithChild) freeProgramMemory(psp, c, run.environmentInResident);
    execChild(psp);
    unhideSavedHandles(psp);
    undoRedirections(psp);
    if (c.method() == swap_method::NONE) return;
    if (endWithChild) endProgram(run, uint8_t(runtime::dosReturnCode()));
    if (runtime::dosResize(psp, residentDescriptor(psp).paragraphs()) != 0) cannotRestore(run, false);
    bool fileOpen = false;
    if (!readBack(psp, fileOpen)) cannotRestore(run, fileOpen);
    releaseAfterReadBack(psp, fileOpen);
}

uint16_t childResult(uint16_t psp) {
    uint16_t ax = pc::peek16(psp, resident::EXEC_RESULT);
    if (pc::peek16(psp, resident::EXEC_FLAGS) & pc::Regs::CARRY)
        return uint16_t(launch_result::CHILD_NOT_STARTED | (ax & 0xFF));
    return runtime::dosReturnCode();
}

// Swap out, build the resident part and run the child, read back.
uint16_t swapOutAndRun(Run& run, const ShortString& program, const ShortString& tail, const Redirections& rd) {
    uint8_t method = run.control.method();
    if (swapping(method)) {
        uint16_t e = swapOut(run);
        bool fileOpen = method == swap_method::FILE;
        // The file is opened again for reading back.
        if (!e && fileOpen) {
            fileOpen = false;
            if (runtime::dosClose(run.control.handle()) != 0) e = launch_result::SWAP_WRITE_ERROR;
        }
        if (e) {
            releaseSwapSpace(run.psp, run.control, fileOpen);
            restoreArea(run);
            return e;
        }
    }
    buildResident(run);
    if (uint16_t e = redirect(run.psp, rd)) {
        restoreHandleTable(run.psp);
        if (swapping(method)) releaseSwapSpace(run.psp, run.control, false);
        restoreArea(run);
        return e;
    }
    hideSavedHandles(run.psp);
    fillExecBlock(run, program, tail);
    pointDivideErrorIntoResident(run);
    residentRun(run);
    uint16_t result = childResult(run.psp);
    restoreLauncherState(run);
    return result;
}

uint8_t decideMethod(uint16_t options, uint16_t needed) {
    if (needed < largestFreeBlock()) return swap_method::NONE;
    if (options == 0) return swap_method::END_WITH_CHILD;
    return swap_method::NOT_PREPARED;
}

}  // namespace

ShortString SwapControl::fileName() const {
    ShortString s;
    for (size_t i = 0; i < FILE_NAME_BYTES && bytes[FILE_NAME + i]; ++i) s += char(bytes[FILE_NAME + i]);
    return s;
}

void SwapControl::setFileName(const ShortString& name) {
    for (size_t i = 0; i < FILE_NAME_BYTES; ++i) bytes[FILE_NAME + i] = i < name.length() ? name[i] : 0;
    bytes[FILE_NAME + FILE_NAME_BYTES - 1] = 0;
}

SwapState& swapState() { return g_state; }
void startSwapEngine() { g_state = SwapState{}; }
void setReadBackFailureHook(ReadBackFailureHook hook) { g_state.readBackFailed = hook; }

uint16_t swapAndRun(const ShortString& program, const ShortString& tail, uint16_t options, uint16_t needed,
                    const ChildEnvironment& environment, const Redirections& redirections) {
    if (tail.length() > CHILD_TAIL_LIMIT) return launch_result::TAIL_TOO_LONG;
    if (program.length() >= PROGRAM_PATH_LIMIT) return launch_result::PATH_TOO_LONG;
    Run run;
    run.psp = runtime::currentPsp();
    run.programParagraphs = sizeOf(uint16_t(run.psp - 1));
    run.environment = environment;
    uint16_t envSeg = pc::peek16(run.psp, resident::ENVIRONMENT);
    run.control.setEnvironmentMcb(envSeg ? uint16_t(envSeg - 1) : 0);
    if ((options & swap_option::INHERIT_ENVIRONMENT) || !environment.segment)
        run.control.setKeptEnvironment(envSeg);
    saveArea(run);

    uint8_t method = decideMethod(options, needed);
    if (method == swap_method::NOT_PREPARED) {
        ShortString dir;
        if (options & swap_option::SWAP_TO_FILE) {
            dir = swapDirectory();
            if (dir.empty()) options = uint16_t(options & ~swap_option::SWAP_TO_FILE);
        }
        if ((runtime::dosVersion() >> 8) >= 3) options |= swap_option::UNIQUE_SWAP_FILE;
        if (uint16_t e = prepare(run, options, dir)) {
            restoreArea(run);
            g_state.lastMethod = run.control.method();
            return e;
        }
    } else {
        run.control.setFirstMcb(runtime::firstMcb());
        run.control.setProgramMcb(uint16_t(run.psp - 1));
        run.control.setMethod(method);
    }
    g_state.lastMethod = run.control.method();
    g_state.lastTotalParagraphs = run.total;
    g_state.lastBlocksSwapped = uint16_t(run.blocks.size());
    g_state.lastSwapFile = run.control.fileName();

    runtime::runtimeReleaseVectors();
    uint16_t result = swapOutAndRun(run, program, tail, redirections);
    runtime::runtimeRetakeVectors();
    return result;
}

}  // namespace sysop
