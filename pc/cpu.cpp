#include "pc/cpu.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <unordered_map>
#include <vector>

#include "pc/host.h"

namespace pc {
namespace {

// A stub is never executed; IRET is what sits there so that anyone dumping
// the ROM sees a plausible handler.
constexpr uint8_t IRET_OPCODE = 0xCF;

constexpr uint32_t ROM_STUB_FIRST = (uint32_t(ROM_SEG) << 4) + STUB_FIRST_OFF;
constexpr uint32_t ROM_STUB_END = (uint32_t(ROM_SEG) << 4) + STUB_END_OFF;
constexpr size_t ROM_STUB_COUNT = (STUB_END_OFF - STUB_FIRST_OFF) / STUB_SPACING;
static_assert((STUB_END_OFF - STUB_FIRST_OFF) % STUB_SPACING == 0);

using HandlerBox = std::unique_ptr<HostHandler>;

struct CpuState {
    bool interruptFlag = true;
    // Keyed by linear address: seg:off aliases of one place are one stub,
    // exactly as on the CPU. The ROM stubs are handed out in sequence, so
    // they sit in a table indexed by their slot (every INT and far call goes
    // through here); entry points placed elsewhere by installStubAt are few
    // and live in the map.
    std::array<HandlerBox, ROM_STUB_COUNT> romStubs{};
    std::unordered_map<uint32_t, HandlerBox> otherStubs;
    // The entry last found there: a driver's interrupt handler is called
    // for every character it moves. Map nodes stay put until erased.
    uint32_t lastOtherLinear = 0;
    HandlerBox* lastOther = nullptr;
    // A handler may remove or replace its own stub (or another running one)
    // while it runs. Handlers taken out while any handler is running are
    // kept here until none is, so the call in progress never loses its
    // callee and no call pays for a reference count.
    unsigned running = 0;
    std::vector<HandlerBox> retired;
    uint16_t nextStubOff = STUB_FIRST_OFF;
    std::vector<uint16_t> freedStubOffs;
    std::array<IoDevice*, 0x10000> io{};
};
CpuState g;

bool romStubSlot(FarPtr p) {
    return p.seg == ROM_SEG && p.off >= STUB_FIRST_OFF && p.off < STUB_END_OFF &&
           (p.off - STUB_FIRST_OFF) % STUB_SPACING == 0;
}

// The table slot of a linear address, or nullptr when it is no ROM slot.
HandlerBox* romSlotAt(uint32_t linear) {
    if (linear < ROM_STUB_FIRST || linear >= ROM_STUB_END) return nullptr;
    uint32_t rel = linear - ROM_STUB_FIRST;
    if (rel % STUB_SPACING != 0) return nullptr;
    return &g.romStubs[rel / STUB_SPACING];
}

HandlerBox* boxAt(uint32_t linear) {
    if (HandlerBox* slot = romSlotAt(linear)) return slot;
    if (g.lastOther && g.lastOtherLinear == linear) return g.lastOther;
    if (g.otherStubs.empty()) return nullptr;
    auto it = g.otherStubs.find(linear);
    if (it == g.otherStubs.end()) return nullptr;
    g.lastOtherLinear = linear;
    g.lastOther = &it->second;
    return g.lastOther;
}

HostHandler* handlerAt(FarPtr p) {
    HandlerBox* box = boxAt(p.linear() % MEMORY_SIZE);
    return box ? box->get() : nullptr;
}

// Takes a handler out of service; destroyed at once unless a call may be
// inside it.
void retire(HandlerBox& box) {
    if (!box) return;
    if (g.running > 0) g.retired.push_back(std::move(box));
    box.reset();
}

// Counts a handler call in progress; the outermost one to end frees what
// was retired meanwhile (also when the handler unwinds).
struct RunningCall {
    RunningCall() { ++g.running; }
    ~RunningCall() {
        if (--g.running == 0 && !g.retired.empty()) {
            std::vector<HandlerBox> done;
            done.swap(g.retired);
        }
    }
    RunningCall(const RunningCall&) = delete;
    RunningCall& operator=(const RunningCall&) = delete;
};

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
    uint32_t linear = at.linear() % MEMORY_SIZE;
    HandlerBox* slot = romSlotAt(linear);
    HandlerBox& box = slot ? *slot : g.otherStubs[linear];
    retire(box);
    box = std::make_unique<HostHandler>(std::move(handler));
    poke8(at.seg, at.off, IRET_OPCODE);
}

void removeStub(FarPtr stub) {
    uint32_t linear = stub.linear() % MEMORY_SIZE;
    bool had;
    if (HandlerBox* slot = romSlotAt(linear)) {
        had = *slot != nullptr;
        retire(*slot);
    } else {
        auto it = g.otherStubs.find(linear);
        had = it != g.otherStubs.end();
        if (had) {
            retire(it->second);
            if (g.lastOther == &it->second) g.lastOther = nullptr;
            g.otherStubs.erase(it);
        }
    }
    if (had && romStubSlot(stub)) g.freedStubOffs.push_back(stub.off);
}

bool hasStub(FarPtr p) { return handlerAt(p) != nullptr; }

// The IVT (0000:0000..03FF) never wraps and holds no tick counter, so its
// four bytes are read in place.
FarPtr getVector(uint8_t n) {
    const uint8_t* v = linearPtr(uint32_t(n) * 4);
    return FarPtr{uint16_t(v[0] | (v[1] << 8)), uint16_t(v[2] | (v[3] << 8))};
}
void setVector(uint8_t n, FarPtr p) { pokeFar(0, uint16_t(n * 4), p); }

void intr(uint8_t n, Regs& r) { farCall(getVector(n), r); }

void farCall(FarPtr entry, Regs& r) {
    HostHandler* h = handlerAt(entry);
    if (!h) return;
    RunningCall call;
    (*h)(r);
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
    guardRestoreDeliveryPoint();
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

void outsb(uint16_t port, const uint8_t* data, size_t n) {
    if (IoDevice* dev = g.io[port]) dev->writeBlock(port, data, n);
    ioDeliveryPoint();
}

void mapIo(uint16_t first, uint16_t count, IoDevice* dev) {
    for (uint32_t p = first; p < uint32_t(first) + count && p < 0x10000; ++p) g.io[p] = dev;
}

void unmapIo(uint16_t first, uint16_t count) { mapIo(first, count, nullptr); }

void resetCpu() {
    g.interruptFlag = true;
    for (HandlerBox& box : g.romStubs) retire(box);
    for (auto& [linear, box] : g.otherStubs) retire(box);
    g.otherStubs.clear();
    g.lastOther = nullptr;
    g.nextStubOff = STUB_FIRST_OFF;
    g.freedStubOffs.clear();
    g.io.fill(nullptr);
}

}  // namespace pc
