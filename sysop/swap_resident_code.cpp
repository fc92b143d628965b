/*
 * Gives up the door's memory, runs the child from the part that stays behind, and reads the door's
 * blocks back to their old places. residentRun sets the order: free, EXEC, handles, regrow the
 * first block, read back, release the swap space. The steps hand data on through the control
 * record and descriptor in the PSP's segment. A failed read-back ends the program instead of
 * returning to it.
 */
#include "sysop/swap_resident_code.h"

#include "pc/memory.h"
#include "runtime/dos_file.h"
#include "runtime/dos_services.h"
#include "runtime/exit_chain.h"
#include "runtime/system.h"
#include "session/exit_codes.h"
#include "sysop/swap_chain.h"
#include "sysop/swap_resident.h"
#include "sysop/swap_space.h"

namespace sysop::swap_engine {

namespace {

void freeProgramMemory(uint16_t psp, const SwapControl& c, uint16_t environmentParagraphs) {
    runtime::dosResize(psp, uint16_t(RESIDENT_PARAGRAPHS + environmentParagraphs));
    std::vector<uint16_t> blocks;
    furtherBlocks(c.firstMcb(), psp, c.keptEnvironment(), blocks);
    // The list is complete before the first free, so freeing cannot disturb the walk. A block
    // starts one paragraph after its MCB: MCB 2000h frees segment 2001h.
    for (uint16_t mcb : blocks) {
        runtime::dosFree(uint16_t(mcb + 1));
        // The PSP must not name an environment that is gone; readBack writes the word again.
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
        // The new handle goes into the resident record as well as into `c`: streamOf uses `c`,
        // while releaseAfterReadBack reads the record again.
        pc::poke16(psp, uint16_t(resident::CONTROL + SwapControl::HANDLE), handle);
        c.setHandle(handle);
        fileOpen = true;
    }
    Stream s = streamOf(psp, c);
    if (!transfer(s, linearOf(uint16_t(psp + RESIDENT_PARAGRAPHS)), first.savedParagraphs(), false))
        return false;
    uint16_t start = c.firstMcb();
    for (uint16_t i = 0; i < c.furtherBlocks(); ++i) {
        // Each further block comes as one paragraph of descriptor, then its data. The descriptor
        // lands on the one before it, so the first block's sizes are gone from here on.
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
    if (swapState().readBackFailed) swapState().readBackFailed();
    runtime::halt(code);
}

[[noreturn]] void cannotRestore(Run& run, bool fileOpen) {
    // The release and the method lookup both read the resident record, so they come before
    // endProgram puts the prefix's old bytes back.
    releaseAfterReadBack(run.psp, fileOpen);
    // The board must hear that the door did not come back, whichever
    // memory it was swapped to.
    uint8_t method = residentControl(run.psp).method();
    endProgram(run, method == swap_method::XMS ? session::EXIT_XMS_READ_BACK_FAILED : session::EXIT_NOT_RESTORED);
}

}  // namespace

void residentRun(Run& run) {
    uint16_t psp = run.psp;
    SwapControl c = residentControl(psp);
    bool endWithChild = c.method() == swap_method::END_WITH_CHILD;
    if (swapping(c.method()) || endWithChild) freeProgramMemory(psp, c, run.environmentInResident);
    execChild(psp);
    unhideSavedHandles(psp);
    undoRedirections(psp);
    if (c.method() == swap_method::NONE) return;
    // This method wrote nothing out, so there is no program to return to. The cast keeps the low
    // byte: 0103h ends with 3.
    if (endWithChild) endProgram(run, uint8_t(runtime::dosReturnCode()));
    // Must precede readBack, which fills this memory and overwrites the first block's descriptor.
    // No swap file is open yet, hence false.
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

}  // namespace sysop::swap_engine
