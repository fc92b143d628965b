#include "term/share_files.h"

#include <algorithm>

#include "runtime/dos_file.h"
#include "runtime/dos_services.h"
#include "runtime/io_check.h"

namespace term {

uint8_t shareModeFor(bool othersRead, bool othersWrite) {
    uint8_t sharing = othersRead ? (othersWrite ? SHARE_DENY_NONE : SHARE_DENY_WRITE)
                                 : (othersWrite ? SHARE_DENY_READ : SHARE_DENY_ALL);
    return uint8_t(SHARE_ACCESS_READ_WRITE | sharing);
}

bool fileExists(std::string_view name) {
    name = name.substr(0, std::min(name.size(), FILE_NAME_LIMIT));
    // A wildcard would make "is this file there" into "is any file there".
    if (name.empty() || name.find_first_of("*?") != std::string_view::npos) return false;
    uint16_t attributes = 0;
    if (runtime::dosGetAttributes(name, attributes) != 0) return false;
    return (attributes & (runtime::ATTR_DIRECTORY | runtime::ATTR_VOLUME)) == 0;
}

void setShareMode(bool othersRead, bool othersWrite) {
    runtime::setFileMode(shareModeFor(othersRead, othersWrite));
}

void assignSharedText(runtime::TextFile& file, std::string_view name, bool othersRead,
                      bool othersWrite, size_t bufferSize) {
    runtime::assign(file, name, bufferSize);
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
