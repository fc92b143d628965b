/*
 * Moves the door's memory, counted in paragraphs, to and from expanded memory, extended memory or
 * a swap file. streamOf starts a stream at position 0 from the control record, and transfer hands
 * each piece to the mover for its method, which moves the position on. Nothing marks where a piece
 * begins, so reading back must ask for the same sizes in the same order as writing out.
 */
#include "sysop/swap_space.h"

#include <algorithm>

#include "pc/memory.h"
#include "runtime/dos_file.h"
#include "sysop/swap_run.h"

namespace sysop::swap_engine {

namespace {

constexpr uint32_t FILE_CHUNK_PARAGRAPHS = 2048;  // 32 KB
constexpr uint32_t FILE_LAST_CHUNK_LIMIT = 2304;  // a rest below 36 KB goes in one

bool emsTransfer(Stream& s, uint32_t linear, uint32_t paragraphs, bool out) {
    while (paragraphs) {
        // A piece stops at the end of its EMS page. From position 1000, 100 paragraphs go as 24 at
        // the end of page 0, then 76 at the start of page 1.
        uint32_t at = s.pos % EMS_PAGE_PARAGRAPHS;
        uint32_t n = std::min(paragraphs, EMS_PAGE_PARAGRAPHS - at);
        pc::Regs r;
        r.setAh(EMS_MAP);
        // Each page is mapped at physical page 0, so the window starts at the frame itself.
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

// Packs a segment and an offset below 16 into one value, segment in the high word: 12345h becomes
// 12340005h.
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
    // The driver finds the move structure through DS:SI. It lies in the resident part, which stays
    // in memory while the door is away.
    r.ds = s.psp;
    r.si = at;
    pc::farCall(s.xmsEntry, r);
    s.pos += paragraphs;
    return r.ax == 1;
}

bool fileTransfer(Stream& s, uint32_t linear, uint32_t paragraphs, bool out) {
    while (paragraphs) {
        // The limit avoids a tiny last call: 4300 paragraphs go as 2048 and 2252, not 2048, 2048
        // and 204. The largest piece, 2303 paragraphs or 36848 bytes, still fits one segment from
        // an offset below 16.
        uint32_t n = paragraphs >= FILE_LAST_CHUNK_LIMIT ? FILE_CHUNK_PARAGRAPHS : paragraphs;
        const pc::FarPtr at{uint16_t(linear & 0x0F), uint16_t(linear >> 4)};
        uint32_t moved = 0;
        int err = out ? runtime::dosWriteFar(s.handle, at, n * 16, moved)
                      : runtime::dosReadFar(s.handle, at, n * 16, moved);
        // DOS reports a full disk or the end of the file as a short count without an error, so the
        // count is checked too.
        if (err || moved != n * 16) return false;
        s.pos += n;
        linear += n * 16;
        paragraphs -= n;
    }
    return true;
}

}  // namespace

Stream streamOf(uint16_t psp, const SwapControl& c) {
    Stream s;
    s.psp = psp;
    s.method = c.method();
    s.handle = c.handle();
    s.frame = c.pageFrame();
    s.xmsEntry = pc::FarPtr{c.xmsEntryOff(), c.xmsEntrySeg()};
    return s;
}

bool transfer(Stream& s, uint32_t linear, uint32_t paragraphs, bool out) {
    switch (s.method) {
        case swap_method::EMS: return emsTransfer(s, linear, paragraphs, out);
        case swap_method::XMS: return xmsTransfer(s, linear, paragraphs, out);
        case swap_method::FILE: return fileTransfer(s, linear, paragraphs, out);
        // Methods without swap space end here, even for a count of zero.
        default: return false;
    }
}

void deleteSwapFile(uint16_t psp) { runtime::dosDelete(swapFileName(psp)); }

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
            // deleteSwapFile takes the name from the resident part, so it is first written there
            // from `c`, whatever that place holds by now.
            writeAsciz(psp, uint16_t(resident::CONTROL + SwapControl::FILE_NAME), c.fileName().view());
            deleteSwapFile(psp);
            break;
        default: break;
    }
}

}  // namespace sysop::swap_engine
