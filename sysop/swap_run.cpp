/*
 * Carries one run's records between the Run object and the door's PSP segment, and wraps the DOS,
 * driver and memory calls that the engine's other pieces share. The records are read out as
 * copies, so a change reaches the resident part only when it is written there. There is one place
 * for the control record and one for the descriptor, and each write replaces what was there.
 */
#include "sysop/swap_run.h"

#include "pc/memory.h"
#include "runtime/dos_file.h"
#include "runtime/dos_services.h"

namespace sysop::swap_engine {

bool swapping(uint8_t method) {
    return method == swap_method::EMS || method == swap_method::XMS || method == swap_method::FILE;
}

// Has to run before anything is built in this area; later it would save resident data instead of
// the prefix's own bytes.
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

// --- DOS and drivers --------------------------------------------------------------

// A driver call through its interrupt (EMS, the XMS installation check).
pc::Regs call(uint8_t interrupt, pc::Regs r) {
    // Cleared so that no flag of the caller's passes for an answer from the driver.
    r.flags = 0;
    pc::intr(interrupt, r);
    return r;
}

uint16_t largestFreeBlock() {
    // FFFFh paragraphs are 1048560 bytes, more than conventional memory holds, so DOS refuses and
    // reports the largest free block instead.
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
    // The string takes size + 1 bytes, 13 for a name of 12, and no limit is checked here: the
    // caller must have the room.
    pc::poke8(seg, uint16_t(off + s.size()), 0);
}

ShortString readAsciz(uint16_t seg, uint16_t off, size_t limit) {
    ShortString s;
    // Without a zero byte the result is exactly `limit` characters long.
    for (size_t i = 0; i < limit; ++i) {
        uint8_t c = pc::peek8(seg, uint16_t(off + i));
        if (!c) break;
        s += char(c);
    }
    return s;
}

// The processor copying memory (REP MOVSB), between linear addresses.
void copyLinear(uint32_t to, uint32_t from, uint32_t bytes) {
    // The whole source is read before the first byte is written, so overlapping ranges copy
    // correctly.
    std::vector<uint8_t> buf(bytes);
    pc::readBlock(from, buf.data(), bytes);
    pc::writeBlock(to, buf.data(), bytes);
}

}  // namespace sysop::swap_engine
