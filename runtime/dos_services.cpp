/*
 * Wraps software interrupts as plain calls: a wrapper loads registers, raises the interrupt and
 * picks its answer out of the registers that come back. DOS calls that report failure through the
 * carry flag go through dosCall, which turns it into an error code; the others use plainCall or
 * raise the interrupt directly. Nothing is kept here between calls, so lasting state such as
 * vectors, memory blocks and the default drive belongs to DOS.
 */
#include "runtime/dos_services.h"

namespace runtime {

namespace {

constexpr uint8_t EXEC_LOAD_AND_RUN = 0x00;

// A DOS function that reports nothing through the carry flag.
pc::Regs plainCall(uint8_t function, uint8_t al = 0) {
    pc::Regs r;
    r.setAh(function);
    r.setAl(al);
    pc::intr(DOS_INT, r);
    return r;
}

}  // namespace

int dosCall(pc::Regs& r) {
    r.flags = pc::Regs::CARRY;
    pc::intr(DOS_INT, r);
    if (!r.carry()) return 0;
    return r.ax != 0 ? r.ax : 1;
}

pc::FarPtr dosGetVector(uint8_t n) {
    pc::Regs r = plainCall(dos_fn::GET_VECTOR, n);
    // GET_VECTOR answers in ES:BX, while FarPtr takes the offset first.
    return pc::FarPtr{r.bx, r.es};
}

void dosSetVector(uint8_t n, pc::FarPtr handler) {
    pc::Regs r;
    r.setAh(dos_fn::SET_VECTOR);
    r.setAl(n);
    r.ds = handler.seg;
    r.dx = handler.off;
    pc::intr(DOS_INT, r);
}

uint16_t dosVersion() {
    pc::Regs r = plainCall(dos_fn::GET_VERSION);
    // DOS returns the major number in AL and the minor in AH; the swap lets versions compare as
    // plain numbers. 3.30 arrives as AL=03h, AH=1Eh.
    return uint16_t((r.al() << 8) | r.ah());
}

int dosAllocate(uint16_t paragraphs, uint16_t& seg, uint16_t* largest) {
    pc::Regs r;
    r.setAh(dos_fn::ALLOCATE);
    r.bx = paragraphs;
    int err = dosCall(r);
    // AX is a segment only on success; on failure it holds the error code, so seg keeps its old
    // value.
    if (err == 0) seg = r.ax;
    else if (largest) *largest = r.bx;
    return err;
}

int dosFree(uint16_t seg) {
    pc::Regs r;
    r.setAh(dos_fn::FREE);
    r.es = seg;
    return dosCall(r);
}

int dosResize(uint16_t seg, uint16_t paragraphs) {
    pc::Regs r;
    r.setAh(dos_fn::RESIZE);
    r.es = seg;
    r.bx = paragraphs;
    return dosCall(r);
}

uint16_t firstMcb() {
    pc::Regs r = plainCall(dos_fn::LIST_OF_LISTS);
    if (r.es == 0 && r.bx == 0) return 0;
    return pc::peek16(r.es, uint16_t(r.bx - 2));
}

uint16_t currentPsp() { return plainCall(dos_fn::GET_PSP).bx; }

std::vector<std::string> environmentStrings() {
    std::vector<std::string> strings;
    const uint16_t psp = currentPsp();
    uint16_t env = psp != 0 ? pc::peek16(psp, pc::psp_field::ENVIRONMENT) : 0;
    if (env == 0) return strings;
    uint16_t at = 0;
    // The outer test sees the first byte of an entry, so an empty one ends the block. With A=1,
    // NUL, B=2, NUL, NUL the entries start at 0 and 4, and the NUL at 8 stops the loop. An entry
    // cut by the limit is still stored as far as it was read.
    while (at < pc::ENVIRONMENT_MAX && pc::peek8(env, at) != 0) {
        std::string entry;
        while (at < pc::ENVIRONMENT_MAX && pc::peek8(env, at) != 0) entry += char(pc::peek8(env, at++));
        ++at;
        strings.push_back(std::move(entry));
    }
    return strings;
}

int dosExec(pc::FarPtr program, pc::FarPtr parameters) {
    pc::Regs r;
    r.setAh(dos_fn::EXEC);
    r.setAl(EXEC_LOAD_AND_RUN);
    r.ds = program.seg;
    r.dx = program.off;
    r.es = parameters.seg;
    r.bx = parameters.off;
    return dosCall(r);
}

// DOS hands this code out once per child, so a caller that needs it twice must keep it.
uint16_t dosReturnCode() { return plainCall(dos_fn::RETURN_CODE).ax; }

uint8_t dosCurrentDrive() { return plainCall(dos_fn::CURRENT_DRIVE).al(); }

void dosSelectDrive(uint8_t drive) {
    pc::Regs r;
    r.setAh(dos_fn::SELECT_DRIVE);
    r.setDl(drive);
    pc::intr(DOS_INT, r);
}

int dosCurrentDirectory(uint8_t drive, pc::FarPtr out) {
    pc::Regs r;
    r.setAh(dos_fn::GET_CWD);
    // DL counts from 1 here but dosCurrentDrive from 0: C: is 2 there and 3 here.
    r.setDl(drive);
    r.ds = out.seg;
    r.si = out.off;
    return dosCall(r);
}

int dosChangeDirectory(pc::FarPtr name) {
    pc::Regs r;
    r.setAh(dos_fn::CHDIR);
    r.ds = name.seg;
    r.dx = name.off;
    return dosCall(r);
}

int dosTrueName(pc::FarPtr name, pc::FarPtr out) {
    pc::Regs r;
    r.setAh(dos_fn::TRUENAME);
    r.ds = name.seg;
    r.si = name.off;
    r.es = out.seg;
    r.di = out.off;
    return dosCall(r);
}

DosDate dosDate() {
    pc::Regs r = plainCall(dos_fn::GET_DATE);
    return DosDate{r.cx, r.dh(), r.dl(), r.al()};
}

DosTime dosTime() {
    pc::Regs r = plainCall(dos_fn::GET_TIME);
    return DosTime{r.ch(), r.cl(), r.dh(), r.dl()};
}

void biosSetCursor(uint8_t column, uint8_t row) {
    pc::Regs r;
    r.setAh(video_fn::SET_CURSOR);
    r.setBh(0);
    r.setDh(row);
    r.setDl(column);
    pc::intr(VIDEO_INT, r);
}

void biosWriteCharAttr(uint8_t c, uint8_t attr) {
    pc::Regs r;
    r.setAh(video_fn::WRITE_CHAR_ATTR);
    r.setAl(c);
    r.setBh(0);
    r.setBl(attr);
    // CX is a repeat count; a larger one would fill the following cells too.
    r.cx = 1;
    pc::intr(VIDEO_INT, r);
}

bool biosKeyWaiting() {
    pc::Regs r;
    r.setAh(keyboard_fn::PEEK);
    r.flags = pc::Regs::ZERO;
    pc::intr(KEYBOARD_INT, r);
    return !r.zero();
}

uint8_t biosShiftFlags() {
    pc::Regs r;
    r.setAh(keyboard_fn::SHIFT_FLAGS);
    pc::intr(KEYBOARD_INT, r);
    return r.al();
}

void systemIdle() {
    pc::Regs r;
    r.ax = SYSTEM_IDLE_AX;
    pc::intr(SYSTEM_INT, r);
}

void multiplexIdle() {
    pc::Regs r;
    r.ax = MULTIPLEX_IDLE_AX;
    pc::intr(MULTIPLEX_INT, r);
}

}  // namespace runtime
