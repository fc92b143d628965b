#include "runtime/dos_file.h"

#include <algorithm>
#include <cstring>

#include "pc/cpu.h"
#include "pc/dos_memory.h"
#include "runtime/dos_services.h"

namespace runtime {

namespace {

constexpr uint8_t FN_CREATE = 0x3C;
constexpr uint8_t FN_OPEN = 0x3D;
constexpr uint8_t FN_CLOSE = 0x3E;
constexpr uint8_t FN_READ = 0x3F;
constexpr uint8_t FN_WRITE = 0x40;
constexpr uint8_t FN_DELETE = 0x41;
constexpr uint8_t FN_SEEK = 0x42;
constexpr uint16_t FN_ATTRIBUTES_GET = 0x4300;
constexpr uint8_t FN_CREATE_NEW = 0x5B;

constexpr uint16_t PATH_OFFSET = TRANSFER_BYTES;
constexpr uint16_t PATH_ROOM = 128;
constexpr uint16_t TRANSFER_PARAGRAPHS = paragraphsFor(TRANSFER_BYTES + PATH_ROOM);

// The most one read or write by handle moves: CX is 16 bits, and a far
// buffer advanced by this much stays within its normalised segment.
constexpr uint16_t FAR_CHUNK_BYTES = 0xFFF0;

DosFileState g_dos;

// The memory control block in front of a block DOS gave at `seg` still
// looks like one.
bool hasMcbSignature(uint16_t seg) {
    uint8_t sig = pc::peek8(uint16_t(seg - 1), pc::mcb::SIGNATURE);
    return sig == pc::mcb::MORE || sig == pc::mcb::LAST;
}

uint16_t mcbOwner(uint16_t seg) { return pc::peek16(uint16_t(seg - 1), pc::mcb::OWNER); }

bool transferStillOurs() {
    if (g_dos.transferSeg == 0) return false;
    if (!g_dos.transferHasMcb) return true;
    uint16_t seg = g_dos.transferSeg;
    return hasMcbSignature(seg) && mcbOwner(seg) == g_dos.transferOwner &&
           g_dos.transferOwner != 0 &&
           pc::peek16(uint16_t(seg - 1), pc::mcb::SIZE) >= TRANSFER_PARAGRAPHS;
}

// Puts `path` as ASCIZ into the transfer area; DS:DX then points at it.
bool placePath(std::string_view path, pc::Regs& r) {
    pc::FarPtr area = transferArea();
    if (area.isNil()) return false;
    size_t n = std::min(path.size(), DOS_PATH_MAX);
    uint32_t at = farAdvance(area, PATH_OFFSET).linear();
    pc::writeBlock(at, path.data(), n);
    *pc::linearPtr(at + uint32_t(n)) = 0;
    r.ds = uint16_t(at >> 4);
    r.dx = uint16_t(at & 0x0F);
    return true;
}

int createWith(uint8_t function, std::string_view path, uint16_t& handle, uint16_t attributes) {
    pc::Regs r;
    if (!placePath(path, r)) return DOS_ERROR_NO_MEMORY;
    r.setAh(function);
    r.cx = attributes;
    int err = dosCall(r);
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

pc::FarPtr farAdvance(pc::FarPtr p, uint32_t bytes) {
    uint32_t lin = p.linear() + bytes;
    return pc::FarPtr{uint16_t(lin & 0x0F), uint16_t(lin >> 4)};
}

pc::FarPtr transferArea() {
    if (!transferStillOurs()) {
        g_dos.transferSeg = 0;
        uint16_t seg = 0;
        if (dosAllocate(TRANSFER_PARAGRAPHS, seg) != 0 || seg == 0) return {};
        g_dos.transferSeg = seg;
        g_dos.transferOwner = mcbOwner(seg);
        g_dos.transferHasMcb = hasMcbSignature(seg) && g_dos.transferOwner != 0;
    }
    return pc::FarPtr{0, g_dos.transferSeg};
}

int dosOpen(std::string_view path, uint8_t mode, uint16_t& handle) {
    pc::Regs r;
    if (!placePath(path, r)) return DOS_ERROR_NO_MEMORY;
    r.setAh(FN_OPEN);
    r.setAl(mode);
    int err = dosCall(r);
    if (err == 0) handle = r.ax;
    return err;
}

int dosCreate(std::string_view path, uint16_t& handle, uint16_t attributes) {
    return createWith(FN_CREATE, path, handle, attributes);
}

int dosCreateNew(std::string_view path, uint16_t& handle, uint16_t attributes) {
    return createWith(FN_CREATE_NEW, path, handle, attributes);
}

int dosClose(uint16_t handle) {
    pc::Regs r;
    r.setAh(FN_CLOSE);
    r.bx = handle;
    return dosCall(r);
}

int dosGetAttributes(std::string_view path, uint16_t& attributes) {
    pc::Regs r;
    if (!placePath(path, r)) return DOS_ERROR_NO_MEMORY;
    r.ax = FN_ATTRIBUTES_GET;
    int err = dosCall(r);
    if (err == 0) attributes = r.cx;
    return err;
}

int dosDelete(std::string_view path) {
    pc::Regs r;
    if (!placePath(path, r)) return DOS_ERROR_NO_MEMORY;
    r.setAh(FN_DELETE);
    return dosCall(r);
}

int dosReadFar(uint16_t handle, pc::FarPtr dst, uint32_t n, uint32_t& got) {
    return transferFar(FN_READ, handle, dst, n, got);
}

int dosRead(uint16_t handle, void* dst, size_t n, size_t& got) {
    got = 0;
    pc::FarPtr area = transferArea();
    if (area.isNil()) return DOS_ERROR_NO_MEMORY;
    auto* out = static_cast<uint8_t*>(dst);
    while (got < n) {
        uint16_t chunk = uint16_t(std::min<size_t>(n - got, TRANSFER_BYTES));
        uint16_t part = 0;
        int err = transferOnce(FN_READ, handle, area, chunk, part);
        if (err) return err;
        pc::readBlock(area.linear(), out + got, part);
        got += part;
        if (part < chunk) break;
    }
    return 0;
}

int dosWriteFar(uint16_t handle, pc::FarPtr src, uint32_t n, uint32_t& put) {
    return transferFar(FN_WRITE, handle, src, n, put);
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
        int err = transferOnce(FN_WRITE, handle, area, chunk, part);
        if (err) return err;
        put += part;
        if (part < chunk) break;
    }
    return 0;
}

int dosSeek(uint16_t handle, uint8_t origin, int32_t offset, uint32_t& position) {
    pc::Regs r;
    r.setAh(FN_SEEK);
    r.setAl(origin);
    r.bx = handle;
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
    return transferOnce(FN_WRITE, handle, area, 0, put);
}

}  // namespace runtime
