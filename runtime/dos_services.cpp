#include "runtime/dos_services.h"

namespace runtime {

namespace {

constexpr uint8_t FN_GET_TIME = 0x2C;
constexpr uint8_t FN_ALLOCATE = 0x48;
constexpr uint8_t FN_FREE = 0x49;
constexpr uint8_t FN_GET_PSP = 0x62;

constexpr uint16_t PSP_ENVIRONMENT = 0x2C;
constexpr uint16_t ENVIRONMENT_LIMIT = 0x8000;  // 32 KiB, the most DOS allows

}  // namespace

int dosCall(pc::Regs& r) {
    r.flags = pc::Regs::CARRY;
    pc::intr(DOS_INT, r);
    if (!r.carry()) return 0;
    return r.ax != 0 ? r.ax : 1;
}

int dosAllocate(uint16_t paragraphs, uint16_t& seg, uint16_t* largest) {
    pc::Regs r;
    r.setAh(FN_ALLOCATE);
    r.bx = paragraphs;
    int err = dosCall(r);
    if (err == 0) seg = r.ax;
    else if (largest) *largest = r.bx;
    return err;
}

int dosFree(uint16_t seg) {
    pc::Regs r;
    r.setAh(FN_FREE);
    r.es = seg;
    return dosCall(r);
}

uint16_t currentPsp() {
    pc::Regs r;
    r.setAh(FN_GET_PSP);
    pc::intr(DOS_INT, r);
    return r.bx;
}

std::vector<std::string> environmentStrings() {
    std::vector<std::string> strings;
    const uint16_t psp = currentPsp();
    uint16_t env = psp != 0 ? pc::peek16(psp, PSP_ENVIRONMENT) : 0;
    if (env == 0) return strings;
    uint16_t at = 0;
    while (at < ENVIRONMENT_LIMIT && pc::peek8(env, at) != 0) {
        std::string entry;
        while (at < ENVIRONMENT_LIMIT && pc::peek8(env, at) != 0) entry += char(pc::peek8(env, at++));
        ++at;
        strings.push_back(std::move(entry));
    }
    return strings;
}

DosTime dosTime() {
    pc::Regs r;
    r.setAh(FN_GET_TIME);
    pc::intr(DOS_INT, r);
    return DosTime{r.ch(), r.cl(), r.dh(), r.dl()};
}

}  // namespace runtime
