// Benchmark (figures, not a test): a file sent by ZMODEM to lrzsz's rz over
// a socketpair, by lrzsz's own sz (the reference) and by the door's sender
// through the UART driver (the port set up as the door sets it: a 16550A
// with its FIFO on at trigger 8, and an 8250-class chip without a FIFO) and
// through the FOSSIL driver, in the same run. Throughput, the ratio to sz,
// and processor time per byte of the sender and of the receiver.
//
//   zmodem_bench [MiB] [sz|uart|uart8250|fossil]...   (default 64, every row)
//
// bench/run_all.sh --callgrind runs single rows under callgrind, counting
// only inside sendThroughGantry (the machine, the sender, the drivers).
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "comm/fossil_driver.h"
#include "comm/port.h"
#include "comm/startup.h"
#include "comm/zmodem.h"
#include "door/startup.h"
#include "pc/clock.h"
#include "pc/host.h"
#include "pc/line_fd.h"
#include "pc/machine.h"
#include "pc/serial.h"
#include "runtime/exit_chain.h"
#include "runtime/heap.h"
#include "runtime/module_reset.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Times and processor times are in seconds, and a result of 0 stands for success. The flag
// identical stays false until the caller of a run has compared the two files.
struct Figures {
    double seconds = 0;
    double senderCpu = 0, receiverCpu = 0;
    bool identical = false;
    int result = 0;
};

// Adds user and system time, whole seconds and microseconds apart: 1.25 s user and 0.50 s system
// give 1 + 750000 / 1e6 = 1.75.
double cpuOf(const rusage& r) {
    return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// RUSAGE_SELF leaves child processes out, so the receiver's work never shows up in the sender's
// figure.
double selfCpu() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return cpuOf(r);
}

// Runs a program with fd as its standard input and output and dir as its working directory, which
// is where rz stores what it receives. The first argument must be a full path, since execv does
// not search PATH.
pid_t spawn(const std::vector<std::string>& args, int fd, const fs::path& dir) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    dup2(fd, 0);
    dup2(fd, 1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    // Drops the inherited descriptors, the other socket end among them. A child still holding that
    // end would keep the connection open after its real owner had closed it.
    for (int i = 3; i < 1024; ++i) close(i);
    if (chdir(dir.c_str()) != 0) _exit(126);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Leaves by _exit, so stdio buffers copied by the fork are not flushed a second time.
    _exit(127);
}

// Waits for a child and returns its processor time.
double reap(pid_t pid, int* status = nullptr) {
    rusage r{};
    int st = 0;
    // Asks for this one child's usage; RUSAGE_CHILDREN would add up all children reaped so far.
    wait4(pid, &st, 0, &r);
    if (status) *status = st;
    return cpuOf(r);
}

// Reads both files in step, 64 KiB at a time, until both yield nothing. A file that could not be
// opened also yields nothing but never reaches end of file, so the last test makes a missing copy
// count as different.
bool sameFile(const fs::path& a, const fs::path& b) {
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    std::vector<char> p(1 << 16), q(1 << 16);
    for (;;) {
        x.read(p.data(), std::streamsize(p.size()));
        y.read(q.data(), std::streamsize(q.size()));
        if (x.gcount() != y.gcount()) return false;
        if (std::memcmp(p.data(), q.data(), size_t(x.gcount())) != 0) return false;
        if (x.gcount() == 0) return x.eof() && y.eof();
    }
}

// All rows receive into the same directory, so it is emptied first: a copy left by an earlier row
// must not pass for this one's.
void freshReceiver(const fs::path& rx) {
    fs::remove_all(rx);
    fs::create_directories(rx);
}

enum class Driver { UART_FIFO, UART_8250, FOSSIL };

// Not inlined: callgrind counts from its entry to its return.
[[gnu::noinline]] Figures sendThroughGantry(const fs::path& file, const fs::path& rx, Driver driver) {
    freshReceiver(rx);
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    const pid_t rz = spawn({"/usr/bin/rz", "-y", "-q"}, sv[1], rx);
    close(sv[1]);

    const bool fossil = driver == Driver::FOSSIL;
    pc::Config cfg;
    cfg.fossil = fossil;
    if (driver == Driver::UART_8250) cfg.uart[0] = pc::UartChip::U8250B;
    pc::bootForTest(cfg);
    pc::clockUseReal();
    runtime::resetModules();
    comm::startComm();
    std::string error;
    pc::attachLine(0, pc::FdLine::inherited(sv[0], false, error));
    if (fossil) comm::selectFossilDriver();
    else door::prepareUart(0);
    comm::PortHandle port = nullptr;
    comm::openPortKeep(port, 0, comm::DOOR_RING_SIZE, comm::DOOR_RING_SIZE);
    comm::ZmodemHandle z = nullptr;
    comm::initZmodem(z, port);
    comm::setFileMask(z, runtime::ShortString(file.string()));

    Figures f;
    // Both clocks start once the machine is booted and the port is open, so that set-up is not in
    // the figures.
    const double cpu0 = selfCpu();
    const auto t0 = Clock::now();
    comm::zmodemTransmit(z);
    f.result = comm::asyncStatus();
    comm::drainUntilSent(port, 91);
    // rz ends on the "OO"; keep the machine running until it has.
    int status = 0;
    // Filled in by the WNOHANG wait below, which returns 0 while rz still runs. The processor time
    // spent in that loop counts as the sender's.
    rusage rzUsage{};
    while (wait4(rz, &status, WNOHANG, &rzUsage) == 0) pc::idle();
    f.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    f.senderCpu = selfCpu() - cpu0;
    f.receiverCpu = cpuOf(rzUsage);
    comm::doneZmodem(z);
    comm::closePort(port);
    pc::shutdown();
    close(sv[0]);
    return f;
}

// Compares the files outside sendThroughGantry, which keeps that work out of both the timing and
// the callgrind count.
Figures oursTo(const fs::path& file, const fs::path& rx, Driver driver) {
    Figures f = sendThroughGantry(file, rx, driver);
    f.identical = sameFile(file, rx / file.filename().string());
    return f;
}

// Here both ends are child processes and this one only waits. The clock starts before either is
// spawned, so their start-up is included.
Figures szTo(const fs::path& file, const fs::path& rx) {
    freshReceiver(rx);
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    Figures f;
    const auto t0 = Clock::now();
    const pid_t rz = spawn({"/usr/bin/rz", "-y", "-q"}, sv[1], rx);
    const pid_t sz = spawn({"/usr/bin/sz", "-q", file.string()}, sv[0], file.parent_path());
    // With the parent's copies closed, each child holds the only descriptor of its end, and one
    // sees end of file when the other exits.
    close(sv[0]);
    close(sv[1]);
    int status = 0;
    f.senderCpu = reap(sz, &status);
    // A sz ended by a signal has no exit code and is reported as -1.
    f.result = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    f.receiverCpu = reap(rz);
    f.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    f.identical = sameFile(file, rx / file.filename().string());
    return f;
}

// Each row beside the reference of the same run (when it ran).
void print(const char* who, const Figures& f, double bytes, const Figures* reference) {
    // MB means 10^6 bytes: 64 MiB in 0.5 s is 134.2 MB/s. Against a reference of 0.25 s the ratio
    // is 0.50x.
    const double rate = bytes / f.seconds / 1e6;
    char ratio[16] = "-";
    if (reference) std::snprintf(ratio, sizeof ratio, "%.2fx", rate / (bytes / reference->seconds / 1e6));
    // Seconds times 1e9 over bytes gives nanoseconds per byte: 0.671 s for 64 MiB prints as 10.0.
    std::printf("%-44s %8.1f %7s %12.1f %14.1f   %s%s\n", who, rate, ratio, f.senderCpu * 1e9 / bytes,
                f.receiverCpu * 1e9 / bytes, f.identical ? "identical" : "DIFFERENT",
                f.result == 0 ? "" : (" result " + std::to_string(f.result)).c_str());
    std::fflush(stdout);
}

struct Row {
    const char* key;
    const char* label;
    Driver driver;
};
// Rows run in this order, whatever order the command line names them in.
constexpr Row GANTRY_ROWS[] = {
    {"uart", "gantry, UART 16550A, FIFO on (as the door)", Driver::UART_FIFO},
    {"uart8250", "gantry, UART 8250-class chip (no FIFO)", Driver::UART_8250},
    {"fossil", "gantry, FOSSIL driver", Driver::FOSSIL},
};
// Kept out of the table because it runs through szTo and must come first, to give the other rows
// their ratio.
constexpr const char* REFERENCE_KEY = "sz";

bool wanted(const std::vector<std::string>& rows, const char* key) {
    return rows.empty() || std::find(rows.begin(), rows.end(), key) != rows.end();
}

}  // namespace

int main(int argc, char** argv) {
    const size_t mib = argc > 1 ? size_t(std::atoi(argv[1])) : 64;
    // The min keeps the start within argv when no argument is given; "64 uart fossil" yields the
    // last two words.
    const std::vector<std::string> rows(argv + std::min(argc, 2), argv + argc);
    for (const std::string& r : rows) {
        bool known = r == REFERENCE_KEY;
        for (const Row& g : GANTRY_ROWS) known |= r == g.key;
        if (!known || mib == 0) {
            std::fprintf(stderr, "usage: zmodem_bench [MiB] [sz|uart|uart8250|fossil]...\n");
            return 2;
        }
    }
    // A write to a socket whose peer has exited then fails with an error instead of killing the
    // benchmark.
    signal(SIGPIPE, SIG_IGN);
    char tmpl[] = "/tmp/zmodem-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 1;
    const fs::path root = tmpl;
    const fs::path file = root / "bench.bin";
    {
        std::ofstream out(file, std::ios::binary);
        // The fixed seed makes the same file on every run. Blocks of 65536 bytes divide a MiB
        // evenly, so 64 MiB is exactly 1024 of them.
        std::mt19937_64 rng(64);
        std::vector<uint64_t> block(8192);
        for (size_t done = 0; done < mib << 20; done += block.size() * 8) {
            for (auto& v : block) v = rng();
            out.write(reinterpret_cast<const char*>(block.data()), std::streamsize(block.size() * 8));
        }
    }
    const double bytes = double(mib << 20);
    std::printf("%zu MiB of random data to lrzsz rz over a socketpair\n\n", mib);
    std::printf("%-44s %8s %7s %12s %14s\n", "sender", "MB/s", "vs sz", "sender ns/B", "receiver ns/B");
    Figures reference;
    const bool withReference = wanted(rows, REFERENCE_KEY);
    if (withReference) {
        reference = szTo(file, root / "rx");
        print("lrzsz sz (reference)", reference, bytes, &reference);
    }
    // Without the sz row there is no reference, and the ratio column shows "-".
    for (const Row& g : GANTRY_ROWS)
        if (wanted(rows, g.key))
            print(g.label, oursTo(file, root / "rx", g.driver), bytes, withReference ? &reference : nullptr);
    std::printf("\nCPU per byte counts user and system time; the gantry sender's includes the\n"
                "stand-in PC under it (UART or FOSSIL model, line backend).\n");
    fs::remove_all(root);
    return 0;
}
