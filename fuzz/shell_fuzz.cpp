// libFuzzer target: what the shell launcher reads from outside: COMSPEC and
// PATH from the environment, the program name and the command tail with its
// redirections. The texts come from the input; the drive is a small tree of
// programs with a link inside it and one that leads out of it.
//
// Whatever the texts: COMSPEC comes apart into a name without terminators
// and options that are empty or end in one blank; a resolution gives a known
// kind, and a program it finds exists on the drive, inside the drive's
// directory, with the current drive and directory as they were; the tail is
// cut at its first redirection and the names read from it are whole names;
// the environment block holds no empty entry.
//
//   input    four texts, each a length byte and its bytes: COMSPEC, PATH,
//            the program's name, the command tail
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/fuzz_support.h"
#include "pc/config.h"
#include "pc/console.h"
#include "pc/cpu.h"
#include "pc/dos.h"
#include "pc/dos_paths.h"
#include "pc/machine.h"
#include "runtime/dos_services.h"
#include "runtime/module_reset.h"
#include "runtime/system.h"
#include "sysop/shell.h"
#include "sysop/swap.h"

namespace {

namespace fs = std::filesystem;

constexpr uint8_t DRIVE_C = 2;

std::string root, outside;
bool booted = false;

void makeDrive() {
    root = fuzz::scratchDirectory("shell-fuzz");
    outside = root + "-outside";
    fs::create_directories(outside);
    std::ofstream(outside + "/SECRET.COM") << "x";
    for (const char* dir : {"DOS", "BIN", "BIN/SUB", "GAMES"}) fs::create_directories(root + "/" + dir);
    for (const char* file : {"DOS/COMMAND.COM", "BIN/TOOL.EXE", "BIN/RUN.BAT", "BIN/SUB/DEEP.COM", "GAME.COM",
                             "GAMES/Mixed.Exe", "BIN/TOOL.COM"})
        std::ofstream(root + "/" + file) << "x";
    fs::create_directory_symlink(root + "/BIN", root + "/LINKED");
    fs::create_directory_symlink(outside, root + "/OUT");
    std::atexit([] {
        std::error_code ec;
        fs::remove_all(outside, ec);
    });
}

void boot() {
    pc::Config cfg;
    cfg.drives[0] = root;
    pc::bootForTest(cfg);
    static int devNull = open("/dev/null", O_WRONLY);
    pc::consoleState().outFd = devNull;
    runtime::resetModules();
    runtime::dosSelectDrive(DRIVE_C);
    booted = true;
}

uint8_t currentDrive() { return runtime::dosCurrentDrive(); }

bool isTerminator(char c) { return sysop::NAME_TERMINATORS.find(c) != std::string_view::npos; }
bool isBlank(char c) { return c == ' ' || c == '\t'; }

void checkComspec(std::string_view comspec) {
    std::string processor, options;
    sysop::splitComspec(comspec, processor, options);
    for (char c : processor) fuzz::require(!isTerminator(c));
    fuzz::require(processor.size() <= comspec.size());
    fuzz::require(options.empty() || (options.back() == ' ' && !isBlank(options.front())));
}

void checkResolution(const std::string& name) {
    const uint8_t drive = currentDrive();
    const std::string directory = pc::currentDirText(drive);
    std::string path;
    const int kind = sysop::resolveProgram(name, path);
    fuzz::require(kind >= sysop::program_kind::CRITICAL_ERROR && kind <= sysop::program_kind::COMMAND_PROCESSOR);
    fuzz::require(currentDrive() == drive && pc::currentDirText(drive) == directory);
    if (kind != sysop::program_kind::PROGRAM && kind != sysop::program_kind::BATCH_FILE) return;
    pc::ResolvedPath found;
    fuzz::require(pc::resolveDosPath(path, found) == 0 && found.exists && !found.isDir);
    fuzz::require(found.host.compare(0, root.size() + 1, root + "/") == 0);
}

void checkRedirections(std::string_view text) {
    runtime::ShortString tail{text};
    const runtime::ShortString before = tail;
    sysop::Redirections r;
    const uint16_t result = sysop::parseRedirections(tail, r);
    fuzz::require(result == 0 || result == sysop::launch_result::BAD_REDIRECTION);
    // The tail ends where the first redirection began.
    fuzz::require(before.view().substr(0, tail.size()) == tail.view());
    fuzz::require(tail.view().find_first_of("<>") == std::string_view::npos);
    fuzz::require(tail.size() == before.size() || before[tail.size()] == '<' || before[tail.size()] == '>');
    if (result != 0) return;
    for (const runtime::ShortString* n : {&r.input, &r.output, &r.error})
        for (char c : n->view()) fuzz::require(!isTerminator(c));
}

void checkEnvironmentBlock() {
    const std::vector<uint8_t> block = sysop::shellEnvironmentBlock();
    fuzz::require(!block.empty() && block.back() == 0);
    for (size_t i = 0; i + 1 < block.size(); ++i)
        if (block[i] == 0) fuzz::require(block[i + 1] != 0 || i + 2 == block.size());
}

std::string text(fuzz::Input& in) { return std::string(in.take(in.byte())); }

// The host environment cannot hold a NUL in a value, so neither can these.
std::string environmentValue(std::string s) {
    std::erase(s, '\0');
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (root.empty()) makeDrive();
    if (!booted || fuzz::rebootDue()) boot();
    fuzz::Input in(data, size);
    const std::string comspec = environmentValue(text(in)), path = environmentValue(text(in));
    const std::string name = text(in), tail = text(in);
    sysop::shellState() = sysop::ShellState{};
    checkComspec(comspec);
    sysop::setShellVariable("COMSPEC=" + comspec);
    sysop::setShellVariable("PATH=" + path);
    checkEnvironmentBlock();
    checkResolution(name);
    checkRedirections(tail);
    return 0;
}
