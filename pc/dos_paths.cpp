/*
 * Translates between DOS and host paths and answers the INT 21h calls for drives and directories.
 * resolveDosPath is the centre: it reduces the text to components, then walks them on the host or
 * the virtual drive, and its ResolvedPath feeds chdir, mkdir, rmdir, truename and dosResolve. The
 * shared state is dos().currentDrive and dos().drives, whose roots and current directories are
 * kept as host names. bootPaths has to map the drives before a path is resolved in either
 * direction, since an unmapped drive is refused or skipped.
 */
#include "pc/dos_paths.h"

#include "pc/cp437.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>

namespace pc {

namespace {

constexpr uint8_t LAST_DRIVE = DRIVE_COUNT;  // 0Eh reports drives A: .. Z:
constexpr const char* COMMAND_COM_NAME = "COMMAND.COM";

// Free-space answer (36h): 512-byte sectors, 32 KiB clusters, counts held
// to 16 bits as DOS 5 reports them (at most 2 GiB).
constexpr uint16_t BYTES_PER_SECTOR = 512;
constexpr uint16_t SECTORS_PER_CLUSTER = 64;
constexpr uint64_t BYTES_PER_CLUSTER = uint64_t(BYTES_PER_SECTOR) * SECTORS_PER_CLUSTER;

bool isSeparator(char c) { return c == '\\' || c == '/'; }

// The root is special because it already ends in "/": joining "/" and "etc" gives "/etc", not
// "//etc".
std::string hostJoin(const std::string& dir, const std::string& name) {
    return dir == "/" ? "/" + name : dir + "/" + name;
}

// `count` may be less than parts.size(); parentHostDir uses that to leave off the last component.
std::string hostPathOf(const Drive& d, const std::vector<std::string>& parts, size_t count) {
    std::string host = d.hostRoot;
    for (size_t i = 0; i < count; ++i) host = hostJoin(host, parts[i]);
    return host;
}

// Takes host names and converts each to its DOS form. The root comes out as "C:\" because that
// separator belongs to the prefix, so the loop adds one only between components.
std::string dosPathOf(int drive, const std::vector<std::string>& parts) {
    std::string s;
    s += char('A' + drive);
    s += ":\\";
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) s += '\\';
        s += dosNameOf(parts[i]);
    }
    return s;
}

// Both paths must be in canonical form, as this compares text only. The test for "/" after the
// prefix keeps root "/srv/a" from claiming "/srv/ab".
bool insideRoot(const std::string& root, const std::string& real) {
    if (root == "/") return true;
    return real == root || (real.size() > root.size() && real.compare(0, root.size(), root) == 0 &&
                            real[root.size()] == '/');
}

// Empty on failure, which includes a path that doesn't exist; callers treat the empty string as
// "no answer".
std::string realPath(const std::string& p) {
    char buf[PATH_MAX];
    return ::realpath(p.c_str(), buf) ? std::string(buf) : std::string();
}

// One host name looked up in a host directory: the exact name when it
// exists, else the first (in byte order) that equals it without regard to
// case.
struct Match {
    bool found = false;
    bool isDir = false;
    bool isLink = false;
    bool dangling = false;
    std::string name;
};

// lstat comes first so that a symlink with a missing target still counts as found. For a link,
// stat then overwrites `st`, so isDir describes the target rather than the link.
Match statMatch(const std::string& dir, const std::string& name) {
    Match m;
    struct stat st;
    std::string path = hostJoin(dir, name);
    if (::lstat(path.c_str(), &st) != 0) return m;
    m.found = true;
    m.name = name;
    if (S_ISLNK(st.st_mode)) {
        m.isLink = true;
        if (::stat(path.c_str(), &st) != 0) {
            m.dangling = true;
            return m;
        }
    }
    m.isDir = S_ISDIR(st.st_mode);
    return m;
}

// readdir returns names in no fixed order, so the smallest match is kept to make the choice
// repeatable: with "Foo" and "FOO" present, "foo" gives "FOO", as 'O' sorts before 'o'. A
// directory that can't be opened counts as having no match.
Match matchHostName(const std::string& dir, const std::string& name) {
    Match exact = statMatch(dir, name);
    if (exact.found) return exact;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return exact;
    std::string best;
    bool any = false;
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        if (asciiEqualNoCase(n, name) && (!any || n < best)) {
            best = n;
            any = true;
        }
    }
    ::closedir(d);
    return any ? statMatch(dir, best) : exact;
}

// One DOS component in a host directory: the host name it stands for, or
// else the host name whose bytes it is (a name with no CP437 form shows
// as its own bytes). A missing name keeps its host form, to be created.
Match matchComponent(const std::string& dir, const std::string& dosName) {
    const std::string host = cp437NameToUtf8(dosName);
    Match m = matchHostName(dir, host);
    // The second lookup is for host names that have no CP437 form and were shown as raw bytes. It
    // is skipped when the conversion changed nothing, as it would repeat the first.
    if (!m.found && host != dosName) m = matchHostName(dir, dosName);
    if (!m.found) m.name = host;
    return m;
}

// DOS ignores trailing dots of a name ("README." is README).
std::string trimTrailingDots(const std::string& s) {
    // "." and ".." must survive here. A name made only of three or more dots becomes empty, which
    // lexicalParts refuses.
    if (s == "." || s == "..") return s;
    size_t n = s.size();
    while (n > 0 && s[n - 1] == '.') --n;
    return s.substr(0, n);
}

// Wildcards and ":" are not listed, because resolveDosPath judges them by where they stand in the
// path.
bool badNameChar(unsigned char c) {
    return c < 0x20 || c == '"' || c == '<' || c == '>' || c == '|';
}

bool hasWild(const std::string& s) { return s.find_first_of("*?") != std::string::npos; }

// Splits the text after the drive into components, applying "." and "..".
uint16_t lexicalParts(const std::string& rest, const Drive& d, std::vector<std::string>& parts,
                      bool& dirRef) {
    bool absolute = !rest.empty() && isSeparator(rest[0]);
    parts.clear();
    // The current directory is stored as host names but resolveHost expects DOS names, so it is
    // converted back before the new components are added.
    if (!absolute)
        for (const std::string& p : d.cwd) parts.push_back(dosNameOf(p));
    // dirRef means the text can only name a directory: it is empty, ends in a separator, or (set
    // in the loop) ends in "." or "..".
    dirRef = rest.empty() || isSeparator(rest.back());
    size_t i = 0;
    while (i <= rest.size()) {
        size_t j = i;
        while (j < rest.size() && !isSeparator(rest[j])) ++j;
        std::string tok = rest.substr(i, j - i);
        // Steps past the separator. After the final token i is rest.size() + 1, so `i >
        // rest.size()` below means "this was the last one": for "A\.." the ".." ends at j = 4 and
        // leaves i = 5.
        i = j + 1;
        if (tok.empty() || tok == ".") {
            if (tok == "." && i > rest.size()) dirRef = true;
            continue;
        }
        if (tok == "..") {
            if (parts.empty()) return dos_error::PATH_NOT_FOUND;  // above the root
            parts.pop_back();
            if (i > rest.size()) dirRef = true;
            continue;
        }
        tok = trimTrailingDots(tok);
        if (tok.empty()) return dos_error::PATH_NOT_FOUND;
        parts.push_back(tok);
    }
    return 0;
}

// The virtual drive holds just its root and COMMAND.COM. Another single name still returns 0 but
// with exists false, so the caller decides what a missing file means.
uint16_t resolveVirtual(const std::vector<std::string>& parts, bool dirRef, ResolvedPath& out) {
    out.isVirtual = true;
    if (parts.empty()) {
        out.exists = out.isDir = true;
        return 0;
    }
    if (parts.size() > 1 || (dirRef && !parts.empty())) return dos_error::PATH_NOT_FOUND;
    if (asciiEqualNoCase(parts[0], COMMAND_COM_NAME)) {
        // `parts` is a reference to out.parts, so this changes both; it replaces the caller's
        // spelling with the standard one.
        out.parts = {COMMAND_COM_NAME};
        out.exists = out.commandCom = true;
    }
    return 0;
}

// Walks down from the drive's root, replacing the DOS names in out.parts with the host names they
// matched. out.drive must be set already, as parentHostDir reads it.
uint16_t resolveHost(const Drive& d, bool dirRef, ResolvedPath& out) {
    std::vector<std::string>& parts = out.parts;
    std::string host = d.hostRoot;
    bool sawLink = false;
    for (size_t i = 0; i < parts.size(); ++i) {
        bool last = i + 1 == parts.size();
        // A pattern names no single file, so it is converted but not looked up, and exists stays
        // false.
        if (last && out.hasWildcards) {
            parts[i] = cp437NameToUtf8(parts[i]);
            break;
        }
        Match m = matchComponent(host, parts[i]);
        if (!m.found) {
            // Only the last component may be missing, and only if it need not be a directory:
            // "NEW" succeeds with exists false so that it can be created, while "NEW\" or "NEW\X"
            // gives 03h.
            if (!last || dirRef) return dos_error::PATH_NOT_FOUND;
            parts[i] = m.name;
            break;
        }
        if (m.dangling) return dos_error::ACCESS_DENIED;  // would create through it
        sawLink = sawLink || m.isLink;
        parts[i] = m.name;
        host = hostJoin(host, m.name);
        if (!last && !m.isDir) return dos_error::PATH_NOT_FOUND;
        if (last) {
            if (dirRef && !m.isDir) return dos_error::PATH_NOT_FOUND;
            out.exists = true;
            out.isDir = m.isDir;
        }
    }
    if (parts.empty()) out.exists = out.isDir = true;
    // Without a symlink the path can't leave the root, because lexicalParts has already removed
    // "..". A missing name or a pattern has no real path of its own, so its parent is checked
    // instead.
    if (sawLink) {
        std::string real = realPath(out.exists ? host : parentHostDir(out));
        if (real.empty() || !insideRoot(d.hostRoot, real)) return dos_error::ACCESS_DENIED;
    }
    // Rebuilt from parts because the walk stops before adding a missing name or a pattern to
    // `host`.
    out.host = hostPathOf(d, parts, parts.size());
    return 0;
}

}  // namespace

std::string dosNameOf(const std::string& hostName) {
    return utf8NameToCp437(hostName).value_or(hostName);
}

// Compares byte by byte. The casts matter, since tolower is undefined for negative char values,
// which bytes from 80h up can be.
bool asciiEqualNoCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// The range test must come first, as it guards the array index; handlers pass numbers straight
// from DL.
bool driveValid(int drive) {
    return drive >= 0 && drive < DRIVE_COUNT && dos().drives[size_t(drive)].mapped;
}

int driveOfPath(const std::string& path) {
    if (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0])))
        return std::toupper(static_cast<unsigned char>(path[0])) - 'A';
    return dos().currentDrive;
}

// Indexes the table unchecked, so the caller validates the drive first, as fnGetCwd does. Empty at
// the root.
std::string currentDirText(int drive) {
    std::string s;
    for (const std::string& p : dos().drives[size_t(drive)].cwd) {
        if (!s.empty()) s += '\\';
        s += dosNameOf(p);
    }
    return s;
}

// For the root itself there is no last component to drop, so the result is the root again.
std::string parentHostDir(const ResolvedPath& p) {
    const Drive& d = dos().drives[size_t(p.drive)];
    return hostPathOf(d, p.parts, p.parts.empty() ? 0 : p.parts.size() - 1);
}

// Runs from cheap text checks to host lookups and returns the first error. After an error `out`
// may be partly filled, so its fields count only when the result is 0.
uint16_t resolveDosPath(const std::string& path, ResolvedPath& out, PathUse use) {
    out = ResolvedPath{};
    if (path.empty()) return dos_error::FILE_NOT_FOUND;
    for (char c : path)
        if (badNameChar(static_cast<unsigned char>(c))) return dos_error::PATH_NOT_FOUND;
    out.drive = driveOfPath(path);
    if (!driveValid(out.drive)) return dos_error::PATH_NOT_FOUND;
    std::string rest = (path.size() >= 2 && path[1] == ':') ? path.substr(2) : path;
    if (rest.find(':') != std::string::npos) return dos_error::PATH_NOT_FOUND;
    const Drive& d = dos().drives[size_t(out.drive)];
    bool dirRef = false;
    if (uint16_t e = lexicalParts(rest, d, out.parts, dirRef)) return e;
    // Position is judged before use: "A*\B" gives 03h in either mode, while "A*.TXT" gives 02h
    // only when a plain name was wanted.
    for (size_t i = 0; i < out.parts.size(); ++i) {
        if (!hasWild(out.parts[i])) continue;
        if (i + 1 < out.parts.size() || dirRef) return dos_error::PATH_NOT_FOUND;
        if (use != PathUse::PATTERN) return dos_error::FILE_NOT_FOUND;
        out.hasWildcards = true;
    }
    uint16_t e = d.isVirtual ? resolveVirtual(out.parts, dirRef, out) : resolveHost(d, dirRef, out);
    if (e) return e;
    // Built after the walk, so it carries the host's spelling: "c:\dir\FILE.TXT" found as
    // Dir/File.txt becomes "C:\Dir\File.txt". The length is checked here because the current
    // directory and ".." change it.
    out.dos = dosPathOf(out.drive, out.parts);
    if (out.dos.size() > DOS_PATH_LIMIT) return dos_error::PATH_NOT_FOUND;
    return 0;
}

// Works on copies so that trailing slashes can be removed: insideRoot looks for "/" right after
// the root and would miss files under "/data/". A lone "/" is kept.
bool hostWriteProtected(const std::string& host) {
    for (std::string p : dos().faults.readOnly) {
        while (p.size() > 1 && p.back() == '/') p.pop_back();
        if (insideRoot(p, host)) return true;
    }
    return false;
}

namespace {

// A name without a dot gets an empty extension, so "*.*" matches README, and "*." matches only
// names without one. "A.TAR.GZ" splits into "A.TAR" and "GZ".
void splitField(const std::string& s, std::string& base, std::string& ext) {
    size_t dot = s.rfind('.');
    if (s == "." || s == ".." || dot == std::string::npos) {
        base = s;
        ext.clear();
    } else {
        base = s.substr(0, dot);
        ext = s.substr(dot + 1);
    }
}

// "AB?" matches "AB" and "ABC" but not "ABCD". Text after "*" is ignored, so "A*Z" also matches
// "AB".
bool fieldMatch(const std::string& p, const std::string& n) {
    size_t j = 0;
    for (char pc : p) {
        if (pc == '*') return true;
        if (pc == '?') {
            if (j < n.size()) ++j;
            continue;
        }
        if (j >= n.size() || std::tolower(static_cast<unsigned char>(pc)) !=
                                 std::tolower(static_cast<unsigned char>(n[j])))
            return false;
        ++j;
    }
    return j == n.size();
}

}  // namespace

bool dosWildcardMatch(const std::string& pattern, const std::string& name) {
    std::string pb, pe, nb, ne;
    splitField(pattern, pb, pe);
    splitField(name, nb, ne);
    return fieldMatch(pb, nb) && fieldMatch(pe, ne);
}

// --- boot ---------------------------------------------------------------------

namespace {

// The drive whose root holds `real` most closely (the longest root; the
// lowest letter among equals), with the components below it.
bool driveForHost(const std::string& real, int& drive, std::vector<std::string>& parts) {
    size_t bestLen = 0;
    drive = -1;
    for (int i = 0; i < DRIVE_COUNT; ++i) {
        const Drive& d = dos().drives[size_t(i)];
        if (!d.mapped || d.isVirtual || !insideRoot(d.hostRoot, real)) continue;
        // Strictly longer, so that among equal roots the lower letter found first stays.
        if (drive < 0 || d.hostRoot.size() > bestLen) {
            drive = i;
            bestLen = d.hostRoot.size();
        }
    }
    if (drive < 0) return false;
    parts.clear();
    // Root "/" has length 1, but its slash is kept here; the loop drops empty pieces, so "/home/u"
    // gives "home" and "u" either way.
    std::string below = real.substr(bestLen == 1 ? 0 : bestLen);
    size_t i = 0;
    while (i < below.size()) {
        size_t j = below.find('/', i);
        if (j == std::string::npos) j = below.size();
        if (j > i) parts.push_back(below.substr(i, j - i));
        i = j + 1;
    }
    return true;
}

// A path that isn't an existing directory leaves the drive as it was. The real path is stored
// because insideRoot compares it with other resolved paths.
void mapDrive(int drive, const std::string& dir) {
    std::string real = realPath(dir);
    struct stat st;
    if (real.empty() || ::stat(real.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    Drive& d = dos().drives[size_t(drive)];
    d.mapped = true;
    d.hostRoot = real;
}

// The host's working directory becomes the current drive and directory.
// When no drive reaches it, or its DOS form would be too long for DOS's
// buffers, it gets a drive letter of its own (as SUBST would give it).
void currentFromHost() {
    char buf[PATH_MAX];
    std::string cwd = ::getcwd(buf, sizeof buf) ? realPath(buf) : std::string();
    int drive = 0;
    std::vector<std::string> parts;
    if (!cwd.empty() && driveForHost(cwd, drive, parts) &&
        dosPathOf(drive, parts).size() <= DOS_PATH_LIMIT) {
        dos().currentDrive = drive;
        dos().drives[size_t(drive)].cwd = parts;
        return;
    }
    // Takes the first free letter from D: up to the one before the command drive. The host
    // directory becomes that drive's root.
    for (int i = 3; i < COMMAND_DRIVE && !cwd.empty(); ++i) {
        Drive& d = dos().drives[size_t(i)];
        if (d.mapped) continue;
        d.mapped = true;
        d.hostRoot = cwd;
        dos().currentDrive = i;
        return;
    }
    dos().currentDrive = 2;
}

}  // namespace

// A path that doesn't exist yet is matched as written, so a file still to be created can get a DOS
// name. No value comes back when no drive reaches it or the result is too long.
std::optional<std::string> dosPathForHost(const std::string& hostPath) {
    std::string real = realPath(hostPath);
    if (real.empty()) real = hostPath;
    int drive = 0;
    std::vector<std::string> parts;
    if (!driveForHost(real, drive, parts)) return std::nullopt;
    std::string s = dosPathOf(drive, parts);
    if (s.size() > DOS_PATH_LIMIT) return std::nullopt;
    return s;
}

std::string dosHostCurrentDirectory() {
    const Drive& d = dos().drives[size_t(dos().currentDrive)];
    if (!d.mapped || d.isVirtual) return {};
    return hostPathOf(d, d.cwd, d.cwd.size());
}

uint16_t dosResolve(const std::string& dosPath, HostPath& out) {
    ResolvedPath p;
    out = HostPath{};
    if (uint16_t e = resolveDosPath(dosPath, p)) return e;
    out.host = p.host;
    out.dos = p.dos;
    out.exists = p.exists;
    out.directory = p.isDir;
    out.commandProcessor = p.commandCom;
    return 0;
}

// The order matters: currentFromHost searches the mapped roots and hands out unmapped letters, so
// it has to run last.
void bootPaths(const Config& cfg) {
    // Config drives run from C: (index 0); C: is the host root unless set.
    for (size_t i = 0; i < cfg.drives.size(); ++i) {
        int drive = int(i) + 2;
        if (drive >= COMMAND_DRIVE) break;
        const std::string& dir = cfg.drives[i];
        if (!dir.empty()) mapDrive(drive, dir);
        else if (drive == 2) mapDrive(drive, "/");
    }
    Drive& z = dos().drives[COMMAND_DRIVE];
    z.mapped = z.isVirtual = true;
    currentFromHost();
}

// --- INT 21h functions -----------------------------------------------------

namespace {

// An invalid drive is ignored and AL is the same either way; a program can ask 19h to see whether
// the change took effect.
void fnSelectDrive(Regs& r) {
    if (driveValid(r.dl())) dos().currentDrive = r.dl();
    r.setAl(LAST_DRIVE);
}

void fnCurrentDrive(Regs& r) { r.setAl(uint8_t(dos().currentDrive)); }

// The drive of DL for 36h/47h: 0 the current one, 1 A:, ...
int driveFromDl(uint8_t dl) { return dl == 0 ? dos().currentDrive : dl - 1; }

// On failure the error is already in the registers, so the handler just returns.
bool pathArg(Regs& r, uint16_t seg, uint16_t off, std::string& path) {
    if (readAsciz(seg, off, path)) return true;
    dosFail(r, dos_error::PATH_NOT_FOUND);
    return false;
}

void fnChdir(Regs& r) {
    std::string path;
    if (!pathArg(r, r.ds, r.dx, path)) return;
    ResolvedPath p;
    uint16_t e = resolveDosPath(path, p);
    if (!e && !(p.exists && p.isDir)) e = dos_error::PATH_NOT_FOUND;
    // A wildcard gives 02h from resolveDosPath, but here it is reported as 03h, like a missing
    // directory.
    if (e) return dosFail(r, e == dos_error::FILE_NOT_FOUND ? dos_error::PATH_NOT_FOUND : e);
    // Sets the directory of the drive named in the path and leaves the current drive alone: "D:\X"
    // given on C: changes only D:.
    dos().drives[size_t(p.drive)].cwd = p.parts;
    dosOk(r);
}

void fnGetCwd(Regs& r) {
    int drive = driveFromDl(r.dl());
    if (!driveValid(drive)) return dosFail(r, dos_error::INVALID_DRIVE);
    writeAsciz(r.ds, r.si, currentDirText(drive));
    r.ax = 0x0100;
    dosOk(r);
}

// The virtual drive is tested first because its host path is empty.
uint16_t writableTarget(const ResolvedPath& p) {
    if (p.isVirtual) return dos_error::ACCESS_DENIED;
    if (hostWriteProtected(p.host)) return dos_error::ACCESS_DENIED;
    return 0;
}

uint16_t errnoToDos(int err, uint16_t fallback) {
    switch (err) {
        case ENOENT: case ENOTDIR: return dos_error::PATH_NOT_FOUND;
        case EACCES: case EPERM: case EROFS: case EEXIST: case ENOTEMPTY: case EBUSY:
            return dos_error::ACCESS_DENIED;
        default: return fallback;
    }
}

// A step runs only while `e` is 0, so the first failure is the one reported. The root counts as
// existing and gives 05h.
void fnMkdir(Regs& r) {
    std::string path;
    if (!pathArg(r, r.ds, r.dx, path)) return;
    ResolvedPath p;
    uint16_t e = resolveDosPath(path, p);
    if (e == dos_error::FILE_NOT_FOUND) e = dos_error::PATH_NOT_FOUND;
    if (!e && (p.exists || p.parts.empty())) e = dos_error::ACCESS_DENIED;
    if (!e) e = writableTarget(p);
    if (!e && ::mkdir(p.host.c_str(), 0777) != 0) e = errnoToDos(errno, dos_error::ACCESS_DENIED);
    dosResult(r, e);
}

void fnRmdir(Regs& r) {
    std::string path;
    if (!pathArg(r, r.ds, r.dx, path)) return;
    ResolvedPath p;
    uint16_t e = resolveDosPath(path, p);
    if (e == dos_error::FILE_NOT_FOUND) e = dos_error::PATH_NOT_FOUND;
    if (!e && !(p.exists && p.isDir)) e = dos_error::PATH_NOT_FOUND;
    if (!e && p.parts.empty()) e = dos_error::ACCESS_DENIED;
    // Both sides hold host names, so the letter case the program typed makes no difference. The
    // test uses the path's own drive, even when that isn't the current one.
    if (!e && dos().drives[size_t(p.drive)].cwd == p.parts) e = dos_error::REMOVE_CURRENT_DIRECTORY;
    if (!e) e = writableTarget(p);
    if (!e && ::rmdir(p.host.c_str()) != 0) e = errnoToDos(errno, dos_error::ACCESS_DENIED);
    dosResult(r, e);
}

// Resolves as a pattern so that wildcards pass through, and a missing last component is accepted
// too.
void fnTruename(Regs& r) {
    std::string path;
    if (!pathArg(r, r.ds, r.si, path)) return;
    ResolvedPath p;
    if (uint16_t e = resolveDosPath(path, p, PathUse::PATTERN)) return dosFail(r, e);
    writeAsciz(r.es, r.di, p.dos);
    dosOk(r);
}

void fnFreeSpace(Regs& r) {
    int drive = driveFromDl(r.dl());
    if (!driveValid(drive)) {
        r.ax = 0xFFFF;
        return;
    }
    const Drive& d = dos().drives[size_t(drive)];
    uint64_t total = 0, avail = 0;
    struct statvfs vfs;
    if (!d.isVirtual && ::statvfs(d.hostRoot.c_str(), &vfs) == 0) {
        // Widened to 64 bits before multiplying, so that large disks don't overflow where the
        // host's types are narrower.
        total = uint64_t(vfs.f_blocks) * vfs.f_frsize / BYTES_PER_CLUSTER;
        avail = uint64_t(vfs.f_bavail) * vfs.f_frsize / BYTES_PER_CLUSTER;
    }
    r.ax = SECTORS_PER_CLUSTER;
    r.cx = BYTES_PER_SECTOR;
    // Counts are capped, not wrapped: 100 GiB free is 3,276,800 clusters and reports 65,535. The
    // total is at least 1, so a program that divides by it doesn't divide by zero, even on the
    // virtual drive.
    r.bx = uint16_t(std::min<uint64_t>(avail, 0xFFFF));
    r.dx = uint16_t(std::min<uint64_t>(std::max<uint64_t>(total, 1), 0xFFFF));
}

void fnDiskReset(Regs&) {}

}  // namespace

// The index is the DOS function number, the value a program puts in AH.
void installPathFunctions() {
    auto& f = dos().functions;
    f[0x0D] = fnDiskReset;
    f[0x0E] = fnSelectDrive;
    f[0x19] = fnCurrentDrive;
    f[0x36] = fnFreeSpace;
    f[0x39] = fnMkdir;
    f[0x3A] = fnRmdir;
    f[0x3B] = fnChdir;
    f[0x47] = fnGetCwd;
    f[0x60] = fnTruename;
}

}  // namespace pc
