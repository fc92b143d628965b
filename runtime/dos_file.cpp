/*
 * Wraps the DOS file services in functions whose usual result is a DOS error code, 0 for success.
 * DOS can only reach emulated memory, so host data and path strings pass through one block of DOS
 * memory remembered in g_dos, file data at its start and a path behind it. That block is allocated
 * on first need and checked again at each request for it. Calls given a far pointer for their name
 * or buffer hand it to DOS directly and leave the block alone.
 */
#include "runtime/dos_file.h"

#include <algorithm>
#include <cstring>

#include "pc/cpu.h"
#include "pc/dos_memory.h"
#include "runtime/dos_services.h"
#include "runtime/module_reset.h"

namespace runtime {

namespace {

// The path lies behind the data bytes, so placing a name never overwrites file data in the same
// block.
constexpr uint16_t PATH_OFFSET = TRANSFER_BYTES;
constexpr uint16_t PATH_ROOM = 128;
constexpr uint16_t TRANSFER_PARAGRAPHS = paragraphsFor(TRANSFER_BYTES + PATH_ROOM);

// The most one read or write by handle moves: CX is 16 bits, and a far
// buffer advanced by this much stays within its normalised segment.
constexpr uint16_t FAR_CHUNK_BYTES = 0xFFF0;

DosFileState g_dos;
const ModuleReset registeredReset{Layer::RUNTIME, resetDosFileState};

// The memory control block in front of a block DOS gave at `seg` still
// looks like one.
bool hasMcbSignature(uint16_t seg) {
    // A control block fills the one paragraph before its memory, hence seg - 1.
    uint8_t sig = pc::peek8(uint16_t(seg - 1), pc::mcb::SIGNATURE);
    return sig == pc::mcb::MORE || sig == pc::mcb::LAST;
}

uint16_t mcbOwner(uint16_t seg) { return pc::peek16(uint16_t(seg - 1), pc::mcb::OWNER); }

// Decides whether the remembered block can be used again. One that had no recognisable control
// block when allocated cannot be checked and is kept; otherwise signature, owner and size must
// still fit, since the memory may have been freed or handed out anew.
bool transferStillOurs() {
    if (g_dos.transferSeg == 0) return false;
    if (!g_dos.transferHasMcb) return true;
    uint16_t seg = g_dos.transferSeg;
    return hasMcbSignature(seg) && mcbOwner(seg) == g_dos.transferOwner &&
           g_dos.transferOwner != 0 &&
           pc::peek16(uint16_t(seg - 1), pc::mcb::SIZE) >= TRANSFER_PARAGRAPHS;
}

// Puts `path` as ASCIZ into the transfer area and points at it; nil when
// DOS had no memory for the area.
pc::FarPtr placePath(std::string_view path) {
    pc::FarPtr area = transferArea();
    if (area.isNil()) return {};
    // A longer path is cut here without an error, so DOS then sees the shortened name.
    size_t n = std::min(path.size(), DOS_PATH_MAX);
    uint32_t at = farAdvance(area, PATH_OFFSET).linear();
    pc::writeBlock(at, path.data(), n);
    *pc::linearPtr(at + uint32_t(n)) = 0;
    // The name stays valid only until the next placePath, so callers pass it to DOS at once.
    return pc::FarPtr{uint16_t(at & 0x0F), uint16_t(at >> 4)};
}

// A call with DS:DX on a name: 3Ch, 3Dh, 41h, 43h, 5Ah and 5Bh.
pc::Regs nameCall(uint8_t function, uint8_t al, pc::FarPtr name) {
    pc::Regs r;
    r.setAh(function);
    r.setAl(al);
    r.ds = name.seg;
    r.dx = name.off;
    return r;
}

int createWith(uint8_t function, pc::FarPtr name, uint16_t& handle, uint16_t attributes) {
    pc::Regs r = nameCall(function, 0, name);
    r.cx = attributes;
    int err = dosCall(r);
    // On failure AX holds the error code, not a handle, so the caller's variable keeps its old
    // value.
    if (err == 0) handle = r.ax;
    return err;
}

// One read (3Fh) or write (40h) by handle at DS:DX; `moved` is what DOS
// reports, never more than asked.
int transferOnce(uint8_t function, uint16_t handle, pc::FarPtr buffer, uint16_t n,
                 uint16_t& moved) {
    pc::Regs r;
    r.setAh(function);
    r.bx = handle;
    r.cx = n;
    r.ds = buffer.seg;
    r.dx = buffer.off;
    int err = dosCall(r);
    moved = err ? 0 : std::min(r.ax, n);
    return err;
}

// Reads or writes n bytes at a far buffer in chunks DOS can take; a short
// chunk (end of file, disk full) ends the transfer.
int transferFar(uint8_t function, uint16_t handle, pc::FarPtr buffer, uint32_t n, uint32_t& moved) {
    // With n = 0 the loop never runs: DOS is not called and the result is success. After an error,
    // `moved` still counts the chunks finished before it.
    moved = 0;
    while (moved < n) {
        uint16_t chunk = uint16_t(std::min<uint32_t>(n - moved, FAR_CHUNK_BYTES));
        uint16_t part = 0;
        int err = transferOnce(function, handle, farAdvance(buffer, moved), chunk, part);
        if (err) return err;
        moved += part;
        if (part < chunk) break;
    }
    return 0;
}

}  // namespace

DosFileState& dosFileState() { return g_dos; }
void resetDosFileState() { g_dos = DosFileState{}; }

// Renormalises through the linear address, leaving an offset of 0 to 15: 1000h:FFF8h plus 10h is
// linear 20008h, which becomes 2000h:0008h.
pc::FarPtr farAdvance(pc::FarPtr p, uint32_t bytes) {
    uint32_t lin = p.linear() + bytes;
    return pc::FarPtr{uint16_t(lin & 0x0F), uint16_t(lin >> 4)};
}

pc::FarPtr transferArea() {
    if (!transferStillOurs()) {
        // Forgotten before allocating, so a failed allocation leaves no stale segment behind and
        // the next call tries again.
        g_dos.transferSeg = 0;
        uint16_t seg = 0;
        if (dosAllocate(TRANSFER_PARAGRAPHS, seg) != 0 || seg == 0) return {};
        g_dos.transferSeg = seg;
        g_dos.transferOwner = mcbOwner(seg);
        // Owner 0 marks a free block, so it cannot serve as proof of ownership later.
        g_dos.transferHasMcb = hasMcbSignature(seg) && g_dos.transferOwner != 0;
    }
    return pc::FarPtr{0, g_dos.transferSeg};
}

int dosOpen(pc::FarPtr name, uint8_t mode, uint16_t& handle) {
    pc::Regs r = nameCall(dos_fn::OPEN, mode, name);
    int err = dosCall(r);
    if (err == 0) handle = r.ax;
    return err;
}

// The string forms copy the path into the transfer area, then share the far pointer form.
int dosOpen(std::string_view path, uint8_t mode, uint16_t& handle) {
    pc::FarPtr name = placePath(path);
    return name.isNil() ? DOS_ERROR_NO_MEMORY : dosOpen(name, mode, handle);
}

int dosCreate(pc::FarPtr name, uint16_t& handle, uint16_t attributes) {
    return createWith(dos_fn::CREATE, name, handle, attributes);
}

int dosCreate(std::string_view path, uint16_t& handle, uint16_t attributes) {
    pc::FarPtr name = placePath(path);
    return name.isNil() ? DOS_ERROR_NO_MEMORY : dosCreate(name, handle, attributes);
}

// Unlike dosCreate, which empties an existing file, this DOS function fails when the name is
// already there.
int dosCreateNew(std::string_view path, uint16_t& handle, uint16_t attributes) {
    pc::FarPtr name = placePath(path);
    return name.isNil() ? DOS_ERROR_NO_MEMORY : createWith(dos_fn::CREATE_NEW, name, handle, attributes);
}

// DOS appends the name it makes up to the directory string, so the caller's buffer needs room
// behind it.
int dosCreateTemp(pc::FarPtr directory, uint16_t& handle, uint16_t attributes) {
    return createWith(dos_fn::CREATE_TEMP, directory, handle, attributes);
}

int dosClose(uint16_t handle) {
    pc::Regs r;
    r.setAh(dos_fn::CLOSE);
    r.bx = handle;
    return dosCall(r);
}

int dosGetAttributes(pc::FarPtr name, uint16_t& attributes) {
    pc::Regs r = nameCall(dos_fn::ATTRIBUTES, 0, name);
    int err = dosCall(r);
    if (err == 0) attributes = r.cx;
    return err;
}

int dosGetAttributes(std::string_view path, uint16_t& attributes) {
    pc::FarPtr name = placePath(path);
    return name.isNil() ? DOS_ERROR_NO_MEMORY : dosGetAttributes(name, attributes);
}

int dosDelete(pc::FarPtr name) {
    pc::Regs r = nameCall(dos_fn::DELETE, 0, name);
    return dosCall(r);
}

int dosDelete(std::string_view path) {
    pc::FarPtr name = placePath(path);
    return name.isNil() ? DOS_ERROR_NO_MEMORY : dosDelete(name);
}

int dosReadFar(uint16_t handle, pc::FarPtr dst, uint32_t n, uint32_t& got) {
    return transferFar(dos_fn::READ, handle, dst, n, got);
}

int dosRead(uint16_t handle, void* dst, size_t n, size_t& got) {
    got = 0;
    pc::FarPtr area = transferArea();
    if (area.isNil()) return DOS_ERROR_NO_MEMORY;
    auto* out = static_cast<uint8_t*>(dst);
    while (got < n) {
        uint16_t chunk = uint16_t(std::min<size_t>(n - got, TRANSFER_BYTES));
        uint16_t part = 0;
        int err = transferOnce(dos_fn::READ, handle, area, chunk, part);
        if (err) return err;
        // Only the bytes DOS delivered are copied out; the rest of `dst` stays untouched.
        pc::readBlock(area.linear(), out + got, part);
        got += part;
        // A short read means end of file, or a device with no more to give for now; `got` tells
        // the caller, the result is still 0.
        if (part < chunk) break;
    }
    return 0;
}

int dosWriteFar(uint16_t handle, pc::FarPtr src, uint32_t n, uint32_t& put) {
    return transferFar(dos_fn::WRITE, handle, src, n, put);
}

int dosWrite(uint16_t handle, const void* src, size_t n, size_t& put) {
    put = 0;
    pc::FarPtr area = transferArea();
    if (area.isNil()) return DOS_ERROR_NO_MEMORY;
    auto* in = static_cast<const uint8_t*>(src);
    while (put < n) {
        uint16_t chunk = uint16_t(std::min<size_t>(n - put, TRANSFER_BYTES));
        pc::writeBlock(area.linear(), in + put, chunk);
        uint16_t part = 0;
        int err = transferOnce(dos_fn::WRITE, handle, area, chunk, part);
        if (err) return err;
        put += part;
        // A full disk shows up as a short count without an error code, so callers must compare
        // `put` with n.
        if (part < chunk) break;
    }
    return 0;
}

int dosSeek(uint16_t handle, uint8_t origin, int32_t offset, uint32_t& position) {
    pc::Regs r;
    r.setAh(dos_fn::SEEK);
    r.setAl(origin);
    r.bx = handle;
    // The signed offset goes out as two's complement halves: -2 is FFFFFFFEh, giving CX = FFFFh
    // and DX = FFFEh.
    r.cx = uint16_t(uint32_t(offset) >> 16);
    r.dx = uint16_t(uint32_t(offset) & 0xFFFF);
    int err = dosCall(r);
    if (err == 0) position = (uint32_t(r.dx) << 16) | r.ax;
    return err;
}

int dosTruncate(uint16_t handle) {
    uint16_t put = 0;
    pc::FarPtr area = transferArea();
    if (area.isNil()) return DOS_ERROR_NO_MEMORY;
    // Writing zero bytes makes DOS set the file's size to the current position. It calls
    // transferOnce directly because dosWrite with n = 0 would never reach DOS.
    return transferOnce(dos_fn::WRITE, handle, area, 0, put);
}

int dosDup(uint16_t handle, uint16_t& duplicate) {
    pc::Regs r;
    r.setAh(dos_fn::DUP);
    r.bx = handle;
    int err = dosCall(r);
    if (err == 0) duplicate = r.ax;
    return err;
}

// DOS closes `to` first if it is open, then makes it refer to the same file as `from`.
int dosForceDup(uint16_t from, uint16_t to) {
    pc::Regs r;
    r.setAh(dos_fn::FORCE_DUP);
    r.bx = from;
    r.cx = to;
    return dosCall(r);
}

bool dosHandleIsRemote(uint16_t handle) {
    pc::Regs r;
    r.setAh(dos_fn::IOCTL);
    r.setAl(IOCTL_HANDLE_REMOTE);
    r.bx = handle;
    // A failed call counts as not remote.
    return dosCall(r) == 0 && (r.dx & REMOTE_HANDLE_BIT);
}

int dosFileTime(uint16_t handle, uint16_t& time, uint16_t& date) {
    pc::Regs r;
    r.setAh(dos_fn::FILE_TIME);
    r.setAl(0);
    r.bx = handle;
    int err = dosCall(r);
    if (err == 0) {
        time = r.cx;
        date = r.dx;
    }
    return err;
}

pc::FarPtr dosGetDta() {
    pc::Regs r;
    r.setAh(dos_fn::GET_DTA);
    // This function reports no error, so the interrupt is raised directly; the address comes back
    // in ES:BX.
    pc::intr(DOS_INT, r);
    return pc::FarPtr{r.bx, r.es};
}

void dosSetDta(pc::FarPtr dta) {
    pc::Regs r;
    r.setAh(dos_fn::SET_DTA);
    r.ds = dta.seg;
    r.dx = dta.off;
    pc::intr(DOS_INT, r);
}

// The match is written to the current DTA, so dosSetDta must come first if the caller wants it in
// its own buffer.
int dosFindFirst(pc::FarPtr mask, uint16_t attributes) {
    pc::Regs r = nameCall(dos_fn::FIND_FIRST, 0, mask);
    r.cx = attributes;
    return dosCall(r);
}

// Continues from the search state DOS left in the DTA, which must be the same one, unaltered, as
// for dosFindFirst.
int dosFindNext() {
    pc::Regs r;
    r.setAh(dos_fn::FIND_NEXT);
    return dosCall(r);
}

}  // namespace runtime
