#include "sysop/swap_prepare.h"

#include "pc/memory.h"
#include "runtime/dos_file.h"
#include "runtime/dos_services.h"
#include "sysop/shell.h"
#include "sysop/swap_chain.h"
#include "sysop/swap_space.h"

namespace sysop::swap_engine {

namespace {

// What DOS's create-temporary call appends to the directory: a name of
// eight characters and the closing NUL, with room to spare.
constexpr size_t TEMP_NAME_ROOM = 13;

// DOS marks few directories read-only (the stand-in DOS none): a host
// directory without write permission, or on a read-only mount, still
// refuses new files. A place is usable only when a file can be made there;
// the probe is removed at once.
bool canCreateIn(uint16_t psp, const ShortString& dir) {
    ShortString probe = dir;
    const uint8_t last = probe[probe.length() - 1];
    if (last != '\\' && last != '/' && last != ':') probe += '\\';
    if (probe.length() + TEMP_NAME_ROOM >= SwapControl::FILE_NAME_BYTES) return false;
    writeAsciz(psp, uint16_t(resident::CONTROL + SwapControl::FILE_NAME), probe.view());
    uint16_t handle = 0;
    if (runtime::dosCreateTemp(swapFileName(psp), handle) != 0) return false;
    runtime::dosClose(handle);
    runtime::dosDelete(swapFileName(psp));
    return true;
}

bool usableDirectory(const ShortString& dir) {
    uint16_t psp = runtime::currentPsp();
    ShortString path = dir;
    // "C:\TMP\" names the directory as "C:\TMP"; roots keep their backslash.
    while (path.length() > 1 && (path[path.length() - 1] == '\\' || path[path.length() - 1] == '/') &&
           !(path.length() == 3 && path[1] == ':') && !(path.length() == 2 && path[0] == '.'))
        path.resize(path.length() - 1);
    if (path.length() >= SwapControl::FILE_NAME_BYTES) return false;
    // The probe uses the name area too: it goes first, and the directory's
    // name stays there for the caller.
    if (!canCreateIn(psp, dir)) return false;
    writeAsciz(psp, uint16_t(resident::CONTROL + SwapControl::FILE_NAME), path.view());
    uint16_t attributes = 0;
    return runtime::dosGetAttributes(swapFileName(psp), attributes) == 0 &&
           (attributes & runtime::ATTR_DIRECTORY) && !(attributes & runtime::ATTR_READ_ONLY);
}

}  // namespace

// The first of TMP, TEMP, ".\" and "\" that is a directory one may write
// in, as an absolute path ending in "\"; empty when none is.
ShortString swapDirectory() {
    uint16_t psp = runtime::currentPsp();
    const ShortString candidates[] = {ShortString(getShellVariable("TMP")),
                                      ShortString(getShellVariable("TEMP")), ".\\", "\\"};
    for (const ShortString& dir : candidates) {
        if (dir.empty() || !usableDirectory(dir)) continue;
        if (runtime::dosTrueName(swapFileName(psp), pc::FarPtr{resident::CHILD_TAIL, psp}) != 0) continue;
        ShortString full = readAsciz(psp, resident::CHILD_TAIL, 128);
        if (full.empty() || full[full.length() - 1] != '\\') full += '\\';
        if (full.length() + 12 < SwapControl::FILE_NAME_BYTES) return full;
    }
    return {};
}

namespace {

uint16_t prepareEms(Run& run) {
    pc::FarPtr v = runtime::dosGetVector(EMS_INT);
    for (uint16_t i = 0; i < 8; ++i)
        if (pc::peek8(v.seg, uint16_t(EMS_NAME_OFF + i)) != uint8_t(EMS_DEVICE_NAME[i])) return 1;
    pc::Regs r;
    r.setAh(EMS_STATUS);
    if (call(EMS_INT, r).ah() != 0) return 1;
    r = pc::Regs{};
    r.setAh(EMS_VERSION);
    r = call(EMS_INT, r);
    if (r.ah() != 0 || r.al() < EMS_MIN_VERSION) return 1;
    r = pc::Regs{};
    r.setAh(EMS_PAGE_FRAME);
    r = call(EMS_INT, r);
    if (r.ah() != 0) return 1;
    run.control.setPageFrame(r.bx);
    r = pc::Regs{};
    r.setAh(EMS_ALLOCATE);
    r.bx = uint16_t((run.total + EMS_PAGE_PARAGRAPHS - 1) / EMS_PAGE_PARAGRAPHS);
    r = call(EMS_INT, r);
    if (r.ah() != 0) return 1;
    run.control.setHandle(r.dx);
    return 0;
}

uint16_t prepareXms(Run& run) {
    pc::Regs r;
    r.ax = XMS_INSTALLED_CHECK;
    if (call(runtime::MULTIPLEX_INT, r).al() != XMS_INSTALLED) return 1;
    r = pc::Regs{};
    r.ax = XMS_GET_ENTRY;
    r = call(runtime::MULTIPLEX_INT, r);
    pc::FarPtr entry{r.bx, r.es};
    if (entry.isNil()) return 1;
    run.control.setXmsEntry(entry.off, entry.seg);
    r = pc::Regs{};
    r.setAh(XMS_ALLOCATE);
    r.dx = uint16_t((run.total + XMS_KB_PARAGRAPHS - 1) / XMS_KB_PARAGRAPHS);
    pc::farCall(entry, r);
    if (r.ax != 1) return 1;
    run.control.setHandle(r.dx);
    return 0;
}

// DOS 2 has no unique names: GANTRY.SWP, its last character raised while
// such a file exists (past a Z the one before it; the dot is skipped).
bool pickSwapFileName(uint16_t psp, ShortString& name) {
    for (int attempt = 0; attempt < 64; ++attempt) {
        writeAsciz(psp, uint16_t(resident::CONTROL + SwapControl::FILE_NAME), name.view());
        uint16_t attributes = 0;
        if (runtime::dosGetAttributes(swapFileName(psp), attributes) != 0) return true;
        size_t at = name.length() - 1;
        while (at > 0 && (name[at] == 'Z' || name[at] == '.')) --at;
        if (name[at] == '\\') return false;
        ++name[at];
    }
    return false;
}

uint16_t createSwapFile(Run& run, uint16_t options, const ShortString& dir) {
    uint16_t psp = run.psp, nameOff = uint16_t(resident::CONTROL + SwapControl::FILE_NAME);
    uint16_t attributes = (options & swap_option::HIDDEN_SWAP_FILE) ? runtime::ATTR_HIDDEN : 0;
    uint16_t handle = 0;
    int err = 0;
    if (options & swap_option::UNIQUE_SWAP_FILE) {
        writeAsciz(psp, nameOff, dir.view());
        err = runtime::dosCreateTemp(swapFileName(psp), handle, attributes);
    } else {
        ShortString name = dir + SWAP_FILE_NAME;
        if (!pickSwapFileName(psp, name)) return 1;
        err = runtime::dosCreate(swapFileName(psp), handle, attributes);
    }
    if (err) return 1;
    run.control.setHandle(handle);
    run.control.setFileName(readAsciz(psp, nameOff, SwapControl::FILE_NAME_BYTES));
    return 0;
}

// The file is grown to its whole size at once, so a full disk shows now
// and not in the middle of swapping out.
bool preallocate(const Run& run) {
    uint16_t handle = run.control.handle();
    if (!seek(handle, runtime::SEEK_FROM_START, run.total * 16 - 1)) return false;
    uint32_t put = 0;
    if (runtime::dosWriteFar(handle, pc::FarPtr{resident::DESCRIPTOR, run.psp}, 1, put) != 0 || put != 1)
        return false;
    return seek(handle, runtime::SEEK_FROM_START, 0);
}

uint16_t prepareFile(Run& run, uint16_t options, const ShortString& dir) {
    if (createSwapFile(run, options, dir)) return 1;
    bool skip = (options & swap_option::NO_PREALLOCATION) ||
                ((options & swap_option::NETWORK_CHECK) && runtime::dosHandleIsRemote(run.control.handle()));
    if (!skip && !preallocate(run)) {
        runtime::dosClose(run.control.handle());
        deleteSwapFile(run.psp);  // its name is still where DOS wrote it
        return 1;
    }
    return 0;
}

}  // namespace

uint16_t prepare(Run& run, uint16_t options, const ShortString& dir) {
    SwapControl& c = run.control;
    c.setFirstMcb(runtime::firstMcb());
    c.setProgramMcb(uint16_t(run.psp - 1));
    if (!furtherBlocks(c.firstMcb(), run.psp, c.keptEnvironment(), run.blocks))
        return launch_result::CHAIN_BROKEN;
    run.total = uint32_t(run.programParagraphs - RESIDENT_PARAGRAPHS);
    for (uint16_t mcb : run.blocks) run.total += uint32_t(sizeOf(mcb)) + 2;
    c.setFurtherBlocks(uint16_t(run.blocks.size()));
    const uint8_t order[2][3] = {{swap_method::EMS, swap_method::XMS, swap_method::FILE},
                                 {swap_method::XMS, swap_method::EMS, swap_method::FILE}};
    for (uint8_t m : order[(options & swap_option::XMS_BEFORE_EMS) ? 1 : 0]) {
        if (!(options & m)) continue;  // the option bits of the three methods are their codes
        uint16_t failed = m == swap_method::EMS   ? prepareEms(run)
                          : m == swap_method::XMS ? prepareXms(run)
                                                  : prepareFile(run, options, dir);
        if (failed) continue;
        c.setMethod(m);
        return 0;
    }
    c.setMethod(swap_method::NOTHING_PREPARED);
    return launch_result::NO_SWAP_SPACE;
}

}  // namespace sysop::swap_engine
