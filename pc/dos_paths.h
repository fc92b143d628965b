// DOS paths on the host: drive letters, a current directory per drive, and
// the walk that turns "C:\Dir\File.txt" into a host path. Both "\" and "/"
// separate; each component matches a host name exactly if one exists, else
// case-insensitively; new names are created as given. ".." never leaves the
// drive's root and a symlink that leads out of it is refused.
//
// DOS programs see names in CP437 and the host keeps them in UTF-8: a host
// name shows as its CP437 form and a DOS name stands for the UTF-8 of its
// glyphs, so a name a listing shows opens the file it was listed for. A host
// name with no CP437 form shows as its own bytes and is found by them.
#pragma once
#include <string>
#include <vector>

#include "pc/dos_state.h"

namespace pc {

struct ResolvedPath {
    int drive = 0;
    std::vector<std::string> parts;  // host names below the root (a missing last one as it
                                     // would be created, a pattern in host form)
    std::string dos;                 // "C:\DIR\NAME"
    std::string host;                // host path ("" on the virtual drive)
    bool exists = false;
    bool isDir = false;
    bool isVirtual = false;          // on Z:
    bool commandCom = false;         // Z:\COMMAND.COM
    bool hasWildcards = false;       // last component holds * or ? (patterns only)
};

enum class PathUse {
    NAME,     // a file or directory name; wildcards refused
    PATTERN,  // find first: the last component may hold * and ?
};

// 0 or a DOS error: 03h for a bad drive, a missing directory on the way, a
// ".." above the root or a path too long; 02h for wildcards in a name; 05h
// for a symlink that leads out of the drive.
uint16_t resolveDosPath(const std::string& path, ResolvedPath& out, PathUse use = PathUse::NAME);

// The drive number (0 = A:) of a path's drive letter, or the current drive.
int driveOfPath(const std::string& path);
bool driveValid(int drive);

// "DIR\SUB" for a drive's current directory (no drive, no leading "\").
std::string currentDirText(int drive);

// The host directory of a resolved path's parent.
std::string parentHostDir(const ResolvedPath& p);

// True when a host path lies under one of the write-protect fault paths.
bool hostWriteProtected(const std::string& host);

// DOS wildcard match of one name against a pattern, as DOS 5 matches its
// 8.3 fields: split at the last dot, "*" takes the rest of its field, "?"
// one character or none at the field's end; letters without regard to case.
bool dosWildcardMatch(const std::string& pattern, const std::string& name);

// The name DOS programs see for a host file name.
std::string dosNameOf(const std::string& hostName);

bool asciiEqualNoCase(const std::string& a, const std::string& b);

}  // namespace pc
