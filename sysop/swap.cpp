/*
 * Runs a child program, moving the door out of conventional memory first when the chosen method
 * swaps. swapAndRun checks the arguments, gathers the run's data in one Run and picks or prepares
 * the method; swapOutAndRun writes the memory out, builds the resident part and runs the child
 * through it. Failures found before the child starts return a launch code after the saved area is
 * put back. g_state keeps figures of the last run.
 */
#include "sysop/swap.h"

#include <algorithm>
#include <vector>

#include "pc/memory.h"
#include "runtime/dos_file.h"
#include "runtime/dos_services.h"
#include "runtime/module_reset.h"
#include "runtime/system.h"
#include "sysop/swap_chain.h"
#include "sysop/swap_prepare.h"
#include "sysop/swap_resident.h"
#include "sysop/swap_resident_code.h"
#include "sysop/swap_run.h"
#include "sysop/swap_space.h"

namespace sysop {

using namespace swap_engine;

namespace {

SwapState g_state;
const runtime::ModuleReset registeredReset{runtime::Layer::SYSOP, startSwapEngine};

// --- swapping out -------------------------------------------------------------------

uint16_t swapOut(Run& run) {
    Stream s = streamOf(run.psp, run.control);
    if (!transfer(s, linearOf(uint16_t(run.psp + RESIDENT_PARAGRAPHS)),
                  uint32_t(run.programParagraphs - RESIDENT_PARAGRAPHS), true))
        return launch_result::SWAP_WRITE_ERROR;
    std::vector<uint16_t> now;
    // The chain is walked again because every block noted in run.blocks must still be on it;
    // otherwise the wrong memory would be written out.
    if (!furtherBlocks(run.control.firstMcb(), run.psp, run.control.keptEnvironment(), now))
        return launch_result::CHAIN_BROKEN;
    for (size_t i = 0; i < run.blocks.size(); ++i) {
        uint16_t mcb = run.blocks[i];
        if (std::find(now.begin(), now.end(), mcb) == now.end()) return launch_result::CHAIN_BROKEN;
        uint16_t size = sizeOf(mcb);
        // The descriptor goes out as one paragraph ahead of its block, and the next block reuses
        // its place. Its last value counts the blocks still to come: 2, 1, 0 for three. Size + 1
        // takes in the MCB itself.
        putDescriptor(run.psp, mcb, size, 0, uint16_t(size + 1), uint16_t(run.blocks.size() - i - 1));
        if (!transfer(s, linearOf(run.psp) + resident::DESCRIPTOR, 1, true) ||
            !transfer(s, linearOf(mcb), uint32_t(size) + 1, true))
            return launch_result::SWAP_WRITE_ERROR;
    }
    return 0;
}

// Swap out, build the resident part and run the child, read back.
uint16_t swapOutAndRun(Run& run, const ShortString& program, const ShortString& tail, const Redirections& rd) {
    uint8_t method = run.control.method();
    if (swapping(method)) {
        uint16_t e = swapOut(run);
        bool fileOpen = method == swap_method::FILE;
        // The file is opened again for reading back.
        if (!e && fileOpen) {
            // Cleared before the close, so after a failed close releaseSwapSpace is not told the
            // file is open.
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
    // On failure the handle table is put back first, then the swap space released, then the saved
    // area restored.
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

// Free memory is tested first, so a child that fits runs unswapped whatever the options. The test
// is strict: 4096 paragraphs needed with a largest block of 4096 goes on to the options.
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

// Short names are filled up with zeros, long ones cut to FILE_NAME_BYTES - 1 characters.
void SwapControl::setFileName(const ShortString& name) {
    for (size_t i = 0; i < FILE_NAME_BYTES; ++i) bytes[FILE_NAME + i] = i < name.length() ? name[i] : 0;
    bytes[FILE_NAME + FILE_NAME_BYTES - 1] = 0;
}

SwapState& swapState() { return g_state; }
// Resets the read-back failure hook too, so the hook has to be set after this.
void startSwapEngine() { g_state = SwapState{}; }
void setReadBackFailureHook(ReadBackFailureHook hook) { g_state.readBackFailed = hook; }

uint16_t swapAndRun(const ShortString& program, const ShortString& tail, uint16_t options, uint16_t needed,
                    const ChildEnvironment& environment, const Redirections& redirections) {
    // Tested before anything is changed, so nothing needs undoing. A tail of exactly the limit
    // passes, a path of exactly the limit does not.
    if (tail.length() > CHILD_TAIL_LIMIT) return launch_result::TAIL_TOO_LONG;
    if (program.length() >= PROGRAM_PATH_LIMIT) return launch_result::PATH_TOO_LONG;
    Run run;
    run.psp = runtime::currentPsp();
    run.programParagraphs = sizeOf(uint16_t(run.psp - 1));
    run.environment = environment;
    uint16_t envSeg = pc::peek16(run.psp, resident::ENVIRONMENT);
    // The MCB lies one paragraph below its block; segment 0 stays 0 instead of wrapping to FFFFh.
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

    // No return may come between release and retake; swapOutAndRun hands back its errors as a
    // result, so the vectors are retaken after those too.
    runtime::runtimeReleaseVectors();
    uint16_t result = swapOutAndRun(run, program, tail, redirections);
    runtime::runtimeRetakeVectors();
    return result;
}

}  // namespace sysop
