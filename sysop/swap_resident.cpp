/*
 * Lays out the resident part in the program segment prefix for one child run and takes it down
 * again. buildResident writes the code areas, the control copy, the descriptor and the saved
 * handle table; redirect puts files on the standard handles, and fillExecBlock writes what the
 * child is started with. The functions pass state through fixed offsets in the prefix, so order
 * matters: redirect borrows the tail slot that fillExecBlock later fills, and whatever is saved
 * there must be read back before restoreLauncherState ends by overwriting the area.
 */
#include "sysop/swap_resident.h"

#include <algorithm>
#include <cctype>

#include "pc/ascii.h"
#include "pc/memory.h"
#include "runtime/dos_file.h"
#include "runtime/dos_services.h"

namespace sysop::swap_engine {

namespace {

constexpr size_t DOS_PATH_LIMIT = 127;
// DOS's own mark for a free table entry. Writing it over an entry hides the handle but leaves the
// file open, since DOS is not asked to close it.
constexpr uint8_t HANDLE_CLOSED = 0xFF;
constexpr uint16_t CHILD_HANDLES = 20;  // the table a child inherits
constexpr uint16_t FIRST_HIDDEN_HANDLE = 5, LAST_SAVED_DUP_HANDLE = 10;
using pc::ascii::CR;
// Handle tables that lie outside the PSP are moved back into it from DOS
// 3.33 on (earlier versions do not give a child more than the PSP's table).
constexpr uint16_t DOS_VERSION_MOVING_TABLES = 0x0321;  // 3.33 as major * 256 + minor

// Filler of the resident code areas: the code that runs from there is the
// host's, so the bytes are only a marker of what is in use.
constexpr uint8_t CODE_FILL = 0x90;
constexpr uint8_t NEAR_RETURN = 0xC3;

// With a swap the return goes into the last byte of the method area (4D0h + 168 - 1 = 577h),
// without one into its first.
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

// Keeps the first 20 entries, the size and the address of the current table, then leaves the child
// a 20-entry table with everything from handle 5 up closed. Entries beyond a shorter table are
// saved as closed.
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
        // Five standard handles are enough, because the loop at the end closes the rest. The
        // outside table itself stays as it was, since `table` now points into the prefix.
        for (uint16_t h = 0; h < 5; ++h)
            pc::poke8(psp, uint16_t(resident::HANDLE_TABLE + h), pc::peek8(table.seg, uint16_t(table.off + h)));
        pc::pokeFar(psp, resident::HANDLE_TABLE_POINTER, own);
        table = own;
    }
    // Twenty entries fill the prefix's own table exactly: 18h + 20 = 2Ch, where the environment
    // word begins.
    pc::poke16(psp, resident::HANDLE_TABLE_SIZE, CHILD_HANDLES);
    for (uint16_t h = FIRST_HIDDEN_HANDLE; h < CHILD_HANDLES; ++h)
        pc::poke8(table.seg, uint16_t(table.off + h), HANDLE_CLOSED);
}

}  // namespace

// Reads the saved area, so it must run before the launcher's bytes return there. No more than the
// old size is written back, as a shorter table has no room for 20 entries.
void restoreHandleTable(uint16_t psp) {
    pc::FarPtr table = pc::peekFar(psp, resident::SAVED_TABLE_POINTER);
    uint16_t size = pc::peek16(psp, resident::SAVED_TABLE_SIZE);
    for (uint16_t h = 0; h < CHILD_HANDLES && h < size; ++h)
        pc::poke8(table.seg, uint16_t(table.off + h),
                  pc::peek8(psp, uint16_t(resident::SAVED_HANDLE_TABLE + h)));
    pc::poke16(psp, resident::HANDLE_TABLE_SIZE, size);
    pc::pokeFar(psp, resident::HANDLE_TABLE_POINTER, table);
}

namespace {

enum class RedirectKind { INPUT, CREATE, APPEND };

// Opens a redirection file; its name goes through the child's tail slot,
// which is filled only afterwards. 0 or the DOS error.
uint16_t openRedirection(uint16_t psp, const ShortString& name, RedirectKind kind, uint16_t& handle) {
    // 127 characters and the closing NUL take 128 of the slot's 129 bytes.
    if (name.length() > DOS_PATH_LIMIT) return runtime::DOS_ERROR_PATH_NOT_FOUND;
    writeAsciz(psp, resident::CHILD_TAIL, name.view());
    const pc::FarPtr slot{resident::CHILD_TAIL, psp};
    int err = 0;
    if (kind == RedirectKind::INPUT) {
        err = runtime::dosOpen(slot, runtime::OPEN_READ, handle);
    } else if (kind == RedirectKind::APPEND) {
        err = runtime::dosOpen(slot, runtime::OPEN_READ_WRITE, handle);
        // A missing file is created, but other open errors are passed on, so a file that exists
        // and cannot be opened is not truncated by the create.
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

}  // namespace

// Puts the saved duplicates back onto the standard handles.
void undoRedirections(uint16_t psp) {
    // The duplicates must be visible in the handle table again, so unhideSavedHandles comes first
    // if they were hidden. Each slot is marked afterwards, so a second pass does not close a
    // handle number that may by then belong to another file.
    for (uint16_t h = 0; h < 3; ++h) {
        uint16_t at = uint16_t(resident::SAVED_STANDARD_DUPS + 2 * h);
        uint16_t saved = pc::peek16(psp, at);
        if (saved == resident::NOT_REDIRECTED) continue;
        runtime::dosForceDup(saved, h);
        runtime::dosClose(saved);
        pc::poke16(psp, at, resident::NOT_REDIRECTED);
    }
}

// Either all requested redirections are in place or none: a failure at one handle undoes the
// earlier ones. DOS error 3, for example, gives 0600h | 3 = 0603h.
uint16_t redirect(uint16_t psp, const Redirections& rd) {
    struct One {
        const ShortString& name;
        RedirectKind kind;
    } ones[3] = {{rd.input, RedirectKind::INPUT},
                 {rd.output, rd.appendOutput ? RedirectKind::APPEND : RedirectKind::CREATE},
                 {rd.error, RedirectKind::CREATE}};
    // All three slots are marked before the first open, because an early failure makes
    // undoRedirections read every one of them.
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
        // The duplicate is the way back to the old standard handle, so it is recorded before that
        // handle is replaced. The file's own handle can then go, as the standard handle keeps the
        // file open.
        pc::poke16(psp, uint16_t(resident::SAVED_STANDARD_DUPS + 2 * h), duplicate);
        runtime::dosForceDup(file, h);
        runtime::dosClose(file);
    }
    return 0;
}

// Keeps the child from inheriting the duplicates made by redirect. With handles 0 to 4 open and
// the rest closed, each file opens as 5 and the duplicates become 6, 7 and 8, within the six
// entries covered here.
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

namespace {

// An unopened FCB for a command-line word, as 29h would parse it.
void writeFcb(uint16_t psp, uint16_t off, std::string_view word) {
    // Drive 0 means the default drive, and name and extension start as blanks; an empty word
    // leaves the FCB like this.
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

// Counts words from 0 and takes a run of separators as one, so word 1 of "a,,b" is "b". The result
// is empty when there are too few words.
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
    // Segment 0 in the parameter block makes DOS give the child a copy of the parent's
    // environment.
    if (!run.environment.segment) return 0;
    if (!swapping(run.control.method())) return run.environment.segment;
    // The copy lands at 580h, right behind the resident part (58h paragraphs), over program memory
    // that belongs to the swapped range. That memory must already be written out when this runs.
    copyLinear(linearOf(run.psp) + resident::CHILD_ENVIRONMENT, linearOf(run.environment.segment),
               uint32_t(run.environment.paragraphs) * 16);
    run.environmentInResident = run.environment.paragraphs;
    return uint16_t(run.psp + RESIDENT_PARAGRAPHS);
}

}  // namespace

// Expects a tail of at most 126 characters: with the count byte and the CR that makes the 128
// bytes of a PSP tail. The path slot holds 81 characters and a NUL.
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
    // The parameter block starts at 82h, directly behind this byte, so the own tail has room for
    // just its count and CR.
    pc::poke8(psp, resident::OWN_TAIL + 1, CR);
    pc::poke32(psp, resident::PROGRAM_STACK, 0);  // the host keeps the door's stack
    pc::poke16(psp, resident::STACK_AT_CALL, resident::STACK_TOP);
}

// Method, block list and program size must be settled in the run by now, since they are written
// out here. A program of 7000h paragraphs is described with 7000h - 58h = 6FA8h to save.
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
    // The old vector is stored before the new one is set; otherwise the stub would find its own
    // address here and call itself.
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
    // The vector goes back before the stub is removed, so a divide error in between still finds a
    // handler.
    runtime::dosSetVector(runtime::DIVIDE_ERROR_INT, pc::peekFar(run.psp, resident::SAVED_DIVIDE_VECTOR));
    if (!run.divideStub.isNil()) pc::removeStub(run.divideStub);
    run.divideStub = pc::FarPtr{};
    // This comes last because the saved handle table and vector lie inside the bytes it
    // overwrites.
    restoreArea(run);
}

}  // namespace sysop::swap_engine
