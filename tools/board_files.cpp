/*
 * Makes a board's files on disk and dumps them as readable fields. createBoard turns the settings
 * into a caller's record and a node configuration, which writeNodeRecords writes over any older
 * ones, and then adds the conference and statistics files only where they are absent. dumpFile
 * goes the other way and picks the record type by the file's base name. Paths kept inside records
 * are DOS paths, so host paths pass through dosPathOf, which depends on PC_DRIVE_C. Writers return
 * an error text, empty on success.
 */
#include "tools/board_files.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>
#include <vector>

#ifndef GANTRY_DATA_FROM_BIN
// Taken relative to the directory of the executable, and a build may define its own. An absolute
// path replaces that directory, because joining paths with / discards the left side then.
#define GANTRY_DATA_FROM_BIN "../share/loresieve"
#endif

namespace board {

namespace {

// An empty dir gives the bare name, so the file lies in the current directory.
std::string hostFile(const std::string& dir, const std::string& name) {
    return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

std::string todayMmDdYy() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    // tm_mon counts from 0 and tm_year from 1900, so the year 2026 is held as 126 and printed as
    // 26.
    std::snprintf(buf, sizeof buf, "%02d-%02d-%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_year % 100);
    return buf;
}

bool readAll(const std::string& path, std::vector<uint8_t>& out, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read " + path;
        return false;
    }
    // Stream buffer iterators take each byte as it is; formatted reading would skip blanks and
    // line ends.
    out.assign(std::istreambuf_iterator<char>(in), {});
    return true;
}

bool writeAll(const std::string& path, const uint8_t* data, size_t n, std::string& error) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), std::streamsize(n));
    if (!out) error = "cannot write " + path;
    return bool(out);
}

bool exists(const std::string& path) { return std::ifstream(path).good(); }

std::string upperName(std::string s) {
    // toupper is undefined for negative values, which a plain char above 127 can be, hence the
    // cast.
    for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::string baseName(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Taking long long makes a one-byte field print as a number and not as a character.
std::string num(long long v) { return std::to_string(v); }
std::string text(const runtime::ShortString& s) { return "\"" + s.str() + "\""; }

// Escapes so that colour sequences and odd bytes show readably.
std::string visible(const runtime::ShortString& s) {
    // The escape character becomes \e and other bytes outside printable ASCII become \xNN, so a
    // colour shows as "\e[0;37m" and does not recolour the terminal.
    std::string r = "\"";
    for (size_t i = 0; i < s.size(); ++i) {
        uint8_t c = s[i];
        if (c == 27) r += "\\e";
        else if (c < 32 || c >= 127) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            r += buf;
        } else r += char(c);
    }
    return r + "\"";
}

// The list is written out by hand and its order is the order of the dump; a new record field
// appears only once it is added here.
FieldList userFields(const session::UserRecord& u) {
    return {
        {"userName", text(u.userName())}, {"location", text(u.location())},
        {"phoneNumber", text(u.phoneNumber())}, {"lastCallTime", text(u.lastCallTime())},
        {"lastCallDate", text(u.lastCallDate())}, {"firstCallDate", text(u.firstCallDate())},
        {"birthDate", text(u.birthDate())}, {"messagesPosted", num(u.messagesPosted())},
        {"messagesReceived", num(u.messagesReceived())}, {"securityLevel", num(u.securityLevel())},
        {"lastConference", num(u.lastConference())}, {"totalCalls", num(u.totalCalls())},
        {"uploads", num(u.uploads())}, {"downloads", num(u.downloads())},
        {"ratio", num(u.ratio())}, {"ratioType", num(u.ratioType())},
        {"screenLength", num(u.screenLength())}, {"computerType", num(u.computerType())},
        {"timePerDay", num(u.timePerDay())}, {"downloadBytesToday", num(u.downloadBytesToday())},
        {"uploadBytes", num(u.uploadBytes())}, {"downloadBytes", num(u.downloadBytes())},
        {"deleteUser", num(u.deleteUser())}, {"vipFlag", num(u.vipFlag())},
        {"sysopComment", text(u.sysopComment())}, {"uploadBytesWeek", num(u.uploadBytesWeek())},
        {"downloadBytesWeek", num(u.downloadBytesWeek())}, {"topUploadCps", num(u.topUploadCps())},
        {"topDownloadCps", num(u.topDownloadCps())}, {"byteCredit", num(u.byteCredit())},
        {"fileCredit", num(u.fileCredit())}, {"uploadBytesMonth", num(u.uploadBytesMonth())},
        {"downloadBytesMonth", num(u.downloadBytesMonth())},
        {"chatRequested", num(u.chatRequested())}, {"comPort", num(u.comPort())},
        {"baudRate", num(u.baudRate())}, {"lockedRate", num(u.lockedRate())},
        {"conference", num(u.conference())}, {"nodeNumber", num(u.nodeNumber())},
        {"timeLeft", num(u.timeLeft())}, {"ansiEnabled", num(u.ansiEnabled())},
        {"localSession", num(u.localSession())}, {"commDriver", num(u.commDriver())},
    };
}

FieldList configFields(const session::NodeConfigRecord& c) {
    FieldList f = {{"boardName", text(c.boardName())}, {"sysopName", text(c.sysopName())}};
    // Empty slots are left out, but the label keeps the slot's own index, so a gap in the numbers
    // shows where they are.
    for (size_t i = 0; i < session::COMPUTER_TYPE_SLOTS; ++i)
        if (!c.computerTypeName(i).empty())
            f.push_back({"computerTypeNames[" + num(long(i)) + "]", text(c.computerTypeName(i))});
    f.insert(f.end(), {
        {"displayPath", text(c.displayPath())}, {"colour1", visible(c.colour1())},
        {"colour2", visible(c.colour2())}, {"colour3", visible(c.colour3())},
        {"colour4", visible(c.colour4())}, {"sysopChatColour", visible(c.sysopChatColour())},
        {"userChatColour", visible(c.userChatColour())}, {"irqLine", num(c.irqLine())},
        {"portBase", num(c.portBase())}, {"bbsLocation", text(c.bbsLocation())},
    });
    return f;
}

// Copies record number index, counted from 0, out of a file's bytes. It returns false and leaves r
// alone when fewer than a whole record's bytes remain, which is also how a loop over the records
// finds its end.
template <class Record>
bool recordFrom(const std::vector<uint8_t>& bytes, size_t index, Record& r) {
    size_t at = index * Record::SIZE;
    if (bytes.size() < at + Record::SIZE) return false;
    std::copy_n(bytes.begin() + long(at), Record::SIZE, r.bytes.begin());
    return true;
}

}  // namespace

// With PC_DRIVE_C set to /srv/c, /srv/c/bbs loses the root and becomes C:\bbs. Without the
// variable the drive's root is / and /srv/bbs becomes C:\srv\bbs.
std::string dosPathOf(const std::string& hostPath) {
    std::string root = "/";
    if (const char* c = std::getenv("PC_DRIVE_C"); c && *c) root = c;
    // realpath returns null for a path that does not exist, and the path is then used as given.
    // Its result is allocated and must be freed; freeing null does nothing.
    char* real = realpath(hostPath.c_str(), nullptr);
    std::string path = real ? real : hostPath;
    std::free(real);
    if (root != "/" && path.compare(0, root.size(), root) == 0) path = path.substr(root.size());
    std::string dos = "C:";
    // Removing the root can take the separator with it, if the root ends in a slash, or leave
    // nothing, if the path is the root itself. Either way the backslash after the colon has to be
    // added.
    if (path.empty() || path[0] != '/') dos += '\\';
    for (char ch : path) dos += ch == '/' ? '\\' : ch;
    return dos;
}

// Without PC_DRIVE_C the drive covers the whole host file system, so any directory is on it.
bool onDriveC(const std::string& dir) {
    const char* c = std::getenv("PC_DRIVE_C");
    if (!c || !*c) return true;
    std::error_code ec;
    // weakly_canonical also accepts a path whose last parts do not exist yet, where realpath would
    // fail.
    std::string root = std::filesystem::weakly_canonical(c, ec).string();
    std::string path = std::filesystem::weakly_canonical(dir, ec).string();
    // An equal prefix is not enough: with the root /srv/c, /srv/c2 begins the same way but lies
    // outside. The next character must be a slash, unless the path is the root itself or the root
    // is /.
    return path.compare(0, root.size(), root) == 0 &&
           (path.size() == root.size() || path[root.size()] == '/' || root == "/");
}

namespace {

// The door cuts a screen's name (display path and base name) at 79
// characters before it tries .ANS and .ASC.
constexpr size_t SCREEN_NAME_MAX = 79;
// Nine characters, which leaves 70 of the 79 for the display path with its closing backslash. A
// longer screen name in the door needs a change here, or the check in installedDisplayPath lets
// too deep a path through.
constexpr std::string_view LONGEST_SCREEN_NAME = "CHATSTART";

}  // namespace

// Finds the display directory that belongs to the running executable and returns it as a DOS path.
// An empty result means there is none to use; only a path that is too deep also prints a message.
std::string installedDisplayPath() {
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    std::filesystem::path dir =
        (exe.parent_path() / GANTRY_DATA_FROM_BIN / "display").lexically_normal();
    if (!std::filesystem::is_directory(dir, ec) || !onDriveC(dir.string())) return {};
    // The 1 counts the backslash that the return below appends.
    if (dosPathOf(dir.string()).size() + 1 + LONGEST_SCREEN_NAME.size() > SCREEN_NAME_MAX) {
        std::fprintf(stderr, "gantry-board: %s is too deep for the door's %zu-character screen "
                             "names; give --display-path\n", dir.c_str(), SCREEN_NAME_MAX);
        return {};
    }
    return dosPathOf(dir.string()) + "\\";
}

std::string userFileName(const std::string& dir, int node) {
    // The node number is appended without padding, so node 1 has PCEDOOR.DA1. dumpFile tests only
    // the part before the number.
    return hostFile(dir, "PCEDOOR.DA" + num(node));
}
std::string configFileName(const std::string& dir, int node) {
    return hostFile(dir, "EXPRESS.CF" + num(node));
}

// Builds the record of a caller who has just logged on for the first time: one call in total, and
// first and last call on the same day. An empty firstCallDate stands for today.
session::UserRecord makeUserRecord(const NodeSettings& s) {
    session::UserRecord u;
    u.setUserName(s.name);
    u.setLocation(s.location);
    u.setPhoneNumber(s.phone);
    u.setLastCallTime("12:00");
    u.setLastCallDate(s.firstCallDate.empty() ? todayMmDdYy() : s.firstCallDate);
    u.setFirstCallDate(s.firstCallDate.empty() ? todayMmDdYy() : s.firstCallDate);
    u.setBirthDate("01-01-70");
    // The casts in this function keep only the low bits, so the settings must already fit their
    // fields: a node of 257 would be stored as 1.
    u.setSecurityLevel(uint16_t(s.level));
    u.setTotalCalls(1);
    u.setScreenLength(uint16_t(s.screenLength));
    u.setTimePerDay(uint16_t(s.minutes));
    u.setComPort(uint8_t(s.com));
    u.setBaudRate(s.baud);
    u.setLockedRate(s.baud);
    u.setConference(1);
    u.setNodeNumber(uint8_t(s.node));
    // The time left starts at the full daily allowance set above.
    u.setTimeLeft(int16_t(s.minutes));
    u.setAnsiEnabled(s.ansi);
    u.setLocalSession(s.local);
    u.setCommDriver(s.fossil ? session::COMM_DRIVER_FOSSIL : 0);
    return u;
}

// Here dir is a host path and serves only when no display path is set; s.displayPath must already
// be in DOS form.
session::NodeConfigRecord makeNodeConfig(const NodeSettings& s, const std::string& dir) {
    session::NodeConfigRecord c;
    c.setBoardName(s.boardName);
    c.setSysopName(s.sysopName);
    const char* types[] = {"IBM PC", "IBM XT", "IBM AT", "386", "486", "Amiga", "Linux"};
    // The list must not outgrow COMPUTER_TYPE_SLOTS. Slots after the last name are not set, and
    // configFields leaves out those that are empty.
    for (size_t i = 0; i < std::size(types); ++i) c.setComputerTypeName(i, types[i]);
    std::string display = s.displayPath.empty() ? dosPathOf(dir) : s.displayPath;
    // back() needs a non-empty string, which holds because dosPathOf begins its result with "C:"
    // and an empty setting was replaced above.
    if (display.back() != '\\') display += '\\';
    c.setDisplayPath(display);
    // These are complete sequences with their final m, ready to be sent as they stand.
    c.setColour1("\x1B[0;37m");
    c.setColour2("\x1B[0;1;34m");
    c.setColour3("\x1B[0;1;37m");
    c.setColour4("\x1B[0;34m");
    c.setSysopChatColour("\x1B[0;1;33m");
    c.setUserChatColour("\x1B[0;1;36m");
    c.setIrqLine(uint8_t(s.irq));
    c.setPortBase(uint16_t(s.portBase));
    c.setBbsLocation(s.bbsLocation);
    return c;
}

// Stops at the first failure, so an error on the configuration leaves the new caller's record
// already written.
std::string writeNodeRecords(const std::string& dir, int node, const session::UserRecord& u,
                             const session::NodeConfigRecord& c) {
    std::string error;
    if (!writeAll(userFileName(dir, node), u.data(), u.SIZE, error)) return error;
    if (!writeAll(configFileName(dir, node), c.data(), c.SIZE, error)) return error;
    return {};
}

std::string createBoard(const std::string& dir, const NodeSettings& s) {
    std::string error;
    std::error_code ec;
    // A directory that already exists is no error. This must come before the records are made,
    // because dosPathOf can resolve links in dir only once it exists.
    std::filesystem::create_directories(dir, ec);
    if (ec) return "cannot make " + dir + ": " + ec.message();
    session::UserRecord u = makeUserRecord(s);
    session::NodeConfigRecord c = makeNodeConfig(s, dir);
    if (std::string err = writeNodeRecords(dir, s.node, u, c); !err.empty()) return err;
    // An existing conference list is kept, so running this again for a second node adds that
    // node's two files and leaves the shared ones alone.
    if (std::string conf = hostFile(dir, "CONFER.CFG"); !exists(conf)) {
        session::ConferenceRecord main;
        main.setConferenceName("Main Board");
        main.setConferenceDir(dosPathOf(dir) + "\\MAIN\\");
        main.setHasMessageBase(true);
        if (!writeAll(conf, main.data(), main.SIZE, error)) return error;
    }
    if (std::string stats = hostFile(dir, "BBS.DAT"); !exists(stats)) {
        session::BbsStatsRecord st;
        st.setTotalCallsAll(1234);
        st.setCallsToday(12);
        if (!writeAll(stats, st.data(), st.SIZE, error)) return error;
    }
    return {};
}

std::optional<FieldList> dumpFile(const std::string& path, std::string& error) {
    std::vector<uint8_t> bytes;
    if (!readAll(path, bytes, error)) return std::nullopt;
    // Upper case lets a file copied under a lower-case name be recognised as well.
    std::string name = upperName(baseName(path));
    // Sets the error and returns nullopt in one step, so a branch can return the call itself.
    auto wrongSize = [&](size_t want, const char* what) {
        error = path + " is " + num(long(bytes.size())) + " bytes; " + what + " is " +
                num(long(want)) + " bytes";
        return std::nullopt;
    };
    // rfind with position 0 looks only at the start, so this is a prefix test and matches whatever
    // the node number is.
    if (name.rfind("PCEDOOR.DA", 0) == 0) {
        session::UserRecord u;
        if (!recordFrom(bytes, 0, u)) return wrongSize(u.SIZE, "a caller's record");
        return userFields(u);
    }
    if (name.rfind("EXPRESS.CF", 0) == 0) {
        session::NodeConfigRecord c;
        if (!recordFrom(bytes, 0, c)) return wrongSize(c.SIZE, "a node configuration");
        return configFields(c);
    }
    if (name == "CONFER.CFG") {
        FieldList f;
        session::ConferenceRecord r;
        // The file has no count of its records: reading goes on until no whole one is left, and a
        // shorter remainder is ignored. Labels count from 1 while k counts from 0.
        for (size_t k = 0; recordFrom(bytes, k, r); ++k) {
            std::string p = "conference[" + num(long(k + 1)) + "].";
            f.push_back({p + "conferenceName", text(r.conferenceName())});
            f.push_back({p + "conferenceDir", text(r.conferenceDir())});
            f.push_back({p + "hasMessageBase", num(r.hasMessageBase())});
        }
        // No fields means that not even the first record was complete, as with an empty file.
        if (f.empty()) return wrongSize(r.SIZE, "a conference record");
        return f;
    }
    if (name == "BBS.DAT") {
        session::BbsStatsRecord st;
        if (!recordFrom(bytes, 0, st)) return wrongSize(st.SIZE, "the statistics record");
        return FieldList{{"totalCallsAll", num(st.totalCallsAll())},
                         {"callsToday", num(st.callsToday())}};
    }
    error = path + ": not a board file (PCEDOOR.DAn, EXPRESS.CFn, CONFER.CFG or BBS.DAT)";
    return std::nullopt;
}

}  // namespace board
