// The board's records: every accessor at its offset, every byte nobody set
// kept as it came, and texts read safely whatever their length byte says.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "door_fixture.h"
#include "session/records.h"

namespace {

using namespace session;
using door_test::randomRecord;

// The bytes that differ between two records.
template <class Record>
std::vector<size_t> changedOffsets(const Record& a, const Record& b) {
    std::vector<size_t> out;
    // The scan runs upwards, so the offsets come out in ascending order; an expected list compared
    // with the result must be ascending too, since vectors compare element by element.
    for (size_t i = 0; i < Record::SIZE; ++i)
        if (a.bytes[i] != b.bytes[i]) out.push_back(i);
    return out;
}

TEST(Records, SizesAreTheBoards) {
    // The byte array is measured rather than the record type, and sizeof never evaluates its
    // operand, so no record is built here.
    EXPECT_EQ(sizeof(UserRecord().bytes), 1704u);
    EXPECT_EQ(sizeof(NodeConfigRecord().bytes), 15211u);
    EXPECT_EQ(sizeof(ConferenceRecord().bytes), 718u);
    EXPECT_EQ(sizeof(BbsStatsRecord().bytes), 139u);
}

TEST(Records, ReadingChangesNothing) {
    // Random content gives each accessor arbitrary length bytes and flags to cope with; one that
    // tidied up such a value in place would make the record differ from its copy.
    UserRecord u = randomRecord<UserRecord>(1);
    const UserRecord before = u;
    (void)u.userName(), (void)u.birthDate(), (void)u.timeLeft(), (void)u.uploadBytes();
    (void)u.sysopComment(), (void)u.commDriver(), (void)u.vipFlag();
    EXPECT_EQ(u, before);
}

// Each setter writes exactly its own bytes, little-endian.
struct NumericCase {
    const char* name;
    // A plain function pointer: the lambdas in the table convert to it only as long as they
    // capture nothing.
    void (*set)(UserRecord&);
    // Pairs of offset and expected value, listed in ascending offset order because the offsets are
    // later compared with what changedOffsets returns.
    std::vector<std::pair<size_t, uint8_t>> bytes;
};

TEST(Records, UserSettersTouchOnlyTheirField) {
    // Low byte first: 0x1234 is stored as 0x34 at 0x477 and 0x12 at 0x478. Negative values are
    // two's complement, so -2 is 0xFFFE and lands as 0xFE, 0xFF.
    const std::vector<NumericCase> cases = {
        {"securityLevel", [](UserRecord& u) { u.setSecurityLevel(0x1234); }, {{0x477, 0x34}, {0x478, 0x12}}},
        {"uploads", [](UserRecord& u) { u.setUploads(0xBEEF); }, {{0x47D, 0xEF}, {0x47E, 0xBE}}},
        {"uploadBytes", [](UserRecord& u) { u.setUploadBytes(0x01020304); },
         {{0x495, 4}, {0x496, 3}, {0x497, 2}, {0x498, 1}}},
        {"timeLeft", [](UserRecord& u) { u.setTimeLeft(-2); }, {{0x525, 0xFE}, {0x526, 0xFF}}},
        {"fileCredit", [](UserRecord& u) { u.setFileCredit(-1); }, {{0x4F4, 0xFF}, {0x4F5, 0xFF}}},
        {"deleteUser", [](UserRecord& u) { u.setDeleteUser(true); }, {{0x4A0, 1}}},
        {"vipFlag", [](UserRecord& u) { u.setVipFlag(false); }, {{0x4A9, 0}}},
        {"comPort", [](UserRecord& u) { u.setComPort(2); }, {{0x51A, 2}}},
    };
    for (const NumericCase& c : cases) {
        SCOPED_TRACE(c.name);
        UserRecord u = randomRecord<UserRecord>(7);
        // No case expects 0xAA. A new case that did would leave that byte equal in both copies,
        // and its offset would be missing from the changed ones.
        for (auto [off, _] : c.bytes) u.bytes[off] = 0xAA;  // so every expected byte changes
        UserRecord before = u;
        c.set(u);
        std::vector<size_t> want;
        for (auto [off, v] : c.bytes) {
            EXPECT_EQ(u.bytes[off], v) << "offset " << off;
            want.push_back(off);
        }
        // The whole record is compared, so a setter that spills into a neighbouring field fails
        // here even when its own bytes are right.
        EXPECT_EQ(changedOffsets(before, u), want);
    }
}

TEST(Records, UserFieldsReadAtTheirOffsets) {
    UserRecord u;
    u.bytes[0x000] = 4;
    std::memcpy(&u.bytes[0x001], "JOHN", 4);
    // The length byte says 3 while four letters follow, so the reader must stop at the length and
    // give "OSL", not "OSLO".
    u.bytes[0x01F] = 3;
    std::memcpy(&u.bytes[0x020], "OSLO", 4);
    // 0x10 in the low byte and 0x01 in the high byte make 0x110, the level expected below.
    u.bytes[0x477] = 0x10;
    u.bytes[0x478] = 0x01;
    u.bytes[0x51A] = 2;
    // Only the low byte is set; the expected 30 relies on a fresh record holding zero in the high
    // byte at 0x526.
    u.bytes[0x525] = 30;
    u.bytes[0x527] = 5;  // any non-zero value is true
    u.bytes[0x567] = 0;
    u.bytes[0x568] = 3;
    EXPECT_EQ(u.userName().str(), "JOHN");
    EXPECT_EQ(u.location().str(), "OSL");
    EXPECT_EQ(u.securityLevel(), 0x110);
    EXPECT_EQ(u.comPort(), 2);
    EXPECT_EQ(u.timeLeft(), 30);
    EXPECT_TRUE(u.ansiEnabled());
    EXPECT_FALSE(u.localSession());
    EXPECT_EQ(u.commDriver(), COMM_DRIVER_FOSSIL);
}

TEST(Records, ConfigFieldsReadAtTheirOffsets) {
    NodeConfigRecord c;
    c.bytes[0x4D0] = 2;
    c.bytes[0x4D1] = 'P';
    c.bytes[0x4D2] = 'C';
    // Slots are 16 bytes apart, a length byte and 15 characters: slot 3 starts at 0x4D0 + 3 * 16 =
    // 0x500.
    c.bytes[0x500] = 3;
    std::memcpy(&c.bytes[0x501], "AMI", 3);
    c.bytes[0x13BD] = 5;
    c.bytes[0x13BE] = 0xE8;
    c.bytes[0x13BF] = 0x03;
    EXPECT_EQ(c.computerTypeName(0).str(), "PC");
    EXPECT_EQ(c.computerTypeName(3).str(), "AMI");
    EXPECT_EQ(c.irqLine(), 5);
    EXPECT_EQ(c.portBase(), 0x3E8);
    // Past the 35 slots there is no name, and no setter reaches the next field.
    c.setComputerTypeName(35, "X");
    EXPECT_EQ(c.computerTypeName(35).str(), "");
    EXPECT_EQ(c.computerTypeName(1000).str(), "");
    // 0x4D0 + 35 * 16 = 0x700 is where a 36th slot would start. A setter without a bounds check
    // would leave the length 1 there instead of the zero of a fresh record.
    EXPECT_EQ(c.bytes[0x700], 0);
}

TEST(Records, ConferenceAndStatsFields) {
    ConferenceRecord r;
    r.setConferenceName("MAIN BOARD");
    r.setConferenceDir("C:\\CONF\\");
    r.setHasMessageBase(true);
    EXPECT_EQ(r.bytes[0x000], 10);
    // The name takes a length byte and 16 characters, so the directory's length byte sits at
    // 0x011; it counts 8 because each doubled backslash in the source is one character.
    EXPECT_EQ(r.bytes[0x011], 8);
    EXPECT_EQ(r.bytes[0x2B3], 1);
    EXPECT_EQ(r.conferenceDir().str(), "C:\\CONF\\");
    BbsStatsRecord s;
    s.bytes[0x00] = 0x40;
    s.bytes[0x01] = 0x42;
    s.bytes[0x0F] = 0x0F;
    s.bytes[0x11] = 7;
    EXPECT_EQ(s.totalCallsAll(), 0x4240);
    EXPECT_EQ(s.callsToday(), 7);
}

// A length byte of 255 in every text field: each text is cut at its own
// capacity, never reaching into the following field.
TEST(Records, EveryLengthByte255ReadsWithinTheField) {
    UserRecord u;
    u.bytes.fill('x');
    // The length bytes go in after the fill, which would otherwise overwrite them with the filler
    // letter.
    for (FieldSpan f : user_field::ALL) u.bytes[f.offset] = 255;
    EXPECT_EQ(u.userName().size(), 30u);
    EXPECT_EQ(u.location().size(), 30u);
    EXPECT_EQ(u.phoneNumber().size(), 15u);
    EXPECT_EQ(u.lastCallTime().size(), 8u);
    EXPECT_EQ(u.firstCallDate().size(), 8u);
    EXPECT_EQ(u.birthDate().size(), 255u);  // open field with 1017 bytes of room
    EXPECT_EQ(u.sysopComment().size(), 45u);

    NodeConfigRecord c;
    c.bytes.fill('y');
    for (FieldSpan f : config_field::ALL) c.bytes[f.offset] = 255;
    for (size_t i = 0; i < COMPUTER_TYPE_SLOTS; ++i) c.bytes[config_field::computerTypeSlot(i).offset] = 255;
    EXPECT_EQ(c.boardName().size(), 30u);
    // 255 is the most one length byte can say, so a field with more room than that is limited by
    // the byte and not by its capacity.
    EXPECT_EQ(c.sysopName().size(), 255u);
    EXPECT_EQ(c.computerTypeName(34).size(), 15u);
    EXPECT_EQ(c.displayPath().size(), 121u);  // open: 122 bytes up to the colours
    // The length bytes are the only 0xFF in the record, so finding none in the text shows that it
    // stopped before the next field's length byte.
    EXPECT_EQ(c.displayPath().view().find('\xff'), std::string_view::npos);
    EXPECT_EQ(c.colour1().size(), 10u);
    EXPECT_EQ(c.userChatColour().size(), 10u);
    EXPECT_EQ(c.bbsLocation().size(), 255u);

    ConferenceRecord r;
    r.bytes.fill('z');
    for (FieldSpan f : conference_field::ALL) r.bytes[f.offset] = 255;
    EXPECT_EQ(r.conferenceName().size(), 16u);
    EXPECT_EQ(r.conferenceDir().size(), 255u);
}

TEST(Records, TextSetterCutsAtCapacityAndKeepsTheRest) {
    UserRecord u = randomRecord<UserRecord>(3);
    UserRecord before = u;
    u.setUserName(std::string(40, 'A'));
    EXPECT_EQ(u.userName().str(), std::string(30, 'A'));
    // Ten of the 40 letters do not fit. Everything from the end of the field on must match the
    // copy, so none of them spilled over.
    for (size_t i = user_field::USER_NAME.end(); i < UserRecord::SIZE; ++i)
        ASSERT_EQ(u.bytes[i], before.bytes[i]) << "offset " << i;

    // A shorter text keeps the bytes past its length as they were.
    u = before;
    u.setLocation("AB");
    EXPECT_EQ(u.bytes[0x01F], 2);
    // The length byte and two letters fill 0x01F to 0x021; from 0x022 on, the rest of the field
    // included, nothing may change.
    for (size_t i = 0x01F + 3; i < UserRecord::SIZE; ++i) ASSERT_EQ(u.bytes[i], before.bytes[i]);
}

}  // namespace
