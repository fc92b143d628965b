// libFuzzer target: the sysop's two question files as outside input. The
// bytes become QUIZGATE.CF1 (the labels) and QUIZGATE.CF2 (the label prefix
// and the two credit texts), either of them possibly missing; the check reads
// them as it does at start-up, shows the labels through the output channel's
// translations and credits a caller with the bonuses.
//
// Whatever the files hold: every label is cut to its width and padded, the
// texts stay within their capacity, a missing file is a run-time error and
// nothing else, no file is left open, and the credits saturate instead of
// wrapping.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "check/check_flow.h"
#include "check/question_files.h"
#include "fuzz/fuzz_support.h"
#include "pc/console.h"
#include "pc/cpu.h"
#include "pc/dos.h"
#include "pc/machine.h"
#include "pc/memory.h"
#include "runtime/dos_services.h"
#include "runtime/exit_chain.h"
#include "runtime/module_reset.h"
#include "runtime/system.h"
#include "session/door_state.h"
#include "sysop/startup.h"
#include "term/colour_codes.h"
#include "term/macros.h"
#include "term/text_routines.h"

namespace {

constexpr uint8_t DRIVE_C = 2;
// Handles past the five standard ones that a read could leave open.
constexpr uint16_t FIRST_FILE_HANDLE = 5, LAST_FILE_HANDLE = 19;
// Spare bytes of the interrupt vector table (the user vectors F0h-FFh) for
// the path of the directory change.
constexpr uint16_t SPARE_SEG = 0x0000, SPARE_OFF = 0x03C0;

std::string root;

void changeDirectoryToRoot() {
    runtime::dosSelectDrive(DRIVE_C);
    pc::poke8(SPARE_SEG, SPARE_OFF, '\\');
    pc::poke8(SPARE_SEG, SPARE_OFF + 1, 0);
    fuzz::require(runtime::dosChangeDirectory(pc::FarPtr{SPARE_OFF, SPARE_SEG}) == 0);
}

void boot() {
    root = fuzz::scratchDirectory("question-files-fuzz");
    pc::Config cfg;
    cfg.drives[0] = root;
    pc::bootForTest(cfg);
    pc::consoleState().outFd = open("/dev/null", O_WRONLY);
    runtime::resetModules();
    sysop::connectLayers();
    changeDirectoryToRoot();
}

void put(const char* name, bool present, std::string_view bytes) {
    std::string path = root + "/" + name;
    if (!present) {
        unlink(path.c_str());
        return;
    }
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
}

bool noFileLeftOpen() {
    for (uint16_t h = FIRST_FILE_HANDLE; h <= LAST_FILE_HANDLE; ++h) {
        std::string device;
        if (pc::dosHostFd(h, &device) >= 0 || !device.empty()) return false;
    }
    return true;
}

void checkLabels() {
    const check::CheckState& cs = check::checkState();
    // A label is what the line held, cut to the width, and three blanks
    // more, cut to the width again: an empty line gives three blanks.
    for (int slot = 1; slot <= 7; ++slot) {
        size_t n = cs.questionLabels[size_t(slot)].size();
        fuzz::require(n == 3 || n == check::LABEL_WIDTH);
    }
}

// The labels as the question form sends them: prefix and label through the
// pipe codes, the macros and the X codes.
void translateLabels() {
    const check::CheckState& cs = check::checkState();
    for (int q = 1; q <= check::QUESTION_COUNT; ++q) {
        runtime::ShortString text = cs.labelPrefix + cs.questionLabels[size_t(q)].view();
        term::translatePipeCodes(text);
        term::replaceMacros(text);
        term::translateXCodes(text);
    }
}

int64_t credited(int64_t before, int64_t bonus, int64_t max) {
    int64_t v = before + bonus;
    return v < 0 ? 0 : v > max ? max : v;
}

void checkCredits(fuzz::Input& in) {
    session::UserRecord& user = session::doorState().userRecord;
    const uint16_t uploads = in.word();
    const uint32_t high = in.word();
    const int32_t uploadBytes = int32_t(high << 16 | in.word());
    user.setUploads(uploads);
    user.setUploadBytes(uploadBytes);
    const check::CheckState& cs = check::checkState();
    const int64_t bytesBonus = term::textToLong(cs.uploadBytesBonus);
    const int64_t uploadsBonus = term::textToLong(cs.uploadsBonus);
    check::creditCaller();
    if (uploadBytes >= 0)
        fuzz::require(user.uploadBytes() == credited(uploadBytes, bytesBonus, INT32_MAX));
    fuzz::require(user.uploads() == credited(uploads, uploadsBonus, UINT16_MAX));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (root.empty()) boot();
    fuzz::Input in(data, size);
    const uint8_t flags = in.byte();
    const size_t labelsLength = in.word();
    const std::string_view labels = in.take(labelsLength);
    const std::string_view settings = in.take(in.word());
    // Most inputs have both files; a missing one is the rarer case.
    const bool labelsPresent = (flags & 0x0F) != 0, settingsPresent = (flags & 0xF0) != 0;
    put("QUIZGATE.CF1", labelsPresent, labels);
    put("QUIZGATE.CF2", settingsPresent, settings);

    session::resetDoorState();

    term::resetMacroState();
    term::macroState().clearScreen = [] {};
    check::resetCheckState();
    runtime::HaltResult r = runtime::catchHalt([] { check::readQuestionFiles(); });
    fuzz::require(noFileLeftOpen());
    if (r.halted) {
        // Only a missing file stops the reading, as a run-time error.
        fuzz::require(!labelsPresent || !settingsPresent);
        fuzz::require(r.errorAddr.has_value());
        return 0;
    }
    fuzz::require(labelsPresent && settingsPresent);
    checkLabels();
    translateLabels();
    checkCredits(in);
    return 0;
}
