// libFuzzer target: the board's files as outside input. The bytes become
// PCEDOOR.DA0, EXPRESS.CF0, CONFER.CFG and BBS.DAT of a board; the door reads
// them, reads every field (length bytes of any value, files of any size),
// looks conferences up and writes the records back. Nothing may read outside
// a record, and whatever was read must go back byte for byte.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "door/door_state.h"
#include "door/node_files.h"
#include "door/records.h"
#include "pc/config.h"
#include "pc/console.h"
#include "pc/machine.h"
#include "runtime/exit_chain.h"

namespace {

namespace fs = std::filesystem;

fs::path boardDir;

void boot() {
    char pattern[] = "/tmp/nodefile-fuzz-XXXXXX";
    if (mkdtemp(pattern) == nullptr) std::abort();
    boardDir = pattern;
    pc::Config cfg;
    cfg.drives[0] = boardDir.string();
    pc::bootForTest(cfg);
    pc::consoleState().outFd = open("/dev/null", O_WRONLY);
}

std::string_view take(const uint8_t*& data, size_t& size, size_t n) {
    n = n < size ? n : size;
    std::string_view s(reinterpret_cast<const char*>(data), n);
    data += n;
    size -= n;
    return s;
}

void put(const char* name, std::string_view bytes) {
    std::ofstream(boardDir / name, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
}

std::string get(const char* name) {
    std::ifstream in(boardDir / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Reads every text and number the other modules read; the results are summed
// so that nothing is optimised away.
size_t touchAllFields(const door::DoorState& s) {
    const door::UserRecord& u = s.userRecord;
    const door::NodeConfigRecord& c = s.nodeConfig;
    size_t sum = u.userName().size() + u.location().size() + u.phoneNumber().size() +
                 u.lastCallTime().size() + u.lastCallDate().size() + u.firstCallDate().size() +
                 u.birthDate().size() + u.sysopComment().size() + u.securityLevel() + u.timeLeft();
    sum += c.boardName().size() + c.sysopName().size() + c.displayPath().size() +
           c.colour1().size() + c.colour4().size() + c.sysopChatColour().size() +
           c.userChatColour().size() + c.bbsLocation().size() + c.irqLine() + c.portBase();
    for (size_t i = 0; i < door::COMPUTER_TYPE_SLOTS + 2; ++i) sum += c.computerTypeName(i).size();
    sum += c.computerTypeName(u.computerType()).size();
    return sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (boardDir.empty()) boot();
    if (size < 8) return 0;
    // Four sizes, then the four files one after the other.
    size_t sizes[4];
    for (int i = 0; i < 4; ++i) sizes[i] = size_t(data[2 * i] | (data[2 * i + 1] << 8));
    const uint8_t conferenceNumber = data[0] ^ data[7];
    data += 8;
    size -= 8;
    const std::string user(take(data, size, sizes[0] % (door::UserRecord::SIZE + 64)));
    const std::string config(take(data, size, sizes[1] % (door::NodeConfigRecord::SIZE + 64)));
    put("PCEDOOR.DA0", user);
    put("EXPRESS.CF0", config);
    put("CONFER.CFG", take(data, size, sizes[2] % 4096));
    put("BBS.DAT", take(data, size, sizes[3] % 512));

    door::resetDoorState();
    door::doorState().bbsDirectory = "C:\\";
    door::readNodeFiles();
    door::DoorState& s = door::doorState();
    if (s.doorFileFound != (user.size() >= door::UserRecord::SIZE)) std::abort();
    if (s.configLoaded != (config.size() >= door::NodeConfigRecord::SIZE)) std::abort();
    volatile size_t sink = touchAllFields(s);
    (void)sink;

    door::lookupConference(conferenceNumber);
    if (s.messageBasePath.size() > door::MESSAGE_BASE_PATH_CAPACITY) std::abort();
    sink = s.currentConference.conferenceName().size() + s.currentConference.conferenceDir().size();
    sink = size_t(door::readBbsStats().totalCallsAll());

    // With the time limit off nothing in the records changes, so what goes
    // back must be exactly what came.
    s.timeLimitOn = false;
    auto result = runtime::catchHalt([] { door::writeNodeFiles(); });
    if (result.halted) std::abort();
    if (get("PCEDOOR.DA0") != user || get("EXPRESS.CF0") != config) std::abort();
    return 0;
}
