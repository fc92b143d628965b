/*
 * Turns the PC_* environment variables into a Config, or into one error line at the first bad
 * value. parseConfig walks the environment and hands each name and value to Parser::variable,
 * which picks a check by name; port variables go on through comVariable to line or uart. A check
 * stores its setting only after the whole value has passed, and names that no check claims land in
 * cfg.other. Chips for COM5 to COM8 are settled after the walk, because the variables come in no
 * fixed order.
 */
#include "pc/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>

extern char** environ;

namespace pc {
namespace {

constexpr std::string_view PREFIX = "PC_";
constexpr double MAX_CLOCK_RATE = 1e6;
constexpr int MAX_TCP_PORT = 65535;

constexpr const char* LINE_FORM =
    "expected \"tcp-listen:PORT\", \"tcp:HOST:PORT\", \"fd:N\", \"stdio\", \"pty\", "
    "\"tty:DEVICE\", \"loop\" or \"null\", optionally followed by \",telnet\" and by \",utf8\" or \",auto\"";
constexpr const char* UART_FORM = "expected \"8250B\", \"16450\", \"16550\", \"16550A\" or \"none\"";
constexpr const char* CLOCK_FORM =
    "expected \"real\" or \"start=YYYY-MM-DDTHH:MM:SS,rate=R\" (R a number above 0)";

// State of one parseConfig run. A method that returns false has set error, and cfg is then
// discarded.
struct Parser {
    Config cfg;
    std::string error;
    std::array<bool, COM_PORTS> lineSet{};
    // Tells a chip that was asked for from a default of the same value: with PC_COM5_UART=none and
    // a line on COM5, the port must stay without a chip.
    std::array<bool, COM_PORTS> uartSet{};

    // Returns false so that a check can report and leave in one statement. PC_EMS_KB=1000 gives:
    // PC_EMS_KB: expected kilobytes from 0 to 32768 in steps of 16 (0 = no driver), got "1000".
    bool fail(std::string_view name, std::string_view form, std::string_view value,
              std::string_view why = {}) {
        error = std::string(name) + ": " + std::string(form) + ", got \"" + std::string(value) + "\"";
        if (!why.empty()) error += " (" + std::string(why) + ")";
        return false;
    }
    bool variable(std::string_view name, std::string_view value);
    bool comVariable(std::string_view name, std::string_view rest, std::string_view value);
    bool line(std::string_view name, int index, std::string_view value);
    bool uart(std::string_view name, int index, std::string_view value);
    bool kilobytes(std::string_view name, std::string_view value, uint32_t max, uint32_t step,
                   uint32_t& out);
    bool drive(std::string_view name, char letter, std::string_view value);
    bool clock(std::string_view name, std::string_view value);
};

// Folds only A to Z, so the result does not depend on the locale.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// A decimal number of at most 10 digits, nothing else.
std::optional<uint64_t> decimal(std::string_view s) {
    // Ten digits cannot overflow 64 bits but can exceed 32, so callers check the range before
    // narrowing. Signs and blanks fail; leading zeros pass, so "0023" is 23.
    if (s.empty() || s.size() > 10) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + uint64_t(c - '0');
    }
    return v;
}

std::optional<int> tcpPort(std::string_view s, int min) {
    auto v = decimal(s);
    if (!v || *v < uint64_t(min) || *v > uint64_t(MAX_TCP_PORT)) return std::nullopt;
    return int(*v);
}

// HOST:PORT with the port after the last colon (so a bracketed IPv6 host
// works).
bool hostPort(std::string_view s, int minPort) {
    // "[::1]:23" splits into "[::1]" and "23", while ":23" has no host and fails.
    size_t colon = s.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    std::string_view h = s.substr(0, colon);
    // The brackets come off only to see whether anything is inside, so "[]:23" fails. The stored
    // argument keeps them.
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    return !h.empty() && tcpPort(s.substr(colon + 1), minPort).has_value();
}

// ",telnet", ",utf8", ",auto", each at most once, one character set.
bool lineFlags(std::string_view flags, LineSetting& setting) {
    // Keeps a second character set from replacing the first, so "utf8,auto" fails. "cp437" is the
    // default and is not accepted as a flag.
    bool charsetGiven = false;
    while (true) {
        size_t comma = flags.find(',');
        std::string_view f = flags.substr(0, comma);
        if (f == "telnet" && !setting.telnet) {
            setting.telnet = true;
        } else if (f != "cp437" && !charsetGiven && charsetNamed(f, setting.charset)) {
            charsetGiven = true;
        } else {
            return false;
        }
        if (comma == std::string_view::npos) return true;
        flags = flags.substr(comma + 1);
    }
}

bool Parser::line(std::string_view name, int index, std::string_view value) {
    LineSetting setting;
    std::string_view body = value;
    // Flags begin at the first comma, so a tty path cannot contain one. "tcp:[::1]:23,telnet"
    // leaves the body "tcp:[::1]:23", which the first colon splits into kind "tcp" and arg
    // "[::1]:23".
    size_t comma = body.find(',');
    if (comma != std::string_view::npos) {
        std::string_view flags = body.substr(comma + 1);
        body = body.substr(0, comma);
        if (!lineFlags(flags, setting)) return fail(name, LINE_FORM, value);
    }
    size_t colon = body.find(':');
    std::string_view kind = body.substr(0, colon);
    std::string_view arg = colon == std::string_view::npos ? std::string_view{} : body.substr(colon + 1);
    // Tells "stdio:" from "stdio". Both have an empty arg, but only the form without the colon is
    // accepted.
    bool hasArg = colon != std::string_view::npos;
    setting.kind = std::string(kind);
    setting.arg = std::string(arg);
    if (kind == "stdio" || kind == "pty" || kind == "loop" || kind == "null") {
        if (hasArg) return fail(name, LINE_FORM, value);
    } else if (kind == "tcp-listen") {
        // Port 0 passes here, which in the socket API asks for any free port; an outgoing "tcp"
        // needs at least 1. The bare port has its own test because hostPort insists on a host.
        if (!tcpPort(arg, 0) && !hostPort(arg, 0)) return fail(name, LINE_FORM, value);
    } else if (kind == "tcp") {
        if (!hostPort(arg, 1)) return fail(name, LINE_FORM, value);
    } else if (kind == "fd") {
        auto n = decimal(arg);
        if (!n || *n > uint64_t(INT32_MAX)) return fail(name, LINE_FORM, value);
        // F_GETFD only queries the descriptor and leaves it as it was. A number that is not open
        // is reported during parsing instead of at first use.
        if (fcntl(int(*n), F_GETFD) < 0) return fail(name, LINE_FORM, value, "that fd is not open");
    } else if (kind == "tty") {
        // Only the form is checked, an absolute path; the device is not opened here.
        if (arg.empty() || arg.front() != '/') return fail(name, LINE_FORM, value);
    } else {
        return fail(name, LINE_FORM, value);
    }
    cfg.com[index] = setting;
    lineSet[index] = true;
    return true;
}

bool Parser::uart(std::string_view name, int index, std::string_view value) {
    // The accepted spellings come from uartChipName, so a new chip needs an entry here, a name
    // there and a mention in UART_FORM.
    static constexpr UartChip CHIPS[] = {UartChip::U8250B, UartChip::U16450, UartChip::U16550,
                                         UartChip::U16550A, UartChip::NONE};
    for (UartChip c : CHIPS) {
        if (equalsIgnoreCase(value, uartChipName(c))) {
            cfg.uart[index] = c;
            uartSet[index] = true;
            return true;
        }
    }
    return fail(name, UART_FORM, value);
}

// PC_COMn and PC_COMn_UART; `rest` is what follows "PC_COM".
bool Parser::comVariable(std::string_view name, std::string_view rest, std::string_view value) {
    size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    std::string_view tail = rest.substr(digits);
    // A name with no port number or with another tail is not a port setting: PC_COMMENT and
    // PC_COM1_NOTE are kept in cfg.other. PC_COM9 does have the form of one and fails below.
    if (digits == 0 || (!tail.empty() && tail != "_UART")) {
        cfg.other[std::string(name)] = std::string(value);
        return true;
    }
    auto n = decimal(rest.substr(0, digits));
    if (!n || *n < 1 || *n > COM_PORTS) {
        error = std::string(name) + ": there are ports COM1 to COM8 only";
        return false;
    }
    // PC_COM8_UART arrives with rest "8_UART", so the tail is "_UART" and the index 7.
    int index = int(*n) - 1;
    return tail.empty() ? line(name, index, value) : uart(name, index, value);
}

bool Parser::kilobytes(std::string_view name, std::string_view value, uint32_t max, uint32_t step,
                       uint32_t& out) {
    auto v = decimal(value);
    // Zero passes with any step. With a step of 16, 1008 passes, but 1000 leaves a remainder of 8
    // and is refused.
    if (!v || *v > max || *v % step != 0) {
        std::string form = "expected kilobytes from 0 to " + std::to_string(max);
        if (step > 1) form += " in steps of " + std::to_string(step);
        form += " (0 = no driver)";
        return fail(name, form, value);
    }
    out = uint32_t(*v);
    return true;
}

bool Parser::drive(std::string_view name, char letter, std::string_view value) {
    constexpr const char* FORM = "expected a host directory";
    std::string path(value);
    // front needs a non-empty string, which holds because parseConfig skips empty values.
    if (path.front() != '/') {
        char cwd[4096];
        if (!getcwd(cwd, sizeof cwd)) return fail(name, FORM, value, "no current directory");
        // Tied to the directory at parse time, so a later chdir does not move the drive. Parts
        // such as ".." stay in the path.
        path = std::string(cwd) + "/" + path;
    }
    struct stat st {};
    // stat follows symbolic links, so a link to a directory is accepted.
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return fail(name, FORM, value, "not a directory");
    cfg.drives[letter - FIRST_MAPPED_DRIVE] = path;
    return true;
}

// "YYYY-MM-DDTHH:MM:SS" exactly.
std::optional<DateTime> dateTime(std::string_view s) {
    // With length and separators settled first, each substr below lies inside the text and has a
    // fixed width. "1990-1-05T12:00:00" fails by its length.
    if (s.size() != 19 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' ||
        s[16] != ':')
        return std::nullopt;
    auto y = decimal(s.substr(0, 4)), mo = decimal(s.substr(5, 2)), d = decimal(s.substr(8, 2));
    auto h = decimal(s.substr(11, 2)), mi = decimal(s.substr(14, 2)), se = decimal(s.substr(17, 2));
    if (!y || !mo || !d || !h || !mi || !se) return std::nullopt;
    if (*y < 1980 || *y > 2099 || !validDate(int(*y), int(*mo), int(*d))) return std::nullopt;
    if (*h > 23 || *mi > 59 || *se > 59) return std::nullopt;
    DateTime t;
    t.year = uint16_t(*y);
    t.month = uint8_t(*mo);
    t.day = uint8_t(*d);
    // Worked out from the date, as the text carries no weekday. The hundredths stay 0.
    t.dayOfWeek = dayOfWeek(t.year, t.month, t.day);
    t.hour = uint8_t(*h);
    t.minute = uint8_t(*mi);
    t.second = uint8_t(*se);
    return t;
}

std::optional<double> rate(std::string_view s) {
    if (s.empty()) return std::nullopt;
    // strtod needs a terminating zero, which a string_view does not promise, hence the copy.
    std::string text(s);
    char* end = nullptr;
    errno = 0;
    double r = std::strtod(text.c_str(), &end);
    // end stops short of the text when something trails the number, as in "2x". errno reports
    // values out of range, and "inf" and "nan" do parse but fail isfinite.
    if (errno != 0 || end != text.c_str() + text.size() || !std::isfinite(r) || r <= 0 ||
        r > MAX_CLOCK_RATE)
        return std::nullopt;
    return r;
}

bool Parser::clock(std::string_view name, std::string_view value) {
    if (value == "real") {
        cfg.clock = ClockKind::REAL;
        return true;
    }
    // RATE includes its comma because tail below starts at the comma:
    // "start=1990-05-01T12:00:00,rate=0.5" leaves the tail ",rate=0.5".
    constexpr std::string_view START = "start=", RATE = ",rate=";
    if (value.substr(0, START.size()) != START) return fail(name, CLOCK_FORM, value);
    std::string_view rest = value.substr(START.size());
    size_t comma = rest.find(',');
    auto start = dateTime(rest.substr(0, comma));
    if (!start) return fail(name, CLOCK_FORM, value);
    // Without a rate the clock is still SCALED, since a REAL one could not begin at the given
    // moment; it just runs at host speed.
    double r = 1.0;
    if (comma != std::string_view::npos) {
        std::string_view tail = rest.substr(comma);
        if (tail.substr(0, RATE.size()) != RATE) return fail(name, CLOCK_FORM, value);
        auto parsed = rate(tail.substr(RATE.size()));
        if (!parsed) return fail(name, CLOCK_FORM, value);
        r = *parsed;
    }
    cfg.clock = ClockKind::SCALED;
    cfg.clockStart = *start;
    cfg.clockRate = r;
    return true;
}

bool Parser::variable(std::string_view name, std::string_view value) {
    // The caller has already checked that name begins with PREFIX.
    std::string_view key = name.substr(PREFIX.size());
    if (key.substr(0, 3) == "COM") return comVariable(name, key.substr(3), value);
    if (key == "FOSSIL") {
        if (value != "0" && value != "1") return fail(name, "expected \"1\" or \"0\"", value);
        cfg.fossil = value == "1";
        return true;
    }
    if (key == "EMS_KB") return kilobytes(name, value, MAX_EMS_KB, EMS_PAGE_KB, cfg.emsKb);
    if (key == "XMS_KB") return kilobytes(name, value, MAX_XMS_KB, 1, cfg.xmsKb);
    if (key.substr(0, 6) == "DRIVE_") {
        std::string_view letter = key.substr(6);
        // Only capital letters match, so PC_DRIVE_c is refused just like A, B and Z.
        if (letter.size() != 1 || letter[0] < FIRST_MAPPED_DRIVE || letter[0] > LAST_MAPPED_DRIVE) {
            error = std::string(name) + ": drives C: to Y: can be mapped (PC_DRIVE_C .. PC_DRIVE_Y)";
            return false;
        }
        return drive(name, letter[0], value);
    }
    if (key == "CLOCK") return clock(name, value);
    if (key == "CONSOLE") {
        if (value == "auto") cfg.console = ConsoleMode::AUTO;
        else if (value == "headless") cfg.console = ConsoleMode::HEADLESS;
        else return fail(name, "expected \"auto\" or \"headless\"", value);
        return true;
    }
    if (key == "VIDEO") {
        if (value == "color" || value == "colour") cfg.video = VideoStart::COLOR;
        else if (value == "mono") cfg.video = VideoStart::MONO;
        else return fail(name, "expected \"color\" or \"mono\"", value);
        return true;
    }
    cfg.other[std::string(name)] = std::string(value);
    return true;
}

}  // namespace

// Parser::uart compares its input with these names, so changing one also changes what PC_COMn_UART
// accepts.
const char* uartChipName(UartChip c) {
    switch (c) {
    case UartChip::U8250B: return "8250B";
    case UartChip::U16450: return "16450";
    case UartChip::U16550: return "16550";
    case UartChip::U16550A: return "16550A";
    case UartChip::NONE: break;
    }
    return "none";
}

std::optional<Config> parseConfig(char** envp, std::string& error) {
    Parser p;
    for (char** e = envp ? envp : environ; e && *e; ++e) {
        std::string_view entry(*e);
        // The first "=" ends the name; further ones belong to the value.
        size_t eq = entry.find('=');
        if (eq == std::string_view::npos || entry.substr(0, PREFIX.size()) != PREFIX) continue;
        std::string_view name = entry.substr(0, eq), value = entry.substr(eq + 1);
        // Skipped before any check, so "PC_CLOCK=" keeps the default instead of failing.
        // Parser::drive relies on this for a non-empty path.
        if (value.empty()) continue;
        if (!p.variable(name, value)) {
            error = p.error;
            return std::nullopt;
        }
    }
    // A port above COM4 exists once it is wired to something.
    for (int i = 4; i < COM_PORTS; ++i)
        if (p.lineSet[i] && !p.uartSet[i]) p.cfg.uart[i] = UartChip::U16550A;
    return p.cfg;
}

}  // namespace pc
