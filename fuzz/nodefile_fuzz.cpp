// libFuzzer target: the board's files as outside input. The input makes
// PCEDOOR.DA0, EXPRESS.CF0, CONFER.CFG and BBS.DAT of a board; the door reads
// them, reads every field (length bytes of any value, files of any size),
// looks a conference up and writes the records back. Nothing may read
// outside a record, and whatever was read must go back byte for byte.
//
// The records are large (the node configuration alone is 15211 bytes), far
// more than a fuzzer's input, so an input does not spell the files out. It
// says which files exist, how far each one's size is off its record's, a
// fill byte, and a list of patches: a run of bytes at an offset in one file.
// Short inputs thus reach whole records with hostile length bytes, fields of
// any value, and files one byte short or long.
//
//   flags         bit 0..3: PCEDOOR, EXPRESS, CONFER, BBS.DAT missing;
//                 bit 4: the files are filled with FFh instead of zeros
//   4 bytes       size of each file: its record's size + (signed byte)
//   conference    the number looked up
//   patches       [file (2 bits) | length (6 bits)] [offset, 2 bytes] [bytes]
//                 offsets within CONFER.CFG count from the record looked up
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "door/node_files.h"
#include "fuzz/fuzz_support.h"
#include "pc/config.h"
#include "pc/console.h"
#include "pc/machine.h"
#include "runtime/exit_chain.h"
#include "session/door_state.h"
#include "session/records.h"

namespace {

enum BoardFile { USER, CONFIG, CONFERENCES, STATS, FILES };
constexpr std::array<const char*, FILES> NAMES{"PCEDOOR.DA0", "EXPRESS.CF0", "CONFER.CFG", "BBS.DAT"};
constexpr uint8_t FILL_FF = 0x10;

std::string boardDir;

void boot() {
    if (boardDir.empty()) boardDir = fuzz::scratchDirectory("nodefile-fuzz");
    pc::Config cfg;
    cfg.drives[0] = boardDir;
    pc::bootForTest(cfg);
    static int devNull = open("/dev/null", O_WRONLY);
    pc::consoleState().outFd = devNull;
}

struct Board {
    std::array<bool, FILES> present{};
    std::array<std::string, FILES> bytes;
    std::array<size_t, FILES> patchBase{};
};

size_t conferenceIndex(uint8_t n) { return n > 1 ? size_t(n - 1) : 0; }

Board makeBoard(fuzz::Input& in, uint8_t conference) {
    const uint8_t flags = in.byte();
    const char fill = (flags & FILL_FF) ? char(0xFF) : char(0);
    const size_t index = conferenceIndex(conference);
    const std::array<size_t, FILES> nominal{session::UserRecord::SIZE, session::NodeConfigRecord::SIZE,
                                            (index + 1) * session::ConferenceRecord::SIZE,
                                            session::BbsStatsRecord::SIZE};
    Board b;
    b.patchBase[CONFERENCES] = index * session::ConferenceRecord::SIZE;
    for (size_t f = 0; f < FILES; ++f) {
        b.present[f] = !(flags & (1u << f));
        const int64_t size = int64_t(nominal[f]) + int8_t(in.byte());
        b.bytes[f].assign(size_t(size < 0 ? 0 : size), fill);
    }
    return b;
}

void applyPatches(fuzz::Input& in, Board& b) {
    while (!in.empty()) {
        const uint8_t head = in.byte();
        const size_t f = head & 3, length = head >> 2;
        const size_t offset = b.patchBase[f] + in.word();
        const std::string_view bytes = in.take(length);
        std::string& file = b.bytes[f];
        for (size_t i = 0; i < bytes.size() && offset + i < file.size(); ++i) file[offset + i] = bytes[i];
    }
}

void put(const Board& b) {
    for (size_t f = 0; f < FILES; ++f) {
        const std::string path = boardDir + "/" + NAMES[f];
        if (!b.present[f]) {
            unlink(path.c_str());
            continue;
        }
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        fuzz::require(fd >= 0);
        fuzz::require(write(fd, b.bytes[f].data(), b.bytes[f].size()) == ssize_t(b.bytes[f].size()));
        close(fd);
    }
}

std::string get(BoardFile f) {
    std::string s;
    int fd = open((boardDir + "/" + NAMES[f]).c_str(), O_RDONLY);
    if (fd < 0) return s;
    char buf[16384];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) s.append(buf, size_t(n));
    close(fd);
    return s;
}

// Reads every text and number the other modules read; the results are summed
// so that nothing is optimised away.
size_t touchAllFields(const session::DoorState& s) {
    const session::UserRecord& u = s.userRecord;
    const session::NodeConfigRecord& c = s.nodeConfig;
    size_t sum = u.userName().size() + u.location().size() + u.phoneNumber().size() +
                 u.lastCallTime().size() + u.lastCallDate().size() + u.firstCallDate().size() +
                 u.birthDate().size() + u.sysopComment().size() + u.securityLevel() + u.timeLeft();
    sum += c.boardName().size() + c.sysopName().size() + c.displayPath().size() +
           c.colour1().size() + c.colour4().size() + c.sysopChatColour().size() +
           c.userChatColour().size() + c.bbsLocation().size() + c.irqLine() + c.portBase();
    for (size_t i = 0; i < session::COMPUTER_TYPE_SLOTS + 2; ++i) sum += c.computerTypeName(i).size();
    sum += c.computerTypeName(u.computerType()).size();
    return sum;
}

bool holdsRecord(const Board& b, BoardFile f, size_t size) { return b.present[f] && b.bytes[f].size() >= size; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (boardDir.empty() || fuzz::rebootDue()) boot();
    fuzz::Input in(data, size);
    const uint8_t conference = in.byte();
    Board board = makeBoard(in, conference);
    applyPatches(in, board);
    put(board);

    session::resetDoorState();
    session::doorState().bbsDirectory = "C:\\";
    door::readNodeFiles();
    session::DoorState& s = session::doorState();
    fuzz::require(s.doorFileFound == holdsRecord(board, USER, session::UserRecord::SIZE));
    fuzz::require(s.configLoaded == holdsRecord(board, CONFIG, session::NodeConfigRecord::SIZE));
    volatile size_t sink = touchAllFields(s);
    (void)sink;

    door::lookupConference(conference);
    fuzz::require(s.messageBasePath.size() <= door::MESSAGE_BASE_PATH_CAPACITY);
    sink = s.currentConference.conferenceName().size() + s.currentConference.conferenceDir().size();
    const session::BbsStatsRecord stats = door::readBbsStats();
    if (!holdsRecord(board, STATS, session::BbsStatsRecord::SIZE))
        fuzz::require(stats == session::BbsStatsRecord{});
    sink = size_t(stats.totalCallsAll() + stats.callsToday());

    // With the time limit off nothing in the records changes, so what goes
    // back must be exactly what came, and a file that was not read is not
    // written.
    s.timeLimitOn = false;
    auto result = runtime::catchHalt([] { door::writeNodeFiles(); });
    fuzz::require(!result.halted);
    for (BoardFile f : {USER, CONFIG}) {
        if (board.present[f]) fuzz::require(get(f) == board.bytes[f]);
        else fuzz::require(access((boardDir + "/" + NAMES[f]).c_str(), F_OK) != 0);
    }
    return 0;
}
