#include "term/share_files.h"

#include <algorithm>

#include "pc/cpu.h"
#include "runtime/dos_file.h"
#include "runtime/io_check.h"

namespace term {

namespace {

constexpr uint8_t DOS_INT = 0x21;
constexpr uint16_t FN_GET_ATTRIBUTES = 0x4300;
constexpr uint16_t ATTR_VOLUME_LABEL = 0x08;
constexpr uint16_t ATTR_DIRECTORY = 0x10;

// The ASCIZ name goes into the runtime's transfer area, in the room it keeps
// for a path after its data, since DOS reads names from emulated memory.
bool placeName(std::string_view name, pc::Regs& r) {
    pc::FarPtr area = runtime::transferArea();
    if (area.isNil()) return false;
    uint32_t at = runtime::farAdvance(area, runtime::TRANSFER_BYTES).linear();
    pc::writeBlock(at, name.data(), name.size());
    *pc::linearPtr(at + uint32_t(name.size())) = 0;
    r.ds = uint16_t(at >> 4);
    r.dx = uint16_t(at & 0x0F);
    return true;
}

}  // namespace

uint8_t shareModeFor(bool othersRead, bool othersWrite) {
    uint8_t sharing = othersRead ? (othersWrite ? SHARE_DENY_NONE : SHARE_DENY_WRITE)
                                 : (othersWrite ? SHARE_DENY_READ : SHARE_DENY_ALL);
    return uint8_t(SHARE_ACCESS_READ_WRITE | sharing);
}

bool fileExists(std::string_view name) {
    name = name.substr(0, std::min(name.size(), FILE_NAME_LIMIT));
    // A wildcard would make "is this file there" into "is any file there".
    if (name.empty() || name.find_first_of("*?") != std::string_view::npos) return false;
    pc::Regs r;
    if (!placeName(name, r)) return false;
    r.ax = FN_GET_ATTRIBUTES;
    r.flags = pc::Regs::CARRY;  // an absent handler reads as "not found"
    pc::intr(DOS_INT, r);
    if (r.carry()) return false;
    return (r.cx & (ATTR_DIRECTORY | ATTR_VOLUME_LABEL)) == 0;
}

void setShareMode(bool othersRead, bool othersWrite) {
    runtime::setFileMode(shareModeFor(othersRead, othersWrite));
}

void assignSharedText(runtime::TextFile& file, std::string_view name, bool othersRead,
                      bool othersWrite) {
    runtime::assign(file, name, SHARED_TEXT_BUFFER);
    // The mode belongs to this file, so an open long after the assignment
    // still shares as asked, whatever other modules set in between.
    file.openMode = shareModeFor(othersRead, othersWrite);
    file.createOnAppend = true;
}

uint8_t textFileState(const runtime::TextFile& file) {
    switch (file.mode) {
    case runtime::TextMode::INPUT: return 2;
    case runtime::TextMode::OUTPUT: return 3;
    case runtime::TextMode::INOUT: return 4;
    case runtime::TextMode::CLOSED: break;
    }
    return 1;
}

}  // namespace term
