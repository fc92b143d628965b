#include "pc/cpu.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <unordered_map>
#include <vector>

#include "pc/host.h"

namespace pc {
namespace {

// A stub is never executed; IRET is what sits there so that anyone dumping
// the ROM sees a plausible handler.
constexpr uint8_t IRET_OPCODE = 0xCF;

struct CpuState {
    bool interruptFlag = true;
    // Keyed by linear address: seg:off aliases of one place are one stub,
    // exactly as on the CPU. shared_ptr so that a handler may remove or
    // replace its own stub while it runs.
    std::unordered_map<uint32_t, std::shared_ptr<HostHandler>> stubs;
    uint16_t nextStubOff = STUB_FIRST_OFF;
    std::vector<uint16_t> freedStubOffs;
    std::array<IoDevice*, 0x10000> io{};
};
CpuState g;

bool romStubSlot(FarPtr p) {
    return p.seg == ROM_SEG && p.off >= STUB_FIRST_OFF && p.off < STUB_END_OFF &&
           (p.off - STUB_FIRST_OFF) % STUB_SPACING == 0;
}

std::shared_ptr<HostHandler> handlerAt(FarPtr p) {
    auto it = g.stubs.find(p.linear() % MEMORY_SIZE);
    return it == g.stubs.end() ? nullptr : it->second;
}

}  // namespace

FarPtr installStub(HostHandler handler) {
    uint16_t off;
    if (g.nextStubOff < STUB_END_OFF) {
        off = g.nextStubOff;
        g.nextStubOff = uint16_t(g.nextStubOff + STUB_SPACING);
    } else if (!g.freedStubOffs.empty()) {
        // Fresh addresses first, so a stale vector rarely lands on a new
        // handler; only a machine that ran out reuses them.
        off = g.freedStubOffs.front();
        g.freedStubOffs.erase(g.freedStubOffs.begin());
    } else {
        std::fprintf(stderr, "pc::installStub: all %d ROM stubs are in use (a handler leak)\n",
                     (STUB_END_OFF - STUB_FIRST_OFF) / STUB_SPACING);
        std::abort();
    }
    FarPtr at{off, ROM_SEG};
    installStubAt(at, std::move(handler));
    return at;
}

void installStubAt(FarPtr at, HostHandler handler) {
    g.stubs[at.linear() % MEMORY_SIZE] = std::make_shared<HostHandler>(std::move(handler));
    poke8(at.seg, at.off, IRET_OPCODE);
}

void removeStub(FarPtr stub) {
    if (g.stubs.erase(stub.linear() % MEMORY_SIZE) && romStubSlot(stub))
        g.freedStubOffs.push_back(stub.off);
}

bool hasStub(FarPtr p) { return handlerAt(p) != nullptr; }

FarPtr getVector(uint8_t n) { return peekFar(0, uint16_t(n * 4)); }
void setVector(uint8_t n, FarPtr p) { pokeFar(0, uint16_t(n * 4), p); }

void intr(uint8_t n, Regs& r) { farCall(getVector(n), r); }

void farCall(FarPtr entry, Regs& r) {
    if (auto h = handlerAt(entry)) (*h)(r);
}

bool interruptsEnabled() { return g.interruptFlag; }
void cli() { g.interruptFlag = false; }
void sti() {
    g.interruptFlag = true;
    deliveryPoint();
}
void setInterruptFlagQuiet(bool on) { g.interruptFlag = on; }

InterruptGuard::InterruptGuard() : wasEnabled_(g.interruptFlag) { g.interruptFlag = false; }

InterruptGuard::~InterruptGuard() noexcept(false) {
    if (!wasEnabled_) return;
    g.interruptFlag = true;
    if (std::uncaught_exceptions() == 0) ioDeliveryPoint();
}

uint8_t inb(uint16_t port) {
    IoDevice* dev = g.io[port];
    uint8_t v = dev ? dev->read(port) : 0xFF;
    ioDeliveryPoint();
    return v;
}

void outb(uint16_t port, uint8_t value) {
    if (IoDevice* dev = g.io[port]) dev->write(port, value);
    ioDeliveryPoint();
}

void mapIo(uint16_t first, uint16_t count, IoDevice* dev) {
    for (uint32_t p = first; p < uint32_t(first) + count && p < 0x10000; ++p) g.io[p] = dev;
}

void unmapIo(uint16_t first, uint16_t count) { mapIo(first, count, nullptr); }

void resetCpu() {
    g.interruptFlag = true;
    g.stubs.clear();
    g.nextStubOff = STUB_FIRST_OFF;
    g.freedStubOffs.clear();
    g.io.fill(nullptr);
}

}  // namespace pc
