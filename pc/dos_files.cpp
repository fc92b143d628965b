/*
 * Implements the file half of INT 21h on top of host files: open, create, read, write, seek,
 * rename, locks, handle duplication and IOCTL. A program's handle indexes the job file table in
 * DOS memory, which holds an index into the system file table dos().sft, whose entry owns the host
 * descriptors or names a device. Opens funnel through openPath and tryOpenPath, which fill an
 * OpenFile and hand it to installEntry; later calls find it again through handleEntry. Duplicated
 * handles share one entry by reference count, and the last drop closes it. The handlers take their
 * arguments from Regs and answer through dosOk, dosFail or dosResult. They are reachable once
 * installFileFunctions has put them in the function table.
 */
#include "pc/dos_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <vector>

#include "pc/dos_console.h"
#include "pc/dos_memory.h"
#include "pc/dos_paths.h"
#include "pc/dos_share.h"

namespace pc {

namespace {

using Kind = OpenFile::Kind;
using Device = OpenFile::Device;

// The largest offset a 32-bit DOS file pointer can express; writeAllowance and fnSeek both hold to
// it, though a host file may be larger.
constexpr uint32_t DOS_FILE_LIMIT = 0xFFFFFFFFu;  // FAT sizes are 32-bit

// --- job file table ------------------------------------------------------------

uint16_t jftSize() { return peek16(dos().psp, psp_field::JFT_SIZE); }
// Follows the pointer in the PSP rather than assuming the table sits inside it, because
// fnSetHandleCount can move the table to a block of its own. No range check happens here: callers
// compare the handle with jftSize() first.
FarPtr jftAt(uint16_t handle) {
    FarPtr p = peekFar(dos().psp, psp_field::JFT_POINTER);
    return FarPtr{uint16_t(p.off + handle), p.seg};
}
uint8_t jftGet(uint16_t handle) { return peek8(jftAt(handle).seg, jftAt(handle).off); }
void jftSet(uint16_t handle, uint8_t v) { poke8(jftAt(handle).seg, jftAt(handle).off, v); }

// Takes the lowest closed slot, an order programs rely on when they close a standard handle and
// expect the next open to land on it. The slot is not reserved: it stays free until the caller
// stores an index with jftSet.
uint16_t freeHandle(uint16_t& handle) {
    for (uint16_t h = 0; h < jftSize(); ++h)
        if (jftGet(h) == JFT_CLOSED) {
            handle = h;
            return 0;
        }
    return dos_error::TOO_MANY_OPEN_FILES;
}

// Like freeHandle this only finds a slot; the entry counts as taken once installEntry has moved a
// non-CLOSED OpenFile into it.
uint16_t freeEntry(uint8_t& index) {
    for (size_t i = 0; i < SFT_SIZE; ++i)
        if (dos().sft[i].kind == Kind::CLOSED) {
            index = uint8_t(i);
            return 0;
        }
    return dos_error::TOO_MANY_OPEN_FILES;
}

// Frees the host side of an entry whatever its reference count, so it also serves entries that
// never reached the table. Assigning a fresh OpenFile marks the slot closed and forgets the
// descriptors, so a second call finds nothing to close.
void releaseEntry(OpenFile& f) {
    if (f.kind == Kind::FILE) {
        share::release(f.lockFd);
        if (f.fd >= 0) ::close(f.fd);
    }
    f = OpenFile{};
}

// Gives up one handle's claim on an entry. Indexes outside the table and entries already closed
// are ignored, so a stale job file table byte does no harm here. With two handles on an entry, the
// first drop takes refs from 2 to 1 and the file stays open.
void dropRef(uint8_t index) {
    if (index >= SFT_SIZE) return;
    OpenFile& f = dos().sft[index];
    if (f.kind == Kind::CLOSED) return;
    if (f.refs > 0) --f.refs;
    if (f.refs == 0) releaseEntry(f);
}

// Installs a filled entry under a new handle. On failure the entry's host
// resources are released.
uint16_t installEntry(OpenFile&& f, uint16_t& handle) {
    uint8_t index = 0;
    // Both searches come before anything is stored, so a full table of either kind leaves the job
    // file table and the system table as they were.
    uint16_t e = freeHandle(handle);
    if (!e) e = freeEntry(index);
    if (e) {
        releaseEntry(f);
        return e;
    }
    f.refs = 1;
    dos().sft[index] = std::move(f);
    jftSet(handle, index);
    return 0;
}

// --- devices -------------------------------------------------------------------

std::string baseName(const std::string& path) {
    // The colon counts as a separator, so "C:NUL" yields "NUL". The name is cut at its first dot:
    // "C:\TMP\CON.TXT" becomes "CON" and therefore names the device, as under DOS.
    size_t slash = path.find_last_of("\\/:");
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    size_t dot = name.find('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

// Field offsets in a DOS device driver header: link to the next header, attribute word, and the
// eight-character name padded with blanks.
constexpr uint16_t DEV_NEXT = 0x00, DEV_ATTR = 0x04, DEV_NAME = 0x0A;
constexpr uint16_t DEV_ATTR_CHAR = 0x8000;

std::string deviceName(FarPtr h) {
    std::string n;
    for (uint16_t i = 0; i < 8; ++i) n += char(peek8(h.seg, uint16_t(h.off + DEV_NAME + i)));
    while (!n.empty() && n.back() == ' ') n.pop_back();
    return n;
}

// Walks the character devices from NUL (in the list of lists) for a name.
bool findDevice(const std::string& name, FarPtr& header) {
    if (name.empty() || name.size() > 8) return false;
    FarPtr h{uint16_t(LIST_OF_LISTS_OFF + 0x22), DOS_DATA_SEG};
    // Offset FFFFh ends the chain. The guard stops the walk after 64 headers, so a chain that a
    // program has damaged into a loop cannot hang the machine.
    for (int guard = 0; guard < 64 && h.off != 0xFFFF; ++guard) {
        // The attribute test must come along with the name test: a block device keeps a unit
        // count, not a name, in the same field.
        if ((peek16(h.seg, uint16_t(h.off + DEV_ATTR)) & DEV_ATTR_CHAR) &&
            asciiEqualNoCase(deviceName(h), name)) {
            header = h;
            return true;
        }
        h = peekFar(h.seg, uint16_t(h.off + DEV_NEXT));
    }
    return false;
}

// Builds an entry without host descriptors. The name picks the device, so a driver a program has
// loaded under the name CON still gets the built-in console handling; an unknown name becomes
// OTHER, with its information word derived from the driver's own attributes.
OpenFile deviceEntry(FarPtr header, uint8_t access) {
    OpenFile f;
    f.kind = Kind::DEVICE;
    f.access = access;
    std::string n = deviceName(header);
    if (asciiEqualNoCase(n, "CON")) f.device = Device::CON, f.deviceInfo = device_info::CON;
    else if (asciiEqualNoCase(n, "NUL")) f.device = Device::NUL, f.deviceInfo = device_info::NUL;
    else if (asciiEqualNoCase(n, "AUX")) f.device = Device::AUX, f.deviceInfo = device_info::AUX;
    else if (asciiEqualNoCase(n, "PRN")) f.device = Device::PRN, f.deviceInfo = device_info::PRN;
    else {
        uint16_t attr = peek16(header.seg, uint16_t(header.off + DEV_ATTR));
        f.device = Device::OTHER;
        f.deviceInfo = uint16_t(device_info::IS_DEVICE | device_info::NOT_WRITTEN |
                                (attr & 0x401F));
    }
    f.dos = n;
    return f;
}

// --- host files ------------------------------------------------------------------

enum class IfExists { FAIL, OPEN, REPLACE };
// What to do when the name is not there; together with IfExists it expresses open, create,
// create-new and the 6Ch combinations in one request.
enum class IfMissing { FAIL, CREATE };

// The defaults describe a plain read-only open of an existing file, so each handler sets just the
// fields in which it differs.
struct OpenRequest {
    uint8_t access = 0;
    uint8_t sharing = 0;
    bool inherit = true;
    IfExists ifExists = IfExists::OPEN;
    IfMissing ifMissing = IfMissing::FAIL;
    uint16_t attributes = 0;  // for a created file
};

// Maps the errno of a failed host call to a DOS error code. Anything not listed, such as EACCES or
// EROFS, becomes access denied. Callers must pass errno before another host call can change it.
uint16_t openErrno(int err) {
    switch (err) {
        case ENOENT: return dos_error::FILE_NOT_FOUND;
        case ENOTDIR: case ELOOP: case ENAMETOOLONG: return dos_error::PATH_NOT_FOUND;
        case EMFILE: case ENFILE: return dos_error::TOO_MANY_OPEN_FILES;
        case EEXIST: return dos_error::FILE_EXISTS;
        default: return dos_error::ACCESS_DENIED;
    }
}

// Expects an access code already checked by decodeMode or set by the handler: 0 reads, 1 writes, 2
// does both.
int accessFlags(uint8_t access) {
    return access == 0 ? O_RDONLY : access == 1 ? O_WRONLY : O_RDWR;
}

bool writes(uint8_t access) { return access != 0; }

// Opens (or creates) the host file; `created` tells which happened. Refuses
// anything but a regular file (a FIFO would block the machine).
uint16_t openHost(const ResolvedPath& p, const OpenRequest& q, int& fd, bool& created) {
    created = false;
    // O_NONBLOCK keeps the open itself from waiting on a FIFO that has no partner; it is taken off
    // again once the file has proved to be a regular one. O_CLOEXEC keeps the descriptor from
    // leaking into host programs that get executed.
    int flags = accessFlags(q.access) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    if (!p.exists) {
        mode_t mode = (q.attributes & dos_attr::READ_ONLY) ? 0444 : 0666;
        // O_EXCL makes `created` exact: success means this call made the file. The mode applies to
        // later opens, so a file created read-only can still be written through this descriptor.
        fd = ::open(p.host.c_str(), flags | O_CREAT | O_EXCL, mode);
        if (fd >= 0) {
            // If another process created the file after the path was resolved, EEXIST falls
            // through to the plain open below, except when the request demands a new file.
            created = true;
        } else if (errno != EEXIST || q.ifExists == IfExists::FAIL) {
            return openErrno(errno);
        }
    }
    if (fd < 0) fd = ::open(p.host.c_str(), flags);  // exists (or appeared meanwhile)
    if (fd < 0) return openErrno(errno);
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        // Set back to -1 because the descriptor is already closed; a later release must not close
        // that number again.
        fd = -1;
        return dos_error::ACCESS_DENIED;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return 0;
}

uint16_t truncateFile(int fd, const std::string& host, uint8_t access) {
    // ftruncate needs a descriptor open for writing, so a replace with read-only access has to go
    // through the path instead.
    int rc = writes(access) ? ::ftruncate(fd, 0) : ::truncate(host.c_str(), 0);
    return rc == 0 ? 0 : dos_error::ACCESS_DENIED;
}

uint16_t openCommandCom(const OpenRequest& q, OpenFile& f) {
    if (writes(q.access) || q.ifExists != IfExists::OPEN) return dos_error::ACCESS_DENIED;
    // Opening through /proc/self/fd gives a new open file description, so each DOS open of
    // COMMAND.COM has its own file position instead of sharing that of commandComFd.
    std::string self = "/proc/self/fd/" + std::to_string(dos().commandComFd);
    f.fd = dos().commandComFd >= 0 ? ::open(self.c_str(), O_RDONLY | O_CLOEXEC) : -1;
    if (f.fd < 0) return dos_error::ACCESS_DENIED;
    f.kind = Kind::FILE;
    f.dos = COMMAND_COM_PATH;
    f.drive = COMMAND_DRIVE;
    return 0;
}

// Settles the outcome from the resolved path alone, before the host file is touched. The directory
// test comes first, so a create-new on an existing directory reports access denied and not file
// exists.
uint16_t checkExistence(const ResolvedPath& p, const OpenRequest& q) {
    if (p.exists && p.isDir) return dos_error::ACCESS_DENIED;
    if (p.exists && q.ifExists == IfExists::FAIL) return dos_error::FILE_EXISTS;
    if (!p.exists && q.ifMissing == IfMissing::FAIL) return dos_error::FILE_NOT_FOUND;
    if (!p.exists && p.parts.empty()) return dos_error::PATH_NOT_FOUND;
    return 0;
}

// True when the open could alter the disk: write access, a file to be created, or one to be
// emptied. The last matters for 6Ch, which can replace a file with read access.
bool changesFile(const ResolvedPath& p, const OpenRequest& q) {
    return writes(q.access) || !p.exists || q.ifExists == IfExists::REPLACE;
}

// The whole of an open: devices by name, the virtual drive, then the host
// file with its share records; `action` 1 opened, 2 created, 3 replaced.
uint16_t tryOpenPath(const std::string& path, const OpenRequest& q, uint16_t& handle,
                     uint16_t* action) {
    DosFaults& faults = dos().faults;
    // Injected failures count down per attempt: with failOpens at 2, the next two opens fail with
    // failOpenCode and the third goes ahead.
    if (faults.failOpens > 0) {
        --faults.failOpens;
        return faults.failOpenCode;
    }
    FarPtr header;
    // Devices are looked for before the path is resolved, so "C:\NOSUCH\NUL" opens NUL even though
    // the directory does not exist.
    if (findDevice(baseName(path), header)) return installEntry(deviceEntry(header, q.access), handle);
    ResolvedPath p;
    if (uint16_t e = resolveDosPath(path, p)) return e;
    if (uint16_t e = checkExistence(p, q)) return e;
    if (!p.exists && faults.failCreates > 0) {
        --faults.failCreates;
        return faults.failCreateCode;
    }
    OpenFile f;
    f.access = q.access;
    f.sharing = q.sharing;
    f.inherit = q.inherit;
    if (p.isVirtual) {
        if (!p.commandCom) return dos_error::ACCESS_DENIED;
        if (uint16_t e = openCommandCom(q, f)) return e;
        if (action) *action = 1;
        return installEntry(std::move(f), handle);
    }
    if (changesFile(p, q) && hostWriteProtected(p.host)) return dos_error::ACCESS_DENIED;
    bool created = false;
    if (uint16_t e = openHost(p, q, f.fd, created)) return e;
    f.kind = Kind::FILE;
    f.host = p.host;
    f.dos = p.dos;
    f.drive = p.drive;
    // The share check must precede the truncation below: an open refused for sharing must leave
    // the other user's data intact. From here on, each failure has to release the entry, since it
    // already owns a host descriptor.
    if (uint16_t e = share::acquire(f.fd, f.host, q.access, q.sharing, f.lockFd)) {
        releaseEntry(f);
        return e;
    }
    bool replace = !created && q.ifExists == IfExists::REPLACE;
    if (replace) {
        if (uint16_t e = truncateFile(f.fd, f.host, q.access)) {
            releaseEntry(f);
            return e;
        }
    }
    if (action) *action = created ? 2 : replace ? 3 : 1;
    return installEntry(std::move(f), handle);
}

// Where a failed open looked: the directory the name leads to, or the
// current directory when the path itself does not resolve.
std::string searchedDirectory(const std::string& path) {
    ResolvedPath p;
    if (resolveDosPath(path, p) == 0 && !p.isVirtual) return parentHostDir(p);
    return dosHostCurrentDirectory();
}

// Wraps tryOpenPath to remember the latest failure, with its path, searched directory and error; a
// successful open clears the record. Errors found before this call, such as a bad access mode,
// leave it untouched.
uint16_t openPath(const std::string& path, const OpenRequest& q, uint16_t& handle,
                  uint16_t* action = nullptr) {
    uint16_t e = tryOpenPath(path, q, handle, action);
    if (e) dos().lastFailedOpen = FailedOpen{path, searchedDirectory(path), e};
    else dos().lastFailedOpen.reset();
    return e;
}

// On false the registers already carry the error, so the handler just returns.
bool pathArg(Regs& r, uint16_t seg, uint16_t off, std::string& path) {
    if (readAsciz(seg, off, path)) return true;
    dosFail(r, dos_error::PATH_NOT_FOUND);
    return false;
}

// Splits the mode byte: bits 0-2 access, bits 4-6 sharing, bit 7 set for a handle children do not
// inherit. Mode A1h, for example, gives access 1, sharing 2 and no inheritance. Fields are filled
// in even when the result is an error, so callers must test the result before using them.
uint16_t decodeMode(uint8_t mode, OpenRequest& q) {
    q.access = mode & 0x07;
    q.sharing = uint8_t((mode >> 4) & 0x07);
    q.inherit = !(mode & 0x80);
    if (q.access > 2 || q.sharing > share::MODE_DENY_NONE) return dos_error::INVALID_ACCESS_CODE;
    return 0;
}

// Volume labels and directories cannot be made through the file create calls.
uint16_t badCreateAttributes(uint16_t attr) {
    return (attr & (dos_attr::VOLUME | dos_attr::DIRECTORY)) ? dos_error::ACCESS_DENIED : 0;
}

void finishOpen(Regs& r, uint16_t e, uint16_t handle) {
    if (e) return dosFail(r, e);
    r.ax = handle;
    dosOk(r);
}

// 3Ch and 5Bh: compatibility mode, read-write.
void createWith(Regs& r, IfExists ifExists) {
    std::string path;
    if (!pathArg(r, r.ds, r.dx, path)) return;
    OpenRequest q;
    q.access = 2;
    q.ifExists = ifExists;
    q.ifMissing = IfMissing::CREATE;
    q.attributes = r.cx;
    uint16_t handle = 0;
    uint16_t e = badCreateAttributes(r.cx);
    if (!e) e = openPath(path, q, handle);
    finishOpen(r, e, handle);
}

void fnCreate(Regs& r) { createWith(r, IfExists::REPLACE); }
void fnCreateNew(Regs& r) { createWith(r, IfExists::FAIL); }

void fnOpen(Regs& r) {
    std::string path;
    if (!pathArg(r, r.ds, r.dx, path)) return;
    OpenRequest q;
    uint16_t handle = 0;
    uint16_t e = decodeMode(r.al(), q);
    if (!e) e = openPath(path, q, handle);
    finishOpen(r, e, handle);
}

// 6Ch: DL low nibble what to do when the file exists (0 fail, 1 open,
// 2 replace), high nibble when it does not (0 fail, 1 create).
void fnExtendedOpen(Regs& r) {
    std::string path;
    if (r.al() != 0) return dosFail(r, dos_error::INVALID_FUNCTION);
    if (!pathArg(r, r.ds, r.si, path)) return;
    OpenRequest q;
    uint16_t e = decodeMode(r.bl(), q);
    // DL = 12h means replace an existing file and create a missing one; DL = 01h opens an existing
    // file and fails on a missing one. DL = 0 would fail either way and is rejected as invalid
    // data.
    uint8_t onExists = r.dl() & 0x0F, onMissing = uint8_t(r.dl() >> 4);
    if (!e && (onExists > 2 || onMissing > 1 || r.dl() == 0)) e = dos_error::INVALID_DATA;
    q.ifExists = onExists == 0 ? IfExists::FAIL : onExists == 1 ? IfExists::OPEN : IfExists::REPLACE;
    q.ifMissing = onMissing ? IfMissing::CREATE : IfMissing::FAIL;
    q.attributes = r.cx;
    if (!e) e = badCreateAttributes(r.cx);
    uint16_t handle = 0, action = 0;
    if (!e) e = openPath(path, q, handle, &action);
    if (e) return dosFail(r, e);
    r.ax = handle;
    r.cx = action;
    dosOk(r);
}

// 5Ah: DS:DX names a directory (with or without its final "\"); DOS adds a
// fresh name and writes the whole path back.
void fnCreateTemp(Regs& r) {
    std::string dir;
    if (!pathArg(r, r.ds, r.dx, dir)) return;
    if (!dir.empty() && dir.back() != '\\' && dir.back() != '/' && dir.back() != ':') dir += '\\';
    // The counter lives in the DOS state, so it moves on across calls: two calls within the same
    // second still start from different names.
    uint32_t& counter = dos().tempNameCounter;
    uint32_t seed = uint32_t(::getpid()) * 2654435761u ^ uint32_t(::time(nullptr));
    OpenRequest q;
    q.access = 2;
    q.ifExists = IfExists::FAIL;
    q.ifMissing = IfMissing::CREATE;
    q.attributes = r.cx;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[9];
        // Multiplying by an odd constant modulo 2^32 gives different results for different counter
        // values, so retries do not repeat a name. Eight hex digits and the terminator fill the
        // nine bytes exactly.
        std::snprintf(name, sizeof name, "%08X", (seed + ++counter * 0x9E3779B9u) & 0xFFFFFFFFu);
        std::string path = dir + name;
        if (path.size() > DOS_PATH_LIMIT) return dosFail(r, dos_error::PATH_NOT_FOUND);
        uint16_t handle = 0;
        uint16_t e = openPath(path, q, handle);
        // Only a name that is already taken is worth another try; other errors would come back for
        // the next name too.
        if (e == dos_error::FILE_EXISTS) continue;
        if (e) return dosFail(r, e);
        // The path goes back into the caller's buffer, which must have room for up to nine more
        // characters: "C:\TMP" grows by a backslash and eight digits.
        writeAsciz(r.ds, r.dx, path);
        r.ax = handle;
        return dosOk(r);
    }
    dosFail(r, dos_error::ACCESS_DENIED);
}

void fnClose(Regs& r) {
    uint16_t e = 0;
    if (!handleEntry(r.bx, e)) return dosFail(r, e);
    // The index is read before the slot is cleared, since it is the only link from this handle to
    // its entry. Other handles on the same entry keep working.
    uint8_t index = jftGet(r.bx);
    jftSet(r.bx, JFT_CLOSED);
    dropRef(index);
    dosOk(r);
}

// --- read, write, seek ------------------------------------------------------

uint16_t readFile(OpenFile& f, uint8_t* dst, uint16_t n, uint16_t& got) {
    got = 0;
    while (got < n) {
        ssize_t k = ::read(f.fd, dst + got, n - got);
        if (k < 0 && errno == EINTR) continue;
        if (k < 0) return got ? 0 : dos_error::ACCESS_DENIED;
        if (k == 0) break;
        got = uint16_t(got + k);
    }
    return 0;
}

// What the disk-full fault still lets through, and DOS's 4 GiB file limit.
uint16_t writeAllowance(OpenFile& f, uint16_t n) {
    uint64_t allowed = n;
    const auto& limit = dos().faults.failWritesAfterBytes;
    if (limit) allowed = std::min<uint64_t>(allowed, *limit > dos().bytesWritten ? *limit - dos().bytesWritten : 0);
    off_t pos = ::lseek(f.fd, 0, SEEK_CUR);
    if (pos >= 0) allowed = std::min<uint64_t>(allowed, DOS_FILE_LIMIT - std::min<uint64_t>(uint64_t(pos), DOS_FILE_LIMIT));
    return uint16_t(allowed);
}

// A full disk is not an error to DOS: the call succeeds with `put` smaller than `n`, and the
// program has to compare the two. An error with nothing written is reported as access denied.
uint16_t writeFile(OpenFile& f, const uint8_t* src, uint16_t n, uint16_t& put) {
    put = 0;
    if (hostWriteProtected(f.host)) return dos_error::ACCESS_DENIED;
    if (n == 0) {
        // A write of no bytes sets the file's end at the position, as DOS does.
        off_t pos = ::lseek(f.fd, 0, SEEK_CUR);
        if (pos < 0 || ::ftruncate(f.fd, pos) != 0) return dos_error::ACCESS_DENIED;
        f.written = true;
        return 0;
    }
    uint16_t allowed = writeAllowance(f, n);
    while (put < allowed) {
        ssize_t k = ::write(f.fd, src + put, allowed - put);
        if (k < 0 && errno == EINTR) continue;
        if (k < 0 && (errno == ENOSPC || errno == EDQUOT || errno == EFBIG)) break;  // disk full
        if (k < 0) return put ? 0 : dos_error::ACCESS_DENIED;
        put = uint16_t(put + k);
    }
    // Totals the bytes over all files, because failWritesAfterBytes is measured against the whole
    // disk and not one file; resetFiles clears it.
    dos().bytesWritten += put;
    f.written = true;
    return 0;
}

// Reads straight into the caller's buffer unless it wraps at the end of
// memory; a file read is on every block a transfer sends.
void fnRead(Regs& r) {
    const uint32_t linear = (uint32_t(r.ds) << 4) + r.dx;
    uint16_t got = 0;
    uint16_t e = 0;
    if (uint8_t* span = linearSpan(linear, r.cx)) {
        e = readHandle(r.bx, span, r.cx, got);
    } else {
        // The block runs past the end of memory, so it is read into a temporary buffer and
        // writeBlock puts it in place. Only the bytes actually read are copied.
        std::vector<uint8_t> buf(r.cx);
        e = readHandle(r.bx, buf.data(), r.cx, got);
        writeBlock(linear, buf.data(), got);
    }
    if (e) return dosFail(r, e);
    r.ax = got;
    dosOk(r);
}

void fnWrite(Regs& r) {
    std::vector<uint8_t> buf(r.cx);
    // The data is copied out of DOS memory first, which lets writeHandle work on one contiguous
    // block wherever the caller's buffer lies.
    readBlock((uint32_t(r.ds) << 4) + r.dx, buf.data(), r.cx);
    uint16_t put = 0;
    uint16_t e = writeHandle(r.bx, buf.data(), r.cx, put);
    if (e) return dosFail(r, e);
    r.ax = put;
    dosOk(r);
}

void fnSeek(Regs& r) {
    uint16_t e = 0;
    OpenFile* f = handleEntry(r.bx, e);
    if (!f) return dosFail(r, e);
    if (r.al() > 2) return dosFail(r, dos_error::INVALID_FUNCTION);
    uint32_t raw = (uint32_t(r.cx) << 16) | r.dx;
    // Devices have no position; seeking on one succeeds and reports 0.
    if (f->kind == Kind::DEVICE) {
        r.ax = r.dx = 0;
        return dosOk(r);
    }
    int64_t base = 0;
    if (r.al() == 1) base = ::lseek(f->fd, 0, SEEK_CUR);
    if (r.al() == 2) base = ::lseek(f->fd, 0, SEEK_END);
    // From the start the offset is unsigned, from the position or the end it is signed: CX:DX =
    // FFFFh:FFF0h means 4294967280 with AL = 0 but -16 with AL = 1 or 2.
    int64_t offset = r.al() == 0 ? int64_t(raw) : int64_t(int32_t(raw));
    // Before the start is allowed and wraps, as DOS keeps the pointer in 32
    // bits; only the I/O that follows fails. Past the 4 GiB a FAT file can
    // hold (a host file may be larger) the pointer cannot say where it is:
    // the seek fails rather than land somewhere inside the file.
    if (base + offset > int64_t(DOS_FILE_LIMIT)) return dosFail(r, dos_error::ACCESS_DENIED);
    // Going back 16 from position 10 gives -6, which is kept and returned as FFFFFFFAh.
    uint32_t pos = uint32_t(uint64_t(base + offset) & DOS_FILE_LIMIT);
    if (base < 0 || ::lseek(f->fd, off_t(pos), SEEK_SET) < 0) return dosFail(r, dos_error::ACCESS_DENIED);
    r.dx = uint16_t(pos >> 16);
    r.ax = uint16_t(pos);
    dosOk(r);
}

// --- names: delete, rename, attributes ---------------------------------------------

uint16_t existingFile(const std::string& path, ResolvedPath& p) {
    uint16_t e = resolveDosPath(path, p);
    if (e) return e;
    if (!p.exists) return dos_error::FILE_NOT_FOUND;
    return 0;
}

// Looks at the owner's write bit, the same bit hostAttributes reports as the read-only attribute.
bool hostReadOnly(const std::string& host) {
    struct stat st;
    return ::stat(host.c_str(), &st) == 0 && !(st.st_mode & S_IWUSR);
}

void fnDelete(Regs& r) {
    std::string path;
    if (!pathArg(r, r.ds, r.dx, path)) return;
    ResolvedPath p;
    uint16_t e = existingFile(path, p);
    // The host's unlink asks for write permission on the directory, not on the file, so the DOS
    // rule that a read-only file cannot be deleted has to be enforced here.
    if (!e && (p.isDir || p.isVirtual || hostWriteProtected(p.host) || hostReadOnly(p.host)))
        e = dos_error::ACCESS_DENIED;
    if (!e && share::inUse(p.host)) e = dos_error::SHARING_VIOLATION;
    if (!e && ::unlink(p.host.c_str()) != 0) e = openErrno(errno);
    dosResult(r, e);
}

// Plain rename would silently replace the target, which DOS never does. Where the file system or
// kernel lacks RENAME_NOREPLACE, the target is looked up first; lstat makes even a dangling
// symbolic link count as existing.
int renameNoReplace(const std::string& from, const std::string& to) {
    int rc = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
        struct stat st;
        if (::lstat(to.c_str(), &st) == 0) {
            errno = EEXIST;
            return -1;
        }
        rc = ::rename(from.c_str(), to.c_str());
    }
    return rc;
}

void fnRename(Regs& r) {
    std::string from, to;
    if (!pathArg(r, r.ds, r.dx, from) || !pathArg(r, r.es, r.di, to)) return;
    ResolvedPath a, b;
    uint16_t e = existingFile(from, a);
    if (!e) {
        uint16_t eb = resolveDosPath(to, b);
        // A problem in the new name is reported as a path error, because "file not found" would
        // point the program at the old name.
        if (eb) e = eb == dos_error::FILE_NOT_FOUND ? dos_error::PATH_NOT_FOUND : eb;
    }
    if (!e && a.drive != b.drive) e = dos_error::NOT_SAME_DEVICE;
    // A new name that only differs in case finds the file itself: nothing
    // to do, since DOS names have no case.
    bool sameFile = !e && b.exists && b.host == a.host;
    if (!e && (a.isVirtual || b.isVirtual || a.parts.empty() || b.parts.empty() ||
               (b.exists && !sameFile)))
        e = dos_error::ACCESS_DENIED;
    if (!e && (hostWriteProtected(a.host) || hostWriteProtected(b.host))) e = dos_error::ACCESS_DENIED;
    if (!e && !a.isDir && share::inUse(a.host)) e = dos_error::SHARING_VIOLATION;
    if (!e && !sameFile && renameNoReplace(a.host, b.host) != 0) {
        e = openErrno(errno);
        // The source was found and the target checked above, so these two codes would mislead;
        // they can arise when the host directory changes in between.
        if (e == dos_error::FILE_EXISTS || e == dos_error::FILE_NOT_FOUND) e = dos_error::ACCESS_DENIED;
    }
    dosResult(r, e);
}

uint8_t hostAttributes(const ResolvedPath& p) {
    if (p.isVirtual) return p.isDir ? dos_attr::DIRECTORY : uint8_t(dos_attr::READ_ONLY | dos_attr::ARCHIVE);
    struct stat st;
    if (::stat(p.host.c_str(), &st) != 0) return 0;
    if (S_ISDIR(st.st_mode)) return dos_attr::DIRECTORY;
    return uint8_t(dos_attr::ARCHIVE | ((st.st_mode & S_IWUSR) ? 0 : dos_attr::READ_ONLY));
}

// Only the read-only bit has a host meaning (the write permissions); hidden,
// system and archive are accepted and not kept.
uint16_t setHostAttributes(const ResolvedPath& p, uint16_t attr) {
    // Order matters: the directory and volume bits are refused first, then protected places. For a
    // directory the remaining bits are accepted without effect, so its permissions stay as they
    // are.
    if (attr & (dos_attr::VOLUME | dos_attr::DIRECTORY)) return dos_error::ACCESS_DENIED;
    if (p.isVirtual || hostWriteProtected(p.host)) return dos_error::ACCESS_DENIED;
    if (p.isDir) return 0;
    struct stat st;
    if (::stat(p.host.c_str(), &st) != 0) return dos_error::FILE_NOT_FOUND;
    mode_t mode = st.st_mode & 07777;
    if (attr & dos_attr::READ_ONLY) {
        mode &= mode_t(~0222);
    } else if (!(mode & S_IWUSR)) {
        // umask can only be read by setting it, so it is set to 0 and restored at once. Clearing
        // read-only then grants what a new file would get: with umask 022, mode 0444 becomes 0644.
        // The owner's bit is added whatever the umask says.
        mode_t mask = ::umask(0);
        ::umask(mask);
        mode |= (0222 & ~mask) | S_IWUSR;
    }
    return ::chmod(p.host.c_str(), mode) == 0 ? 0 : dos_error::ACCESS_DENIED;
}

void fnAttributes(Regs& r) {
    std::string path;
    if (r.al() > 1) return dosFail(r, dos_error::INVALID_FUNCTION);
    if (!pathArg(r, r.ds, r.dx, path)) return;
    ResolvedPath p;
    uint16_t e = existingFile(path, p);
    if (e) return dosFail(r, e);
    if (r.al() == 0) {
        r.cx = hostAttributes(p);
        r.ax = r.cx;  // DOS leaves the attributes in AX as well
        return dosOk(r);
    }
    dosResult(r, setHostAttributes(p, r.cx));
}

// --- handle duplication, time stamps, locks, handle count ---------------------------

void fnDup(Regs& r) {
    uint16_t e = 0, handle = 0;
    OpenFile* f = handleEntry(r.bx, e);
    if (!f) return dosFail(r, e);
    if ((e = freeHandle(handle))) return dosFail(r, e);
    // Both handles now hold the same entry index, so they share position, access and raw mode; the
    // count must rise with the copy or the first close would end both.
    jftSet(handle, jftGet(r.bx));
    ++f->refs;
    r.ax = handle;
    dosOk(r);
}

void fnForceDup(Regs& r) {
    uint16_t e = 0;
    OpenFile* f = handleEntry(r.bx, e);
    if (!f) return dosFail(r, e);
    if (r.cx >= jftSize()) return dosFail(r, dos_error::INVALID_HANDLE);
    if (r.cx == r.bx) return dosOk(r);
    uint8_t index = jftGet(r.bx);
    // Raised before the old target is dropped. If both handles already share the entry, refs goes
    // from 2 to 3 and back to 2.
    ++f->refs;
    uint8_t old = jftGet(r.cx);
    jftSet(r.cx, index);
    if (old != JFT_CLOSED) dropRef(old);
    dosOk(r);
}

void fnFileTime(Regs& r) {
    uint16_t e = 0;
    OpenFile* f = handleEntry(r.bx, e);
    if (!f) return dosFail(r, e);
    if (r.al() > 1) return dosFail(r, dos_error::INVALID_FUNCTION);
    if (f->kind == Kind::DEVICE) {
        // A device has no stored stamp, so the current time is given; setting one is accepted and
        // ignored.
        if (r.al() == 0) dosTimeDate(::time(nullptr), r.cx, r.dx);
        return dosOk(r);
    }
    if (r.al() == 0) {
        struct stat st;
        if (::fstat(f->fd, &st) != 0) return dosFail(r, dos_error::ACCESS_DENIED);
        dosTimeDate(st.st_mtime, r.cx, r.dx);
        return dosOk(r);
    }
    if (hostWriteProtected(f->host)) return dosFail(r, dos_error::ACCESS_DENIED);
    struct timespec times[2];
    // Leaves the access time alone; DOS sets just the time of last modification here.
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = time_t(unixFromDosTimeDate(r.cx, r.dx));
    times[1].tv_nsec = 0;
    int fd = f->fd;
    if (::futimens(fd, times) != 0) return dosFail(r, dos_error::ACCESS_DENIED);
    dosOk(r);
}

// 5Ch: DOS record locks over real bytes of the file, as OFD write locks so
// that every other open (here or in another process) is held off.
void fnLockRegion(Regs& r) {
    uint16_t e = 0;
    OpenFile* f = handleEntry(r.bx, e);
    if (!f) return dosFail(r, e);
    if (r.al() > 1 || f->kind != Kind::FILE) return dosFail(r, dos_error::INVALID_FUNCTION);
    uint32_t start = (uint32_t(r.cx) << 16) | r.dx, len = (uint32_t(r.si) << 16) | r.di;
    if (len == 0) return dosOk(r);  // 0 would mean "to the end" to the host
    // An OFD lock belongs to an open file description, so locking and unlocking must go through
    // the same descriptor. The write access of lockFd may differ from that of the program's own
    // open, hence the fallback below.
    int fd = f->lockFd >= 0 ? f->lockFd : f->fd;
    // Zeroed in full because the OFD lock commands require l_pid to be 0.
    struct flock l {};
    l.l_type = short(r.al() == 0 ? F_WRLCK : F_UNLCK);
    l.l_whence = SEEK_SET;
    l.l_start = off_t(start);
    l.l_len = off_t(len);
    if (::fcntl(fd, F_OFD_SETLK, &l) != 0 && r.al() == 0) {
        l.l_type = F_RDLCK;  // a description that cannot write can still hold others off writing
        if (errno != EBADF || ::fcntl(fd, F_OFD_SETLK, &l) != 0)
            return dosFail(r, dos_error::LOCK_VIOLATION);
    }
    dosOk(r);
}

void fnCommit(Regs& r) {
    uint16_t e = 0;
    OpenFile* f = handleEntry(r.bx, e);
    if (!f) return dosFail(r, e);
    if (f->kind == Kind::FILE) ::fsync(f->fd);
    dosOk(r);
}

// 67h: a bigger job file table in memory of the program's own, as DOS 3.3+
// allocates it; back into the PSP when 20 or fewer are asked for.
void fnSetHandleCount(Regs& r) {
    uint16_t want = r.bx, have = jftSize();
    uint16_t psp = dos().psp;
    FarPtr old = peekFar(psp, psp_field::JFT_POINTER);
    // Shrinking is refused while a handle beyond the new size is open; nothing has been changed
    // yet at this point.
    for (uint16_t h = want; h < have; ++h)
        if (jftGet(h) != JFT_CLOSED) return dosFail(r, dos_error::TOO_MANY_OPEN_FILES);
    FarPtr table{psp_field::JFT, psp};
    if (want > DEFAULT_JFT_SIZE) {
        uint16_t seg = 0, largest = 0;
        // One byte per handle, rounded up to paragraphs: 21 handles take 2 paragraphs, or 32
        // bytes. The block belongs to the program's PSP.
        uint16_t e = memAllocate(uint16_t((want + 15) / 16), psp, seg, largest);
        if (e) return dosFail(r, e);
        table = FarPtr{0, seg};
    } else {
        want = DEFAULT_JFT_SIZE;
    }
    if (table == old) return dosOk(r);
    // The copy reads through the old PSP pointer and size, so these are rewritten only after it.
    // The old table is freed last, and only if it was a separate block and not the one inside the
    // PSP.
    for (uint16_t h = 0; h < want; ++h)
        poke8(table.seg, uint16_t(table.off + h), h < have ? jftGet(h) : JFT_CLOSED);
    poke16(psp, psp_field::JFT_SIZE, want);
    pokeFar(psp, psp_field::JFT_POINTER, table);
    if (old.seg != psp) memFree(old.seg);
    dosOk(r);
}

// --- IOCTL -------------------------------------------------------------------------

bool fileAtEnd(const OpenFile& f) {
    struct stat st;
    off_t pos = ::lseek(f.fd, 0, SEEK_CUR);
    return ::fstat(f.fd, &st) == 0 && pos >= st.st_size;
}

// Subfunctions on an open handle. For a file, 00h returns the drive number in the low six bits
// plus a flag that stays set until the first write; for a device it returns the information word
// with the current raw mode, which 01h changes and conRead later receives.
void ioctlHandle(Regs& r, OpenFile& f) {
    bool device = f.kind == Kind::DEVICE;
    switch (r.al()) {
        case 0x00:
            r.dx = device ? uint16_t(f.deviceInfo | (f.rawMode ? device_info::RAW : 0))
                          : uint16_t((f.drive & 0x3F) | (f.written ? 0 : device_info::NOT_WRITTEN));
            r.ax = r.dx;
            return dosOk(r);
        case 0x01:
            if (!device || r.dh() != 0) return dosFail(r, dos_error::INVALID_DATA);
            f.rawMode = r.dl() & device_info::RAW;
            return dosOk(r);
        case 0x06:
            if (device) r.setAl(f.device == Device::CON ? (conInputReady() ? 0xFF : 0x00) : 0x00);
            else r.setAl(fileAtEnd(f) ? 0x00 : 0xFF);
            return dosOk(r);
        case 0x07: r.setAl(0xFF); return dosOk(r);
        case 0x0A: r.dx = device ? f.deviceInfo : 0; return dosOk(r);
        default: return dosFail(r, dos_error::INVALID_FUNCTION);
    }
}

void fnIoctl(Regs& r) {
    uint8_t sub = r.al();
    // These two take a drive in BL, not a handle in BX, so they are answered before the handle
    // lookup. BL = 0 is the current drive and BL = 3 is drive index 2, C:.
    if (sub == 0x08 || sub == 0x09) {
        int drive = r.bl() == 0 ? dos().currentDrive : r.bl() - 1;
        if (!driveValid(drive)) return dosFail(r, dos_error::INVALID_DRIVE);
        if (sub == 0x08) r.ax = 1;  // fixed
        else r.dx = 0;              // local
        return dosOk(r);
    }
    if (sub == 0x0B) return dosOk(r);  // sharing retry count: nothing to retry
    uint16_t e = 0;
    OpenFile* f = handleEntry(r.bx, e);
    if (!f) return dosFail(r, e);
    ioctlHandle(r, *f);
}

}  // namespace

// --- shared with the other topics --------------------------------------------------

void writeDefaultJft(uint16_t psp) {
    static constexpr uint8_t BOOT_JFT[5] = {SFT_CON, SFT_CON, SFT_CON, SFT_AUX, SFT_PRN};
    for (uint16_t h = 0; h < DEFAULT_JFT_SIZE; ++h)
        poke8(psp, uint16_t(psp_field::JFT + h), h < 5 ? BOOT_JFT[h] : JFT_CLOSED);
    poke16(psp, psp_field::JFT_SIZE, DEFAULT_JFT_SIZE);
    pokeFar(psp, psp_field::JFT_POINTER, FarPtr{psp_field::JFT, psp});
}

// Resolves a handle through both tables to a live entry. `err` is preset to invalid handle and
// becomes 0 only on success, so callers can return it as it stands. The pointer refers to the
// table slot itself and should not be kept past a close.
OpenFile* handleEntry(uint16_t handle, uint16_t& err) {
    err = dos_error::INVALID_HANDLE;
    if (dos().psp == 0 || handle >= jftSize()) return nullptr;
    uint8_t index = jftGet(handle);
    if (index >= SFT_SIZE) return nullptr;
    OpenFile& f = dos().sft[index];
    if (f.kind == Kind::CLOSED) return nullptr;
    err = 0;
    return &f;
}

// Both fnRead and other parts of DOS can read through here. Devices other than CON deliver no
// bytes, which a program sees as end of file.
uint16_t readHandle(uint16_t handle, uint8_t* dst, uint16_t n, uint16_t& got) {
    uint16_t e = 0;
    got = 0;
    OpenFile* f = handleEntry(handle, e);
    if (!f) return e;
    if (f->access == 1) return dos_error::ACCESS_DENIED;
    if (n == 0) return 0;
    if (f->kind == Kind::DEVICE) {
        if (f->device == Device::CON) got = conRead(dst, n, f->rawMode);
        return 0;
    }
    return readFile(*f, dst, n, got);
}

// Devices other than CON swallow the data and report it as fully written.
uint16_t writeHandle(uint16_t handle, const uint8_t* src, uint16_t n, uint16_t& put) {
    uint16_t e = 0;
    put = 0;
    OpenFile* f = handleEntry(handle, e);
    if (!f) return e;
    if (f->access == 0) return dos_error::ACCESS_DENIED;
    if (f->kind == Kind::DEVICE) {
        if (f->device == Device::CON) conWrite(src, n);
        put = n;
        return 0;
    }
    return writeFile(*f, src, n, put);
}

// Returns -1 for a device as well as for a bad handle; `device` tells them apart, holding the
// device name in the first case and nothing in the second. The descriptor remains owned by the
// entry, so the caller must not close it.
int dosHostFd(uint16_t handle, std::string* device) {
    uint16_t e = 0;
    OpenFile* f = handleEntry(handle, e);
    if (device) device->clear();
    if (!f) return -1;
    if (f->kind == Kind::DEVICE) {
        if (device) *device = f->dos;
        return -1;
    }
    return f->fd;
}

// Closes the host files whatever their counts, leaving the table empty. It belongs before
// bootFiles, which overwrites its three slots without releasing what they held.
void resetFiles() {
    for (OpenFile& f : dos().sft) releaseEntry(f);
    dos().bytesWritten = 0;
}

void bootFiles() {
    auto boot = [](uint8_t index, Device dev, uint16_t info, const char* name, uint16_t refs) {
        OpenFile& f = dos().sft[index];
        f = OpenFile{};
        f.kind = Kind::DEVICE;
        f.device = dev;
        f.access = 2;
        f.deviceInfo = info;
        f.dos = name;
        f.refs = refs;
    };
    boot(SFT_AUX, Device::AUX, device_info::AUX, "AUX", 1);
    // Three references, one for each of handles 0-2 in the table writeDefaultJft builds; with
    // fewer, closing one of them could end the console for the others.
    boot(SFT_CON, Device::CON, device_info::CON, "CON", 3);
    boot(SFT_PRN, Device::PRN, device_info::PRN, "PRN", 1);
}

// 68h and 6Ah share one handler, as both flush a file's data to disk.
void installFileFunctions() {
    auto& f = dos().functions;
    f[0x3C] = fnCreate;
    f[0x3D] = fnOpen;
    f[0x3E] = fnClose;
    f[0x3F] = fnRead;
    f[0x40] = fnWrite;
    f[0x41] = fnDelete;
    f[0x42] = fnSeek;
    f[0x43] = fnAttributes;
    f[0x44] = fnIoctl;
    f[0x45] = fnDup;
    f[0x46] = fnForceDup;
    f[0x56] = fnRename;
    f[0x57] = fnFileTime;
    f[0x5A] = fnCreateTemp;
    f[0x5B] = fnCreateNew;
    f[0x5C] = fnLockRegion;
    f[0x67] = fnSetHandleCount;
    f[0x68] = fnCommit;
    f[0x6A] = fnCommit;
    f[0x6C] = fnExtendedOpen;
}

}  // namespace pc
