/*
 * Turns one call into a tab-separated line and appends it to a log file. logCall wraps appendCall,
 * which takes its text from callLine, which gets the last column from endingWords. Nothing is kept
 * between calls: the file is opened and closed for each line.
 */
#include "tools/session_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "tools/door_process.h"

namespace board {

namespace {

constexpr int SECONDS_PER_MINUTE = 60;

std::string utcTime(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

std::string oneColumn(const std::string& text) {
    std::string s = text;
    // A tab would add a column and a newline would split the line. The cast matters where char is
    // signed: UTF-8 bytes would be negative and be blanked too.
    for (char& c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    return s;
}

}  // namespace

std::string endingWords(const CallRecord& call) {
    int code = call.exitCode;
    switch (code) {
    case 0:
        if (call.returned && call.returned->securityLevel() == 0) return "locked out";
        return "normal end";
    case 1: return "the sysop's quit key, or a bad switch";
    case 2: return "a bad node switch";
    case 99: return "caller lost (no carrier)";
    case CANNOT_RUN_EXIT_CODE: return "the door could not be started";
    case 255: return "Ctrl-Break, or the door could not be restored after a shell";
    default: break;
    }
    // The signal number is the distance above the base, so base + 9 reads "killed by signal
    // SIGKILL". Codes named in the switch never get here.
    if (code > SIGNAL_EXIT_BASE && code < SIGNAL_EXIT_BASE + NSIG) {
        const char* name = sigabbrev_np(code - SIGNAL_EXIT_BASE);
        return std::string("killed by signal ") + (name ? std::string("SIG") + name : std::to_string(code - SIGNAL_EXIT_BASE));
    }
    return "the port could not be opened (status " + std::to_string(code) + ")";
}

std::string callLine(const CallRecord& call) {
    std::time_t length = call.ended > call.started ? call.ended - call.started : 0;
    // Rounds up: 60 s gives 119 / 60 = 1, 61 s gives 120 / 60 = 2, and 0 stays 0. A clock set back
    // during the call also counts as 0.
    long minutes = long((length + SECONDS_PER_MINUTE - 1) / SECONDS_PER_MINUTE);
    return utcTime(call.ended) + "\t" + std::to_string(call.node) + "\t" + oneColumn(call.caller) +
           "\t" + std::to_string(minutes) + "\t" + std::to_string(call.exitCode) + "\t" +
           endingWords(call) + "\n";
}

bool appendCall(const std::string& logPath, const CallRecord& call, std::string& error) {
    std::string line = callLine(call);
    int fd = ::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = "cannot write the log " + logPath + ": " + std::strerror(errno);
        return false;
    }
    ssize_t put;
    // Only a write that failed before putting any byte is retried, so no part is logged twice. A
    // short write is reported, not continued, as the rest could land after another node's line.
    do put = ::write(fd, line.data(), line.size());
    while (put < 0 && errno == EINTR);
    bool whole = put == ssize_t(line.size());
    if (!whole) error = "cannot write the log " + logPath + ": " + (put < 0 ? std::strerror(errno) : "disk full");
    ::close(fd);
    return whole;
}

void logCall(const std::string& logPath, const CallRecord& call) {
    if (logPath.empty()) return;
    std::string error;
    if (!appendCall(logPath, call, error)) std::fprintf(stderr, "gantry-board: %s\n", error.c_str());
}

}  // namespace board
