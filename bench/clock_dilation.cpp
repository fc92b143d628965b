// Preloaded (LD_PRELOAD) into a program that callgrind runs, some fifty times
// slower than natively. The stand-in PC paces its work by the host's monotonic
// clock: how often it samples that clock, polls its lines and flushes what it
// sends. Slowed down, it would see every interval pass fifty times sooner in
// its own work, poll and flush that much more often, and the instructions
// counted would not be the ones a native run executes. So here the monotonic
// clock runs GANTRY_CLOCK_DILATION times slower than real time, and poll
// timeouts last as much longer; wall-clock time (the emulated date and time)
// is left alone.
#include <dlfcn.h>
#include <poll.h>
#include <time.h>

#include <cstdint>
#include <cstdlib>

namespace {

constexpr int64_t NANOS_PER_SECOND = 1'000'000'000;

double dilation() {
    static const double factor = [] {
        const char* text = std::getenv("GANTRY_CLOCK_DILATION");
        double f = text ? std::atof(text) : 1.0;
        return f >= 1.0 ? f : 1.0;
    }();
    return factor;
}

template <typename Fn>
Fn next(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int clock_gettime(clockid_t id, timespec* ts) {
    static const auto real = next<int (*)(clockid_t, timespec*)>("clock_gettime");
    static int64_t origin = -1;
    const int result = real(id, ts);
    if (result != 0 || id != CLOCK_MONOTONIC) return result;
    int64_t nanos = int64_t(ts->tv_sec) * NANOS_PER_SECOND + ts->tv_nsec;
    if (origin < 0) origin = nanos;
    nanos = origin + int64_t(double(nanos - origin) / dilation());
    ts->tv_sec = time_t(nanos / NANOS_PER_SECOND);
    ts->tv_nsec = long(nanos % NANOS_PER_SECOND);
    return 0;
}

extern "C" int poll(pollfd* fds, nfds_t n, int timeoutMs) {
    static const auto real = next<int (*)(pollfd*, nfds_t, int)>("poll");
    if (timeoutMs > 0) timeoutMs = int(double(timeoutMs) * dilation());
    return real(fds, n, timeoutMs);
}
