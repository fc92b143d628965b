// Find first / find next (4Eh/4Fh) and the disk transfer area (1Ah/2Fh).
//
// The matches of a search are listed when it starts (sorted by name, "."
// and ".." first below the root) and kept in a small table; the DTA's
// reserved bytes carry the table key and the next index, the way DOS keeps
// its own search state there, so a program may copy or interleave DTAs.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "pc/dos_paths.h"
#include "pc/dos_state.h"

namespace pc {

namespace {

namespace dta {
constexpr uint16_t DRIVE = 0x00;
constexpr uint16_t TEMPLATE = 0x01;   // 11 bytes, the pattern in FCB form
constexpr uint16_t SEARCH_ATTR = 0x0C;
constexpr uint16_t NEXT_INDEX = 0x0D;
constexpr uint16_t SEARCH_ID = 0x0F;
// Four bytes wide, 11h to 14h, so it ends right before ATTR. The next index and the id before it
// take two bytes each.
constexpr uint16_t GENERATION = 0x11;
constexpr uint16_t ATTR = 0x15;
constexpr uint16_t TIME = 0x16;
constexpr uint16_t DATE = 0x18;
constexpr uint16_t SIZE = 0x1A;
constexpr uint16_t NAME = 0x1E;
constexpr uint16_t NAME_BYTES = 13;
constexpr uint16_t TOTAL = 0x2B;
static_assert(NAME + NAME_BYTES == TOTAL);
}  // namespace dta

// A program can drop a search without reading it to the end, and nothing reports that, so the
// table needs a cap.
constexpr size_t MAX_SEARCHES = 64;
// Twelve characters, enough for a full 8.3 name such as ABCDEFGH.TXT; the thirteenth byte holds
// the closing zero.
constexpr size_t DTA_NAME_MAX = dta::NAME_BYTES - 1;

// MS-DOS 5.0's COMMAND.COM is dated 1991-04-09 05:00.
constexpr uint16_t COMMAND_COM_TIME = 5 << 11;
// Years since 1980 from bit 9, month from bit 5, day in the low bits: 5632 + 128 + 9 = 1689h.
constexpr uint16_t COMMAND_COM_DATE = ((1991 - 1980) << 9) | (4 << 5) | 9;

// Hidden, system and directory entries show up only when the search asks for those bits. Read-only
// and archive are masked off first, so they never exclude an entry. With a search attribute of 0,
// a directory is rejected and a read-only file passes.
bool attrAllowed(uint8_t entryAttr, uint16_t searchAttr) {
    uint8_t special = entryAttr & (dos_attr::HIDDEN | dos_attr::SYSTEM | dos_attr::DIRECTORY);
    return (special & ~searchAttr) == 0;
}

// Fills `e` from the host's stat data. On false `e` is untouched and the caller drops the name, as
// happens with a symbolic link whose target is gone, because stat follows links.
bool hostEntry(const std::string& dir, const std::string& name, FindEntry& e) {
    struct stat st;
    std::string path = dir == "/" ? "/" + name : dir + "/" + name;
    if (::stat(path.c_str(), &st) != 0) return false;
    e.name = dosNameOf(name);
    e.attr = S_ISDIR(st.st_mode) ? dos_attr::DIRECTORY
                                 : uint8_t(dos_attr::ARCHIVE | ((st.st_mode & S_IWUSR) ? 0 : dos_attr::READ_ONLY));
    // The DTA has 32 bits for the size, so a larger file shows FFFFFFFFh instead of a wrapped
    // small number.
    e.size = S_ISDIR(st.st_mode) ? 0 : uint32_t(std::min<int64_t>(st.st_size, 0xFFFFFFFF));
    dosTimeDate(st.st_mtime, e.time, e.date);
    return true;
}

FindEntry commandComEntry() {
    FindEntry e;
    e.name = "COMMAND.COM";
    e.attr = dos_attr::READ_ONLY | dos_attr::ARCHIVE;
    struct stat st;
    // Without an open descriptor, or when fstat fails, the size keeps the default of FindEntry.
    if (dos().commandComFd >= 0 && ::fstat(dos().commandComFd, &st) == 0) e.size = uint32_t(st.st_size);
    e.time = COMMAND_COM_TIME;
    e.date = COMMAND_COM_DATE;
    return e;
}

// A directory that cannot be opened gives no host names and no error; below the root the two dot
// entries are still returned.
std::vector<std::string> hostNames(const std::string& dir, bool root) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    // Added after the sort, since a name starting with a character below the dot, such as "!",
    // would otherwise come first.
    if (!root) names.insert(names.begin(), {".", ".."});
    return names;
}

// Matches of a wildcard pattern in its directory. Names that cannot be
// written into the DTA's 13 bytes are left out of wildcard listings.
std::vector<FindEntry> listMatches(const ResolvedPath& p, uint16_t attr) {
    std::vector<FindEntry> out;
    const std::string pattern = dosNameOf(p.parts.back());
    if (p.isVirtual) {
        FindEntry e = commandComEntry();
        if (dosWildcardMatch(pattern, e.name) && attrAllowed(e.attr, attr)) out.push_back(e);
        return out;
    }
    std::string dir = parentHostDir(p);
    // A single path part means the pattern sits directly in the root, which has no dot entries.
    for (const std::string& n : hostNames(dir, p.parts.size() == 1)) {
        const std::string shown = dosNameOf(n);
        // Both tests need only the name, so they run before hostEntry has to stat the file.
        if (shown.size() > DTA_NAME_MAX || !dosWildcardMatch(pattern, shown)) continue;
        FindEntry e;
        if (hostEntry(dir, n, e) && attrAllowed(e.attr, attr)) out.push_back(e);
    }
    return out;
}

// A name without wildcards: the one entry the path names, if any. A long
// name is still found (so existence checks work) and shows cut in the DTA.
std::vector<FindEntry> exactMatch(const ResolvedPath& p, uint16_t attr) {
    std::vector<FindEntry> out;
    // The root itself has no parts and therefore no entry to report.
    if (!p.exists || p.parts.empty()) return out;
    FindEntry e;
    if (p.commandCom) e = commandComEntry();
    else if (!hostEntry(parentHostDir(p), p.parts.back(), e)) return out;
    // The attribute filter holds for exact names too: a directory is not found unless the search
    // asks for directories.
    if (attrAllowed(e.attr, attr)) out.push_back(e);
    return out;
}

void writeTemplate(const ResolvedPath& p, uint16_t attr) {
    FarPtr d = dos().dta;
    std::string pattern = p.parts.empty() ? std::string() : dosNameOf(p.parts.back());
    size_t dot = pattern.rfind('.');
    std::string base = pattern.substr(0, dot), ext = dot == std::string::npos ? "" : pattern.substr(dot + 1);
    auto field = [](const std::string& s, size_t width) {
        std::string f;
        for (char c : s) {
            if (f.size() >= width) break;
            if (c == '*') {
                f.append(width - f.size(), '?');
                break;
            }
            f += char(std::toupper(static_cast<unsigned char>(c)));
        }
        f.resize(width, ' ');
        return f;
    };
    std::string fcb = field(base, 8) + field(ext, 3);
    // The sum is cut to 16 bits, so an offset near the end of the segment wraps within it, here
    // and in the other DTA writes.
    poke8(d.seg, uint16_t(d.off + dta::DRIVE), uint8_t(p.drive + 1));
    for (uint16_t i = 0; i < 11; ++i) poke8(d.seg, uint16_t(d.off + dta::TEMPLATE + i), uint8_t(fcb[i]));
    poke8(d.seg, uint16_t(d.off + dta::SEARCH_ATTR), uint8_t(attr));
}

void writeEntry(const FindEntry& e) {
    FarPtr d = dos().dta;
    poke8(d.seg, uint16_t(d.off + dta::ATTR), e.attr);
    poke16(d.seg, uint16_t(d.off + dta::TIME), e.time);
    poke16(d.seg, uint16_t(d.off + dta::DATE), e.date);
    poke32(d.seg, uint16_t(d.off + dta::SIZE), e.size);
    for (uint16_t i = 0; i < dta::NAME_BYTES; ++i) {
        // The bytes after the name are zeroed, so nothing of a longer earlier name remains.
        uint8_t c = i < DTA_NAME_MAX && i < e.name.size() ? uint8_t(e.name[i]) : 0;
        poke8(d.seg, uint16_t(d.off + dta::NAME + i), c);
    }
}

void writeSearchState(uint16_t id, uint32_t generation, uint16_t next) {
    FarPtr d = dos().dta;
    poke16(d.seg, uint16_t(d.off + dta::NEXT_INDEX), next);
    poke16(d.seg, uint16_t(d.off + dta::SEARCH_ID), id);
    poke32(d.seg, uint16_t(d.off + dta::GENERATION), generation);
}

uint16_t rememberSearch(std::vector<FindEntry>&& matches, uint32_t& generation) {
    DosState& s = dos();
    if (s.searches.size() >= MAX_SEARCHES) {
        // Generations grow with each stored search and are not renewed by find next, so the
        // smallest belongs to the search started first.
        auto oldest = std::min_element(s.searches.begin(), s.searches.end(), [](const auto& a, const auto& b) {
            return a.second.generation < b.second.generation;
        });
        s.searches.erase(oldest);
    }
    // Id 0 is kept for "no stored search", and ids still in use are skipped after the counter
    // wraps.
    uint16_t id = s.nextSearchId;
    while (id == 0 || s.searches.count(id)) ++id;
    s.nextSearchId = uint16_t(id + 1);
    generation = ++s.searchGeneration;
    s.searches[id] = FindSearch{std::move(matches), generation};
    return id;
}

void fnFindFirst(Regs& r) {
    std::string path;
    if (!readAsciz(r.ds, r.dx, path)) return dosFail(r, dos_error::PATH_NOT_FOUND);
    ResolvedPath p;
    if (uint16_t e = resolveDosPath(path, p, PathUse::PATTERN)) return dosFail(r, e);
    if (r.cx == dos_attr::VOLUME) return dosFail(r, dos_error::NO_MORE_FILES);  // no labels here
    std::vector<FindEntry> matches = p.hasWildcards ? listMatches(p, r.cx) : exactMatch(p, r.cx);
    if (matches.empty()) return dosFail(r, dos_error::NO_MORE_FILES);
    // The DTA is written only from here on, so a failed find first leaves its contents alone.
    writeTemplate(p, r.cx);
    writeEntry(matches.front());
    uint16_t id = 0;
    uint32_t generation = 0;
    // A single match needs no table slot: id stays 0 and the next 4Fh reports no more files. The
    // move empties `matches`, so its first entry must be written before.
    if (matches.size() > 1) id = rememberSearch(std::move(matches), generation);
    writeSearchState(id, generation, 1);
    r.ax = 0;
    dosOk(r);
}

void fnFindNext(Regs& r) {
    FarPtr d = dos().dta;
    uint16_t id = peek16(d.seg, uint16_t(d.off + dta::SEARCH_ID));
    uint32_t generation = peek32(d.seg, uint16_t(d.off + dta::GENERATION));
    uint16_t next = peek16(d.seg, uint16_t(d.off + dta::NEXT_INDEX));
    auto it = dos().searches.find(id);
    // The DTA is program memory and may hold stale values. The generation tells an old search from
    // a newer one that reuses its id.
    if (id == 0 || it == dos().searches.end() || it->second.generation != generation ||
        next >= it->second.matches.size())
        return dosFail(r, dos_error::NO_MORE_FILES);
    writeEntry(it->second.matches[next]);
    writeSearchState(id, generation, uint16_t(next + 1));
    // The slot is freed with the last match. With three matches, the second 4Fh returns index 2
    // and erases the search.
    if (size_t(next) + 1 >= it->second.matches.size()) dos().searches.erase(it);
    r.ax = 0;
    dosOk(r);
}

// FarPtr takes the offset first, then the segment.
void fnSetDta(Regs& r) { dos().dta = FarPtr{r.dx, r.ds}; }

void fnGetDta(Regs& r) {
    r.es = dos().dta.seg;
    r.bx = dos().dta.off;
}

}  // namespace

void installFindFunctions() {
    auto& f = dos().functions;
    f[0x1A] = fnSetDta;
    f[0x2F] = fnGetDta;
    f[0x4E] = fnFindFirst;
    f[0x4F] = fnFindNext;
}

}  // namespace pc
