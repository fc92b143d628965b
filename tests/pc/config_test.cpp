/*
 * Runs the parser that turns PC_ environment variables into a Config, on lists of variables made
 * up for each test. Accepted settings go through parseOk, which hands back the Config for field
 * checks. Rejected ones call parse directly and examine the error text. The tests fix the
 * defaults, the forms each variable accepts, and the wording a user sees when a value is
 * malformed. Parsing stops at the first bad variable, so there is one error to report.
 */
#include "pc/config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace pc;

// Parses exactly the given variables (no process environment).
std::optional<Config> parse(std::vector<std::string> vars, std::string& error) {
    // Builds the layout of a process environment: pointers to NAME=value strings, ended by a null
    // pointer. The pointers lead into vars, which is this function's own copy and lives until the
    // parser returns.
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    return parseConfig(envp.data(), error);
}

// A parse failure marks the test as failed and shows the message, but does not stop it. The caller
// then goes on with a default Config, so further failures in the same test may just follow from
// the first.
Config parseOk(std::vector<std::string> vars) {
    std::string error;
    auto cfg = parse(std::move(vars), error);
    EXPECT_TRUE(cfg.has_value()) << error;
    return cfg.value_or(Config{});
}

TEST(ConfigTest, NoVariablesGiveTheDefaultMachine) {
    // Names without the PC_ prefix are passed over, and they do not land in c.other either.
    Config c = parseOk({"HOME=/root", "PATH=/bin"});
    // The first four ports have a chip even with nothing connected. COM5 to COM8 have none until a
    // variable asks for one.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(c.com[i].kind, "null");
        EXPECT_EQ(c.uart[i], UartChip::U16550A);
    }
    for (int i = 4; i < 8; ++i) EXPECT_EQ(c.uart[i], UartChip::NONE);
    EXPECT_FALSE(c.fossil);
    EXPECT_EQ(c.emsKb, 1024u);
    EXPECT_EQ(c.xmsKb, 4096u);
    // Drives are indexed from C:, so 0 is C: and it alone is mapped by default. An empty string
    // marks an unmapped letter.
    EXPECT_EQ(c.drives[0], "/");
    for (int i = 1; i < MAPPED_DRIVES; ++i) EXPECT_EQ(c.drives[i], "");
    EXPECT_EQ(c.clock, ClockKind::REAL);
    EXPECT_EQ(c.console, ConsoleMode::AUTO);
    EXPECT_EQ(c.video, VideoStart::COLOR);
    EXPECT_TRUE(c.other.empty());
}

TEST(ConfigTest, LineBackends) {
    struct Case {
        const char* value;
        LineSetting expected;
    };
    // Builds the expected setting. CP437 without telnet is what a value with no options gives.
    auto setting = [](const char* kind, const char* arg, bool telnet, Charset cs = Charset::CP437) {
        return LineSetting{kind, arg, telnet, cs};
    };
    // The kind ends at the first colon and the argument keeps any later ones, as in
    // tcp:[::1]:2323. Options follow after commas, and telnet may stand before or after the
    // character set. The fd rows use 0 and 1 because the parser refuses a descriptor that is not
    // open, so the test process needs its standard input and output.
    const Case cases[] = {
        {"tcp-listen:2323", setting("tcp-listen", "2323", false)},
        {"tcp-listen:0,telnet", setting("tcp-listen", "0", true)},
        {"tcp-listen:127.0.0.1:23", setting("tcp-listen", "127.0.0.1:23", false)},
        {"tcp:bbs.example:23,telnet", setting("tcp", "bbs.example:23", true)},
        {"tcp:[::1]:2323", setting("tcp", "[::1]:2323", false)},
        {"fd:0", setting("fd", "0", false)},
        {"fd:1,telnet", setting("fd", "1", true)},
        {"fd:1,telnet,utf8", setting("fd", "1", true, Charset::UTF8)},
        {"fd:1,utf8,telnet", setting("fd", "1", true, Charset::UTF8)},
        {"tcp-listen:2323,auto", setting("tcp-listen", "2323", false, Charset::AUTO)},
        {"pty,utf8", setting("pty", "", false, Charset::UTF8)},
        {"stdio", setting("stdio", "", false)},
        {"pty", setting("pty", "", false)},
        {"tty:/dev/ttyS0", setting("tty", "/dev/ttyS0", false)},
        {"loop", setting("loop", "", false)},
        {"null", setting("null", "", false)},
    };
    for (const Case& c : cases) {
        Config cfg = parseOk({std::string("PC_COM2=") + c.value});
        // COM2 is index 1. COM1 is checked as well, to show that a variable touches its own port
        // alone.
        EXPECT_EQ(cfg.com[1], c.expected) << c.value;
        EXPECT_EQ(cfg.com[0].kind, "null");
    }
}

TEST(ConfigTest, UartChipsAndWhichPortsHaveOne) {
    // Three ways for the upper ports to end up with or without a chip: COM5 has a line and so gets
    // the default chip, COM7 names a chip and keeps a null line, and COM6 and COM8 are not
    // mentioned and have none.
    Config c = parseOk({"PC_COM1_UART=8250B", "PC_COM2_UART=16450", "PC_COM3_UART=16550",
                        "PC_COM4_UART=none", "PC_COM5=loop", "PC_COM7_UART=16550a"});
    EXPECT_EQ(c.uart[0], UartChip::U8250B);
    EXPECT_EQ(c.uart[1], UartChip::U16450);
    EXPECT_EQ(c.uart[2], UartChip::U16550);
    EXPECT_EQ(c.uart[3], UartChip::NONE);
    EXPECT_EQ(c.uart[4], UartChip::U16550A);  // wired, so it has a chip
    EXPECT_EQ(c.uart[5], UartChip::NONE);
    EXPECT_EQ(c.uart[6], UartChip::U16550A);  // named chip, null line
    EXPECT_EQ(c.com[6].kind, "null");
    EXPECT_EQ(c.uart[7], UartChip::NONE);

    // An explicit "none" wins over the chip that a connected line would bring, and the line itself
    // stays connected.
    Config none = parseOk({"PC_COM6=stdio", "PC_COM6_UART=none"});  // a FOSSIL-only line
    EXPECT_EQ(none.uart[5], UartChip::NONE);
    EXPECT_EQ(none.com[5].kind, "stdio");
}

TEST(ConfigTest, OtherSettings) {
    // Several values sit on a limit: EMS of 0, XMS of 65535, and Y:, the last drive letter that
    // can be mapped.
    Config c = parseOk({"PC_FOSSIL=1", "PC_EMS_KB=0", "PC_XMS_KB=65535", "PC_DRIVE_D=/tmp",
                        "PC_DRIVE_Y=/", "PC_CONSOLE=headless", "PC_VIDEO=mono",
                        "PC_CLOCK=start=1999-12-31T23:59:50,rate=60", "PC_KEY_WAIT=3",
                        "PC_EMPTY="});
    EXPECT_TRUE(c.fossil);
    EXPECT_EQ(c.emsKb, 0u);
    EXPECT_EQ(c.xmsKb, 65535u);
    EXPECT_EQ(c.drives['D' - 'C'], "/tmp");
    // 'Y' - 'C' is 22, the highest drive index a variable can reach.
    EXPECT_EQ(c.drives['Y' - 'C'], "/");
    EXPECT_EQ(c.console, ConsoleMode::HEADLESS);
    EXPECT_EQ(c.video, VideoStart::MONO);
    EXPECT_EQ(c.clock, ClockKind::SCALED);
    EXPECT_EQ(c.clockStart.year, 1999);
    EXPECT_EQ(c.clockStart.second, 50);
    EXPECT_EQ(c.clockStart.dayOfWeek, 5);  // a Friday
    EXPECT_DOUBLE_EQ(c.clockRate, 60);
    // A PC_ name the parser does not know is no error. It is kept under its full name, with the
    // value as text.
    EXPECT_EQ(c.other.at("PC_KEY_WAIT"), "3");
    EXPECT_EQ(c.other.count("PC_EMPTY"), 0u);  // empty counts as unset

    EXPECT_DOUBLE_EQ(parseOk({"PC_CLOCK=start=2024-02-29T00:00:00,rate=0.25"}).clockRate, 0.25);
    // The rate may be left out and is then 1, so the clock starts at the given moment and runs at
    // normal speed.
    EXPECT_DOUBLE_EQ(parseOk({"PC_CLOCK=start=2024-02-29T00:00:00"}).clockRate, 1.0);
    EXPECT_EQ(parseOk({"PC_CLOCK=real"}).clock, ClockKind::REAL);
    EXPECT_FALSE(parseOk({"PC_FOSSIL=0"}).fossil);
    // The upper limit itself is accepted; it is 2048 steps of 16 KB.
    EXPECT_EQ(parseOk({"PC_EMS_KB=32768"}).emsKb, 32768u);
    EXPECT_EQ(parseOk({"PC_VIDEO=colour"}).video, VideoStart::COLOR);
}

TEST(ConfigTest, ARelativeDriveIsMadeAbsolute) {
    // The result depends on the directory the tests run in, so just the leading slash is checked.
    Config c = parseOk({"PC_DRIVE_E=."});
    ASSERT_FALSE(c.drives['E' - 'C'].empty());
    EXPECT_EQ(c.drives['E' - 'C'].front(), '/');
}

// Rows with a message are compared word for word. Rows with nullptr check the general form alone,
// which suits values that fail for the same kind of reason as a row above them.
TEST(ConfigTest, MalformedValuesGiveOneLineNamingTheVariableAndTheForm) {
    struct Case {
        const char* var;
        const char* error;
    };
    // The clock rows cover dates that do not exist (1999 is no leap year), years before 1980, hour
    // 24, and rates that are zero, negative or not a number. The line rows cover missing or
    // out-of-range ports, arguments where none belong, and options that are unknown, repeated, in
    // capitals, in conflict or empty after a trailing comma.
    const Case cases[] = {
        {"PC_CLOCK=fast",
         "PC_CLOCK: expected \"real\" or \"start=YYYY-MM-DDTHH:MM:SS,rate=R\" (R a number above 0), "
         "got \"fast\""},
        {"PC_CLOCK=start=1999-12-31 23:59:50", nullptr},
        {"PC_CLOCK=start=1999-02-29T00:00:00", nullptr},
        {"PC_CLOCK=start=1979-12-31T00:00:00", nullptr},
        {"PC_CLOCK=start=1999-12-31T24:00:00", nullptr},
        {"PC_CLOCK=start=1999-12-31T23:59:50,rate=0", nullptr},
        {"PC_CLOCK=start=1999-12-31T23:59:50,rate=-2", nullptr},
        {"PC_CLOCK=start=1999-12-31T23:59:50,rate=fast", nullptr},
        {"PC_CLOCK=start=1999-12-31T23:59:50,rate=nan", nullptr},
        {"PC_CLOCK=start=1999-12-31T23:59:50,speed=2", nullptr},
        {"PC_COM1=modem",
         "PC_COM1: expected \"tcp-listen:PORT\", \"tcp:HOST:PORT\", \"fd:N\", \"stdio\", \"pty\", "
         "\"tty:DEVICE\", \"loop\" or \"null\", optionally followed by \",telnet\" and by \",utf8\" or "
         "\",auto\", got \"modem\""},
        {"PC_COM1=tcp-listen:", nullptr},
        {"PC_COM1=tcp-listen:70000", nullptr},
        {"PC_COM1=tcp:host", nullptr},
        {"PC_COM1=tcp:host:0", nullptr},
        {"PC_COM1=tcp::23", nullptr},
        {"PC_COM1=fd:x", nullptr},
        {"PC_COM1=fd:987654", "PC_COM1: expected \"tcp-listen:PORT\", \"tcp:HOST:PORT\", \"fd:N\", "
                              "\"stdio\", \"pty\", \"tty:DEVICE\", \"loop\" or \"null\", optionally "
                              "followed by \",telnet\" and by \",utf8\" or \",auto\", got \"fd:987654\" (that fd is "
                              "not open)"},
        {"PC_COM1=tty:", nullptr},
        {"PC_COM1=stdio:3", nullptr},
        {"PC_COM1=stdio,telnet,binary", nullptr},
        {"PC_COM1=loop,TELNET", nullptr},
        {"PC_COM1=loop,utf8,auto", nullptr},
        {"PC_COM1=loop,telnet,telnet", nullptr},
        {"PC_COM1=loop,utf8,", nullptr},
        {"PC_COM1=loop,", nullptr},
        {"PC_COM9=loop", "PC_COM9: there are ports COM1 to COM8 only"},
        {"PC_COM0_UART=16550A", "PC_COM0_UART: there are ports COM1 to COM8 only"},
        {"PC_COM3_UART=16550AF",
         "PC_COM3_UART: expected \"8250B\", \"16450\", \"16550\", \"16550A\" or \"none\", got "
         "\"16550AF\""},
        {"PC_FOSSIL=yes", "PC_FOSSIL: expected \"1\" or \"0\", got \"yes\""},
        {"PC_EMS_KB=1000",
         "PC_EMS_KB: expected kilobytes from 0 to 32768 in steps of 16 (0 = no driver), got \"1000\""},
        {"PC_EMS_KB=65536", nullptr},
        {"PC_EMS_KB=-16", nullptr},
        {"PC_XMS_KB=65536",
         "PC_XMS_KB: expected kilobytes from 0 to 65535 (0 = no driver), got \"65536\""},
        {"PC_XMS_KB=4M", nullptr},
        {"PC_DRIVE_D=/no/such/dir",
         "PC_DRIVE_D: expected a host directory, got \"/no/such/dir\" (not a directory)"},
        {"PC_DRIVE_Z=/", "PC_DRIVE_Z: drives C: to Y: can be mapped (PC_DRIVE_C .. PC_DRIVE_Y)"},
        {"PC_DRIVE_A=/", nullptr},
        {"PC_CONSOLE=tty", "PC_CONSOLE: expected \"auto\" or \"headless\", got \"tty\""},
        {"PC_VIDEO=vga", "PC_VIDEO: expected \"color\" or \"mono\", got \"vga\""},
    };
    for (const Case& c : cases) {
        std::string error;
        auto cfg = parse({c.var}, error);
        EXPECT_FALSE(cfg.has_value()) << c.var;
        // Takes the part before the equals sign: "PC_COM9=loop" gives "PC_COM9", so the message
        // has to begin with "PC_COM9: ".
        std::string name = std::string(c.var).substr(0, std::string(c.var).find('='));
        // rfind with position 0 can match at the start of the string and nowhere else, which makes
        // it a prefix test.
        EXPECT_EQ(error.rfind(name + ": ", 0), 0u) << c.var << " -> " << error;
        // The message has to fit on one line, whatever the value was.
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
        if (c.error) {
            EXPECT_EQ(error, c.error);
        }
    }
}

TEST(ConfigTest, TheFirstMalformedVariableStopsTheParse) {
    std::string error;
    // The first variable is valid and the other two are not. The error must name PC_FOSSIL, the
    // earlier of those two, so the order of the environment decides which one is reported.
    EXPECT_FALSE(parse({"PC_VIDEO=mono", "PC_FOSSIL=2", "PC_CLOCK=bad"}, error));
    EXPECT_EQ(error, "PC_FOSSIL: expected \"1\" or \"0\", got \"2\"");
}

}  // namespace
