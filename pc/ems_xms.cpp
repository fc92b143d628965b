/*
 * Gives programs in the emulated PC expanded memory through an interrupt and extended memory
 * through a driver entry point. Boot rebuilds one shared record, g, and hooks up each manager that
 * was given enough memory; later calls arrive at int67 or xmsEntry, which pick a handler by AH.
 * EMS contents sit in a host pool of pages and are copied into and out of the page frame as
 * programs map them. XMS contents sit in one host array per handle and move only through xmsMove.
 * Results go back in the registers, with the status in AH for EMS and in AX and BL for XMS.
 */
#include "pc/ems_xms.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include "pc/bios.h"
#include "pc/cpu.h"
#include "pc/devices.h"
#include "pc/dos.h"

namespace pc {

namespace {

using Page = std::vector<uint8_t>;

// Names a page by handle and logical number, not by pool index, so the page is looked up afresh
// when the frame is written back.
struct Mapping {
    uint16_t handle = 0;
    uint16_t logical = 0;
};

// A pool page is marked used exactly while one handle's list contains it; allocation and release
// must change both together.
struct EmsState {
    bool installed = false;
    uint16_t totalPages = 0;
    std::vector<Page> pages;  // the pool, PAGE_BYTES each
    std::vector<bool> pageUsed;
    std::map<uint16_t, std::vector<uint16_t>> handles;  // handle -> pool pages, in logical order
    // An empty slot shows no page. While a slot is filled, the emulated memory is current and the
    // pool copy may be stale.
    std::array<std::optional<Mapping>, ems::PHYSICAL_PAGES> frame{};
};

struct XmsState {
    bool installed = false;
    uint32_t totalKb = 0;
    std::map<uint16_t, std::vector<uint8_t>> blocks;  // handle -> contents
    FarPtr entry;
};

struct MemoryManagers {
    EmsState ems;
    XmsState xms;
    MemoryManagerFaults faults;
};
MemoryManagers g;

// Counts a call against a fault budget; true when this call must fail.
bool faultNow(int& budget) {
    // A negative budget never fails. A budget of 2 lets two calls through, then stays at 0 and
    // fails every call after them.
    if (budget < 0) return false;
    if (budget == 0) return true;
    --budget;
    return false;
}

// --- EMS ------------------------------------------------------------------------

uint32_t frameLinear(uint8_t physical) {
    return (uint32_t(ems::PAGE_FRAME_SEG) << 4) + uint32_t(physical) * ems::PAGE_BYTES;
}

uint16_t freePages() { return uint16_t(std::count(g.ems.pageUsed.begin(), g.ems.pageUsed.end(), false)); }

// The frame holds the live bytes of a mapped page; they go back to the pool
// before the physical page shows another one.
void writeBackFrame(uint8_t physical) {
    // Does nothing for an empty slot, so emsMap can call it without checking first.
    std::optional<Mapping>& m = g.ems.frame[physical];
    if (!m) return;
    auto it = g.ems.handles.find(m->handle);
    if (it != g.ems.handles.end() && m->logical < it->second.size())
        readBlock(frameLinear(physical), g.ems.pages[it->second[m->logical]].data(), ems::PAGE_BYTES);
    m.reset();
}

void emsStatus(Regs& r) { r.setAh(ems::status::OK); }

void emsPageFrame(Regs& r) {
    r.bx = ems::PAGE_FRAME_SEG;
    r.setAh(ems::status::OK);
}

void emsPageCounts(Regs& r) {
    r.bx = freePages();
    r.dx = g.ems.totalPages;
    r.setAh(ems::status::OK);
}

// Takes the lowest unused number, so released handles are soon reused. Counting starts at 1, which
// leaves 0 to mean that none is left.
uint16_t unusedEmsHandle() {
    for (uint16_t h = 1; h <= ems::MAX_HANDLES; ++h)
        if (!g.ems.handles.count(h)) return h;
    return 0;
}

void emsAllocate(Regs& r) {
    uint16_t want = r.bx;
    if (want == 0) return r.setAh(ems::status::ZERO_PAGES);
    // Separates a request that can never succeed from one that might after a release: with 64
    // pages and 10 free, 65 fails here and 11 fails on the next line.
    if (want > g.ems.totalPages) return r.setAh(ems::status::MORE_THAN_TOTAL);
    if (want > freePages()) return r.setAh(ems::status::NOT_ENOUGH_FREE);
    uint16_t handle = unusedEmsHandle();
    if (!handle) return r.setAh(ems::status::NO_FREE_HANDLES);
    // This creates the handle's entry, so it comes after every check; a refused call leaves no
    // empty handle behind.
    std::vector<uint16_t>& owned = g.ems.handles[handle];
    // The pages need not be adjacent. If pool pages 0 and 2 are taken, a request for two gets 1
    // and 3 as logical pages 0 and 1. The free count checked above guarantees that the loop finds
    // enough.
    for (uint16_t p = 0; p < g.ems.totalPages && owned.size() < want; ++p) {
        if (g.ems.pageUsed[p]) continue;
        g.ems.pageUsed[p] = true;
        std::fill(g.ems.pages[p].begin(), g.ems.pages[p].end(), uint8_t(0));
        owned.push_back(p);
    }
    r.dx = handle;
    r.setAh(ems::status::OK);
}

void emsMap(Regs& r) {
    uint8_t physical = r.al();
    auto it = g.ems.handles.find(r.dx);
    if (it == g.ems.handles.end()) return r.setAh(ems::status::INVALID_HANDLE);
    if (physical >= ems::PHYSICAL_PAGES) return r.setAh(ems::status::PHYSICAL_PAGE_OUT_OF_RANGE);
    // The unmap value is tested first because it is a command, not a page number to be held
    // against the handle's size.
    if (r.bx != ems::UNMAP_PAGE && r.bx >= it->second.size())
        return r.setAh(ems::status::LOGICAL_PAGE_OUT_OF_RANGE);
    // Placed after validation so that bad calls use up no budget, and before the frame is touched
    // so that a failed call leaves the old mapping intact.
    if (faultNow(g.faults.emsMapsBeforeFailure)) return r.setAh(ems::status::INTERNAL_ERROR);
    // Has to precede the copy below, which overwrites the frame. Mapping the same page again into
    // its slot therefore keeps what the program wrote there.
    writeBackFrame(physical);
    if (r.bx != ems::UNMAP_PAGE) {
        writeBlock(frameLinear(physical), g.ems.pages[it->second[r.bx]].data(), ems::PAGE_BYTES);
        g.ems.frame[physical] = Mapping{r.dx, r.bx};
    }
    r.setAh(ems::status::OK);
}

// Mappings must be dropped along with the handle: its number can be given out again, and a
// leftover mapping would then write old frame bytes into the new owner's page.
void emsRelease(Regs& r) {
    auto it = g.ems.handles.find(r.dx);
    if (it == g.ems.handles.end()) return r.setAh(ems::status::INVALID_HANDLE);
    // Its pages leave the frame without being written back: they are gone.
    for (std::optional<Mapping>& m : g.ems.frame)
        if (m && m->handle == r.dx) m.reset();
    for (uint16_t p : it->second) g.ems.pageUsed[p] = false;
    g.ems.handles.erase(it);
    r.setAh(ems::status::OK);
}

void emsVersion(Regs& r) {
    r.setAl(ems::VERSION_BCD);
    r.setAh(ems::status::OK);
}

void emsHandleCount(Regs& r) {
    r.bx = uint16_t(g.ems.handles.size());
    r.setAh(ems::status::OK);
}

void emsHandlePages(Regs& r) {
    auto it = g.ems.handles.find(r.dx);
    if (it == g.ems.handles.end()) return r.setAh(ems::status::INVALID_HANDLE);
    r.bx = uint16_t(it->second.size());
    r.setAh(ems::status::OK);
}

void int67(Regs& r) {
    switch (r.ah()) {
        case ems::fn::STATUS: return emsStatus(r);
        case ems::fn::PAGE_FRAME: return emsPageFrame(r);
        case ems::fn::PAGE_COUNTS: return emsPageCounts(r);
        case ems::fn::ALLOCATE: return emsAllocate(r);
        case ems::fn::MAP: return emsMap(r);
        case ems::fn::RELEASE: return emsRelease(r);
        case ems::fn::VERSION: return emsVersion(r);
        case ems::fn::HANDLE_COUNT: return emsHandleCount(r);
        case ems::fn::HANDLE_PAGES: return emsHandlePages(r);
        default: return r.setAh(ems::status::UNDEFINED_FUNCTION);
    }
}

void writeEmsDeviceHeader() {
    constexpr uint16_t seg = ems::DRIVER_SEG;
    // FFFF:FFFF as the link to the next driver marks the end of the device chain.
    pokeFar(seg, ems::HEADER_OFF, FarPtr{0xFFFF, 0xFFFF});
    poke16(seg, uint16_t(ems::HEADER_OFF + 4), ems::DEVICE_ATTRIBUTES);
    poke16(seg, uint16_t(ems::HEADER_OFF + 6), ems::ENTRY_OFF);  // strategy and interrupt:
    poke16(seg, uint16_t(ems::HEADER_OFF + 8), ems::ENTRY_OFF);  // never called as a device
    for (uint16_t i = 0; i < 8; ++i) poke8(seg, uint16_t(ems::NAME_OFF + i), uint8_t(ems::DEVICE_NAME[i]));
}

// The state is cleared before the size check, so a boot with less than one page leaves EMS absent,
// with no vector or device set up here.
void bootEms(uint32_t kb) {
    g.ems = EmsState{};
    kb = std::min(kb, MAX_EMS_KB);
    if (kb < EMS_PAGE_KB) return;
    g.ems.installed = true;
    // A partial page is dropped: with 16 KB pages, 1000 KB gives 62 pages and 8 KB goes unused.
    g.ems.totalPages = uint16_t(kb / EMS_PAGE_KB);
    g.ems.pages.assign(g.ems.totalPages, Page(ems::PAGE_BYTES, 0));
    g.ems.pageUsed.assign(g.ems.totalPages, false);
    writeEmsDeviceHeader();
    // FarPtr takes the offset first. The entry shares its segment with the device header because
    // programs detect EMS by reading the device name in the segment that the interrupt vector
    // points to.
    FarPtr entry{ems::ENTRY_OFF, ems::DRIVER_SEG};
    installStubAt(entry, int67);
    setVector(ems::INT_EMS, entry);
    dosAddDevice(FarPtr{ems::HEADER_OFF, ems::DRIVER_SEG});
}

// --- XMS ------------------------------------------------------------------------

uint32_t usedKb() {
    uint32_t used = 0;
    // The division is exact, since xmsAllocate sizes blocks in whole kilobytes.
    for (const auto& [h, block] : g.xms.blocks) used += uint32_t(block.size() / 1024);
    return used;
}

// Overwrites AX and BL, so a handler that returns something else in either must set it after this
// call, as xmsHandleInfo does.
void xmsOk(Regs& r) {
    r.ax = 1;
    r.setBl(0);
}
void xmsFail(Regs& r, uint8_t error) {
    r.ax = 0;
    r.setBl(error);
}

void xmsVersion(Regs& r) {
    r.ax = xms::VERSION_BCD;
    r.bx = xms::DRIVER_REVISION;
    r.dx = 0;  // no HMA is offered: nothing here switches A20
}

// The pool is one host array per block, so the largest free block is all
// that is free.
void xmsQueryFree(Regs& r) {
    uint32_t free = g.xms.totalKb - usedKb();
    // The registers hold 16 bits, so 100000 KB free is reported as 65535.
    r.ax = uint16_t(std::min<uint32_t>(free, 0xFFFF));
    r.dx = r.ax;
    r.setBl(free ? 0 : xms::error::OUT_OF_MEMORY);
}

void xmsAllocate(Regs& r) {
    // The subtraction can't wrap, because this check keeps the blocks' sum within the total. A
    // request for 0 KB passes and yields an empty block that still occupies a handle.
    if (r.dx > g.xms.totalKb - usedKb()) return xmsFail(r, xms::error::OUT_OF_MEMORY);
    uint16_t handle = 0;
    for (uint16_t h = 1; h <= xms::MAX_HANDLES && !handle; ++h)
        if (!g.xms.blocks.count(h)) handle = h;
    if (!handle) return xmsFail(r, xms::error::NO_FREE_HANDLES);
    g.xms.blocks[handle].assign(size_t(r.dx) * 1024, 0);
    xmsOk(r);
    r.dx = handle;
}

void xmsFree(Regs& r) {
    if (!g.xms.blocks.erase(r.dx)) return xmsFail(r, xms::error::INVALID_HANDLE);
    xmsOk(r);
}

// One end of a move: where its bytes are, or an error code.
struct MoveEnd {
    uint8_t* bytes = nullptr;  // extended memory
    uint32_t linear = 0;       // conventional memory (handle 0)
    bool conventional = false;
};

// Checks one end of a move and fills in where its bytes are; returns 0 or the error code that fits
// the source or destination side.
uint8_t moveEnd(uint16_t handle, uint32_t offset, uint32_t length, bool source, MoveEnd& out) {
    uint8_t badHandle = source ? xms::error::BAD_SOURCE_HANDLE : xms::error::BAD_DEST_HANDLE;
    uint8_t badOffset = source ? xms::error::BAD_SOURCE_OFFSET : xms::error::BAD_DEST_OFFSET;
    if (handle == 0) {
        // For handle 0 the offset is a real-mode pointer with the segment in the high half:
        // 12340010h means 1234:0010, linear 12350h.
        FarPtr p{uint16_t(offset), uint16_t(offset >> 16)};
        out.conventional = true;
        out.linear = p.linear();
        if (uint64_t(out.linear) + length > MEMORY_SIZE) return badOffset;
        return 0;
    }
    auto it = g.xms.blocks.find(handle);
    if (it == g.xms.blocks.end()) return badHandle;
    // An offset equal to the block's size passes, but then only a length of 0 gets past the next
    // check. The sum there is taken in 64 bits so that large values can't wrap around to a small
    // one.
    if (offset > it->second.size()) return badOffset;
    if (uint64_t(offset) + length > it->second.size()) return xms::error::BAD_LENGTH;
    out.bytes = it->second.data() + offset;
    return 0;
}

// The request is a record at DS:SI. Both ends are checked before any byte is copied, so a refused
// move changes nothing.
void xmsMove(Regs& r) {
    uint16_t s = r.ds, o = r.si;
    uint32_t length = peek32(s, uint16_t(o + xms::move::LENGTH));
    if (length & 1) return xmsFail(r, xms::error::BAD_LENGTH);
    MoveEnd from, to;
    if (uint8_t e = moveEnd(peek16(s, uint16_t(o + xms::move::SOURCE_HANDLE)),
                            peek32(s, uint16_t(o + xms::move::SOURCE_OFFSET)), length, true, from))
        return xmsFail(r, e);
    if (uint8_t e = moveEnd(peek16(s, uint16_t(o + xms::move::DEST_HANDLE)),
                            peek32(s, uint16_t(o + xms::move::DEST_OFFSET)), length, false, to))
        return xmsFail(r, e);
    if (faultNow(g.faults.xmsMovesBeforeFailure)) return xmsFail(r, xms::error::UNRECOVERABLE);
    // Going through a buffer keeps overlapping moves within one block correct and lets either end
    // be conventional or extended. The checks above have already bounded its size.
    std::vector<uint8_t> buf(length);
    if (from.conventional)
        readBlock(from.linear, buf.data(), length);
    else
        std::memcpy(buf.data(), from.bytes, length);
    if (to.conventional)
        writeBlock(to.linear, buf.data(), length);
    else
        std::memcpy(to.bytes, buf.data(), length);
    xmsOk(r);
}

void xmsHandleInfo(Regs& r) {
    auto it = g.xms.blocks.find(r.dx);
    if (it == g.xms.blocks.end()) return xmsFail(r, xms::error::INVALID_HANDLE);
    uint16_t kb = uint16_t(it->second.size() / 1024);
    xmsOk(r);
    r.setBh(0);  // lock count: blocks are never locked
    // BL reports how many handles are still free, replacing the 0 that xmsOk put there.
    r.setBl(uint8_t(xms::MAX_HANDLES - g.xms.blocks.size()));
    r.dx = kb;
}

void xmsEntry(Regs& r) {
    switch (r.ah()) {
        case xms::fn::VERSION: return xmsVersion(r);
        case xms::fn::QUERY_FREE: return xmsQueryFree(r);
        case xms::fn::ALLOCATE: return xmsAllocate(r);
        case xms::fn::FREE: return xmsFree(r);
        case xms::fn::MOVE: return xmsMove(r);
        case xms::fn::HANDLE_INFO: return xmsHandleInfo(r);
        default: return xmsFail(r, xms::error::NOT_IMPLEMENTED);
    }
}

// Programs first ask whether a driver is present, then fetch its entry address in ES:BX. Other AL
// values leave the registers untouched.
void xmsMultiplex(Regs& r) {
    if (r.al() == xms::INSTALLED_CHECK) {
        r.setAl(xms::INSTALLED);
    } else if (r.al() == xms::ENTRY_POINT) {
        r.es = g.xms.entry.seg;
        r.bx = g.xms.entry.off;
    }
}

void bootXms(uint32_t kb) {
    g.xms = XmsState{};
    kb = std::min(kb, MAX_XMS_KB);
    // With no memory configured the multiplex handler is not added, so this driver doesn't answer
    // the installed check.
    if (kb == 0) return;
    g.xms.installed = true;
    g.xms.totalKb = kb;
    g.xms.entry = installStub(xmsEntry);
    addMultiplexHandler(xms::MULTIPLEX_ID, xmsMultiplex);
}

}  // namespace

// Returns the live budgets, so changes apply from the next call. Set them after booting, since
// bootExpandedMemory resets them.
MemoryManagerFaults& memoryManagerFaults() { return g.faults; }

// A snapshot; the free amounts are computed at the time of the call and don't follow later
// allocations.
ExpandedMemoryCounts expandedMemoryCounts() {
    ExpandedMemoryCounts c;
    c.emsTotalPages = g.ems.totalPages;
    c.emsFreePages = freePages();
    c.emsHandles = uint16_t(g.ems.handles.size());
    c.xmsTotalKb = g.xms.totalKb;
    c.xmsFreeKb = g.xms.totalKb - usedKb();
    c.xmsHandles = uint16_t(g.xms.blocks.size());
    return c;
}

void bootExpandedMemory(const Config& cfg) {
    g.faults = MemoryManagerFaults{};
    // The stubs of the last machine went with its CPU reset, so nothing of
    // it is removed here: the address may already serve someone else.
    bootEms(cfg.emsKb);
    bootXms(cfg.xmsKb);
}

}  // namespace pc
