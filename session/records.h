// The board's binary records: the caller's record (PCEDOOR.DAn), the node
// configuration (EXPRESS.CFn), a conference (CONFER.CFG) and the board's call
// counters (BBS.DAT).
//
// Each record is the board's bytes, exactly as read, with typed accessors at
// fixed offsets. Nothing relies on host struct layout, and every byte that no
// accessor changes goes back to the board as it came. Texts are stored as a
// length byte and the characters; reading takes min(length byte, capacity),
// so a corrupt or hostile length never reaches into the next field. An
// "open" text field's capacity is the room up to the next field.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runtime/short_string.h"

namespace session {

using runtime::ShortString;

// A field's place in a record.
struct FieldSpan {
    // Counted in bytes from the start of the record. Sixteen bits are ample, since the longest
    // record here has 15211 bytes.
    uint16_t offset;
    // For a text this includes the length byte, so a span of 31 holds 30 characters. It must not
    // be 0, or capacity() would wrap round to 65535; tilesRecord refuses such a span.
    uint16_t size;
    // The first byte after the field: USER_NAME gives 0x000 + 31 = 0x01F, which is where LOCATION
    // starts.
    constexpr uint16_t end() const { return uint16_t(offset + size); }
    // For a text field: characters it can hold after its length byte.
    constexpr uint16_t capacity() const { return uint16_t(size - 1); }
};

// True when the spans, in order, cover [0, total) with no gap and no overlap.
template <size_t N>
constexpr bool tilesRecord(const std::array<FieldSpan, N>& spans, size_t total) {
    // The offset at which the next span has to start. For bbs_stats_field::ALL it goes 0, 4, 17,
    // 19 and ends at 139.
    size_t at = 0;
    for (const FieldSpan& s : spans) {
        // A start above `at` is a gap and one below it an overlap. An empty span is refused as
        // well, since it would pass without moving `at`.
        if (s.offset != at || s.size == 0) return false;
        at += s.size;
    }
    // Catches a list that stops short of the record's end or runs beyond it.
    return at == total;
}

// The bytes of one record and the little-endian / length-byte rules of the
// board's files.
template <size_t N>
class RecordBytes {
public:
    static constexpr size_t SIZE = N;

    // Starts all zero, so a record that has not been filled shows empty texts, zero numbers and
    // false flags. Writing here or through data() goes round the length and width rules that the
    // setters keep.
    std::array<uint8_t, N> bytes{};

    // Points at the record itself, good for SIZE bytes and as long as the record lives. Bytes put
    // here need no decoding step afterwards, because the accessors decode at each call.
    uint8_t* data() { return bytes.data(); }
    const uint8_t* data() const { return bytes.data(); }
    void clear() { bytes.fill(0); }
    // Compares raw bytes, including the reserved ones and the leftovers behind a shortened text.
    // Two records can therefore differ although their accessors agree, for example when one holds
    // a flag as 1 and the other as 2.
    friend bool operator==(const RecordBytes& a, const RecordBytes& b) { return a.bytes == b.bytes; }

protected:
    // The number and flag helpers use the span's offset and ignore its size, so an accessor must
    // call the helper that fits the field. wordAt on a one-byte field would take in the
    // neighbouring byte, and tilesRecord would not notice.
    uint8_t byteAt(FieldSpan f) const { return bytes[f.offset]; }
    // Any non-zero byte counts as true, so a flag the board stored as 0xFF reads the same as one
    // stored as 1.
    bool flagAt(FieldSpan f) const { return bytes[f.offset] != 0; }
    uint16_t wordAt(FieldSpan f) const {
        // The low byte comes first: 0x34 0x12 in the file gives 0x1234, whatever the byte order of
        // the host.
        return uint16_t(bytes[f.offset] | (bytes[f.offset + 1] << 8));
    }
    // The same two bytes taken as a signed number: 0xFE 0xFF is 65534 through wordAt and -2 here.
    int16_t int16At(FieldSpan f) const { return int16_t(wordAt(f)); }
    int32_t int32At(FieldSpan f) const {
        // Each byte is made unsigned 32-bit before its shift; as a plain int, a top byte of 0x80
        // or more would be shifted into the sign bit. Working byte by byte also allows odd
        // offsets, such as UPLOAD_BYTES at 0x495, without an unaligned access.
        uint32_t v = uint32_t(bytes[f.offset]) | (uint32_t(bytes[f.offset + 1]) << 8) |
                     (uint32_t(bytes[f.offset + 2]) << 16) | (uint32_t(bytes[f.offset + 3]) << 24);
        return int32_t(v);
    }
    ShortString textAt(FieldSpan f) const {
        // The span's capacity is passed, not its size, since the length byte takes the first
        // place. That one byte can say 255 at most, so even an open field with room for 1017
        // characters gives no longer text.
        return ShortString::fromField(bytes.data() + f.offset, f.capacity());
    }

    void setByteAt(FieldSpan f, uint8_t v) { bytes[f.offset] = v; }
    // Writes 1 for true; a board that stored another non-zero value keeps it
    // as long as nobody changes the flag.
    void setFlagAt(FieldSpan f, bool v) { bytes[f.offset] = v ? 1 : 0; }
    // Mirrors wordAt: 0x1234 is stored as 0x34 0x12. Both bytes are replaced, so the span has to
    // be a two-byte field.
    void setWordAt(FieldSpan f, uint16_t v) {
        bytes[f.offset] = uint8_t(v);
        bytes[f.offset + 1] = uint8_t(v >> 8);
    }
    void setInt16At(FieldSpan f, int16_t v) { setWordAt(f, uint16_t(v)); }
    void setInt32At(FieldSpan f, int32_t v) {
        // Made unsigned so that the shifts below are plain bit moves for negative values too:
        // 0x12345678 is stored as 78 56 34 12, and -2 as FE FF FF FF.
        uint32_t u = uint32_t(v);
        for (int i = 0; i < 4; ++i) bytes[f.offset + i] = uint8_t(u >> (8 * i));
    }
    // Stores the length byte and the characters, cut to the capacity; the
    // bytes past the new length keep whatever they held.
    void setTextAt(FieldSpan f, std::string_view s) {
        // A 40-character name for USER_NAME is stored as length 30 and its first 30 characters,
        // which ends exactly before LOCATION. The caller is not told about the cut.
        ShortString(s).toField(bytes.data() + f.offset, f.capacity());
    }
};

// ---------------------------------------------------------------------------
// The caller's record: the only record of PCEDOOR.DAn.

namespace user_field {
constexpr FieldSpan USER_NAME{0x000, 31};
constexpr FieldSpan LOCATION{0x01F, 31};
// The reserved spans have no accessor. They are listed so that the tiling check can account for
// all bytes, and their names carry their offset in hex.
constexpr FieldSpan RESERVED_03E{0x03E, 16};
constexpr FieldSpan PHONE_NUMBER{0x04E, 16};
// Nine bytes are a length byte and eight characters, the same room as in the two call dates that
// follow.
constexpr FieldSpan LAST_CALL_TIME{0x05E, 9};
constexpr FieldSpan LAST_CALL_DATE{0x067, 9};
constexpr FieldSpan FIRST_CALL_DATE{0x070, 9};
// The size is written as a difference of offsets because the field is bounded by its neighbour:
// 0x473 - 0x079 = 1018 bytes, or 1017 characters after the length byte. Moving MESSAGES_POSTED
// means changing this too.
constexpr FieldSpan BIRTH_DATE{0x079, 0x473 - 0x079};  // open: up to 0x472
constexpr FieldSpan MESSAGES_POSTED{0x473, 2};
constexpr FieldSpan MESSAGES_RECEIVED{0x475, 2};
constexpr FieldSpan SECURITY_LEVEL{0x477, 2};
// A word, whereas CONFERENCE at 0x523 is a single byte; a value above 255 taken from here does not
// fit there.
constexpr FieldSpan LAST_CONFERENCE{0x479, 2};
constexpr FieldSpan TOTAL_CALLS{0x47B, 2};
constexpr FieldSpan UPLOADS{0x47D, 2};
constexpr FieldSpan DOWNLOADS{0x47F, 2};
constexpr FieldSpan RATIO{0x481, 2};
constexpr FieldSpan RATIO_TYPE{0x483, 2};
constexpr FieldSpan SCREEN_LENGTH{0x485, 2};
constexpr FieldSpan COMPUTER_TYPE{0x487, 2};
constexpr FieldSpan TIME_PER_DAY{0x489, 2};
constexpr FieldSpan RESERVED_48B{0x48B, 2};
// From here on four-byte counters are mixed with words and single bytes, and several start at odd
// offsets. This is why the record is not laid over a host struct.
constexpr FieldSpan DOWNLOAD_BYTES_TODAY{0x48D, 4};
constexpr FieldSpan RESERVED_491{0x491, 4};
constexpr FieldSpan UPLOAD_BYTES{0x495, 4};
constexpr FieldSpan DOWNLOAD_BYTES{0x499, 4};
constexpr FieldSpan RESERVED_49D{0x49D, 3};
constexpr FieldSpan DELETE_USER{0x4A0, 1};
constexpr FieldSpan RESERVED_4A1{0x4A1, 8};
constexpr FieldSpan VIP_FLAG{0x4A9, 1};
constexpr FieldSpan RESERVED_4AA{0x4AA, 11};
constexpr FieldSpan SYSOP_COMMENT{0x4B5, 46};
constexpr FieldSpan UPLOAD_BYTES_WEEK{0x4E3, 4};
constexpr FieldSpan DOWNLOAD_BYTES_WEEK{0x4E7, 4};
constexpr FieldSpan RESERVED_4EB{0x4EB, 1};
constexpr FieldSpan TOP_UPLOAD_CPS{0x4EC, 2};
constexpr FieldSpan TOP_DOWNLOAD_CPS{0x4EE, 2};
constexpr FieldSpan BYTE_CREDIT{0x4F0, 4};
// Two bytes read as signed, unlike the UPLOADS and DOWNLOADS counters, so a credit can be below
// zero.
constexpr FieldSpan FILE_CREDIT{0x4F4, 2};
constexpr FieldSpan RESERVED_4F6{0x4F6, 2};
constexpr FieldSpan UPLOAD_BYTES_MONTH{0x4F8, 4};
constexpr FieldSpan DOWNLOAD_BYTES_MONTH{0x4FC, 4};
constexpr FieldSpan RESERVED_500{0x500, 5};
constexpr FieldSpan CHAT_REQUESTED{0x505, 1};
constexpr FieldSpan RESERVED_506{0x506, 20};
// One byte, followed at once by the four-byte BAUD_RATE at 0x51B; a word written here would spoil
// the low byte of the rate.
constexpr FieldSpan COM_PORT{0x51A, 1};
constexpr FieldSpan BAUD_RATE{0x51B, 4};
constexpr FieldSpan LOCKED_RATE{0x51F, 4};
constexpr FieldSpan CONFERENCE{0x523, 1};
constexpr FieldSpan NODE_NUMBER{0x524, 1};
// Signed like FILE_CREDIT, so time that has been overrun can be held as a negative number.
constexpr FieldSpan TIME_LEFT{0x525, 2};
constexpr FieldSpan ANSI_ENABLED{0x527, 1};
constexpr FieldSpan RESERVED_528{0x528, 63};
constexpr FieldSpan LOCAL_SESSION{0x567, 1};
constexpr FieldSpan COMM_DRIVER{0x568, 1};
// Fills the record to its end: 0x569 + 319 = 0x6A8.
constexpr FieldSpan RESERVED_569{0x569, 319};

// Must stay in order of offset, because tilesRecord walks it once from front to back. To name a
// field inside a reserved span, split that span and list all the pieces here; a piece left out
// shows up as a gap at compile time.
constexpr std::array ALL{
    USER_NAME, LOCATION, RESERVED_03E, PHONE_NUMBER, LAST_CALL_TIME, LAST_CALL_DATE,
    FIRST_CALL_DATE, BIRTH_DATE, MESSAGES_POSTED, MESSAGES_RECEIVED, SECURITY_LEVEL,
    LAST_CONFERENCE, TOTAL_CALLS, UPLOADS, DOWNLOADS, RATIO, RATIO_TYPE, SCREEN_LENGTH,
    COMPUTER_TYPE, TIME_PER_DAY, RESERVED_48B, DOWNLOAD_BYTES_TODAY, RESERVED_491, UPLOAD_BYTES,
    DOWNLOAD_BYTES, RESERVED_49D, DELETE_USER, RESERVED_4A1, VIP_FLAG, RESERVED_4AA,
    SYSOP_COMMENT, UPLOAD_BYTES_WEEK, DOWNLOAD_BYTES_WEEK, RESERVED_4EB, TOP_UPLOAD_CPS,
    TOP_DOWNLOAD_CPS, BYTE_CREDIT, FILE_CREDIT, RESERVED_4F6, UPLOAD_BYTES_MONTH,
    DOWNLOAD_BYTES_MONTH, RESERVED_500, CHAT_REQUESTED, RESERVED_506, COM_PORT, BAUD_RATE,
    LOCKED_RATE, CONFERENCE, NODE_NUMBER, TIME_LEFT, ANSI_ENABLED, RESERVED_528, LOCAL_SESSION,
    COMM_DRIVER, RESERVED_569};
}  // namespace user_field

// The size in decimal, with the assertion below tying it to the hex offsets used in the table.
constexpr size_t USER_RECORD_SIZE = 1704;
static_assert(USER_RECORD_SIZE == 0x6A8);
// Stops the build when a changed offset or size leaves a hole, overlaps a neighbour or misses the
// record's end. It checks positions only, not whether an accessor reads a field with the right
// width.
static_assert(tilesRecord(user_field::ALL, USER_RECORD_SIZE));

// Adds accessors but no data to the raw bytes. Each getter decodes its field anew and each setter
// changes the bytes at once, so there is no cached value to keep in step. A getter and its setter
// must name the same span and use helpers of the same width.
class UserRecord : public RecordBytes<USER_RECORD_SIZE> {
public:
    // A length byte above 30 is read as 30, so a damaged name cannot run into the location.
    ShortString userName() const { return textAt(user_field::USER_NAME); }
    ShortString location() const { return textAt(user_field::LOCATION); }
    ShortString phoneNumber() const { return textAt(user_field::PHONE_NUMBER); }
    ShortString lastCallTime() const { return textAt(user_field::LAST_CALL_TIME); }
    ShortString lastCallDate() const { return textAt(user_field::LAST_CALL_DATE); }
    ShortString firstCallDate() const { return textAt(user_field::FIRST_CALL_DATE); }
    // Limited by the length byte rather than by the field, whose room is larger than 255
    // characters. A damaged length can thus give a long text here instead of a date, and callers
    // with a small space should cut it.
    ShortString birthDate() const { return textAt(user_field::BIRTH_DATE); }
    // The 16-bit counters are unsigned and run from 0 to 65535. A caller that adds to one and
    // stores the sum through the setter goes from 65535 back to 0 unless it checks first.
    uint16_t messagesPosted() const { return wordAt(user_field::MESSAGES_POSTED); }
    uint16_t messagesReceived() const { return wordAt(user_field::MESSAGES_RECEIVED); }
    uint16_t securityLevel() const { return wordAt(user_field::SECURITY_LEVEL); }
    uint16_t lastConference() const { return wordAt(user_field::LAST_CONFERENCE); }
    uint16_t totalCalls() const { return wordAt(user_field::TOTAL_CALLS); }
    uint16_t uploads() const { return wordAt(user_field::UPLOADS); }
    uint16_t downloads() const { return wordAt(user_field::DOWNLOADS); }
    uint16_t ratio() const { return wordAt(user_field::RATIO); }
    uint16_t ratioType() const { return wordAt(user_field::RATIO_TYPE); }
    uint16_t screenLength() const { return wordAt(user_field::SCREEN_LENGTH); }
    uint16_t computerType() const { return wordAt(user_field::COMPUTER_TYPE); }
    uint16_t timePerDay() const { return wordAt(user_field::TIME_PER_DAY); }
    // Signed, so stored bytes with the top bit set come back negative: the largest total that
    // reads as positive is 2147483647.
    int32_t downloadBytesToday() const { return int32At(user_field::DOWNLOAD_BYTES_TODAY); }
    int32_t uploadBytes() const { return int32At(user_field::UPLOAD_BYTES); }
    int32_t downloadBytes() const { return int32At(user_field::DOWNLOAD_BYTES); }
    bool deleteUser() const { return flagAt(user_field::DELETE_USER); }
    bool vipFlag() const { return flagAt(user_field::VIP_FLAG); }
    ShortString sysopComment() const { return textAt(user_field::SYSOP_COMMENT); }
    int32_t uploadBytesWeek() const { return int32At(user_field::UPLOAD_BYTES_WEEK); }
    int32_t downloadBytesWeek() const { return int32At(user_field::DOWNLOAD_BYTES_WEEK); }
    uint16_t topUploadCps() const { return wordAt(user_field::TOP_UPLOAD_CPS); }
    uint16_t topDownloadCps() const { return wordAt(user_field::TOP_DOWNLOAD_CPS); }
    int32_t byteCredit() const { return int32At(user_field::BYTE_CREDIT); }
    // The stored bytes 0xFE 0xFF mean a credit of -2, not 65534.
    int16_t fileCredit() const { return int16At(user_field::FILE_CREDIT); }
    int32_t uploadBytesMonth() const { return int32At(user_field::UPLOAD_BYTES_MONTH); }
    int32_t downloadBytesMonth() const { return int32At(user_field::DOWNLOAD_BYTES_MONTH); }
    bool chatRequested() const { return flagAt(user_field::CHAT_REQUESTED); }
    uint8_t comPort() const { return byteAt(user_field::COM_PORT); }
    int32_t baudRate() const { return int32At(user_field::BAUD_RATE); }
    int32_t lockedRate() const { return int32At(user_field::LOCKED_RATE); }
    uint8_t conference() const { return byteAt(user_field::CONFERENCE); }
    uint8_t nodeNumber() const { return byteAt(user_field::NODE_NUMBER); }
    // Compare it as a signed value; turned into uint16_t, -1 would look like 65535.
    int16_t timeLeft() const { return int16At(user_field::TIME_LEFT); }
    bool ansiEnabled() const { return flagAt(user_field::ANSI_ENABLED); }
    bool localSession() const { return flagAt(user_field::LOCAL_SESSION); }
    // The raw byte, not checked against known drivers. Compare it with COMM_DRIVER_FOSSIL, as
    // other values, 0 included, stand for direct UART access.
    uint8_t commDriver() const { return byteAt(user_field::COMM_DRIVER); }

    // The text setters cut without a word and leave old characters behind the new length. Storing
    // "Al" over "Robert" makes the length 2 and the bytes "Albert", of which userName() shows
    // "Al".
    void setUserName(std::string_view s) { setTextAt(user_field::USER_NAME, s); }
    void setLocation(std::string_view s) { setTextAt(user_field::LOCATION, s); }
    void setPhoneNumber(std::string_view s) { setTextAt(user_field::PHONE_NUMBER, s); }
    void setLastCallTime(std::string_view s) { setTextAt(user_field::LAST_CALL_TIME, s); }
    void setLastCallDate(std::string_view s) { setTextAt(user_field::LAST_CALL_DATE, s); }
    void setFirstCallDate(std::string_view s) { setTextAt(user_field::FIRST_CALL_DATE, s); }
    // The field's room is no guard against long input here, since 1017 characters are more than a
    // length byte can express. Check the form of the date before the call.
    void setBirthDate(std::string_view s) { setTextAt(user_field::BIRTH_DATE, s); }
    void setMessagesPosted(uint16_t v) { setWordAt(user_field::MESSAGES_POSTED, v); }
    void setMessagesReceived(uint16_t v) { setWordAt(user_field::MESSAGES_RECEIVED, v); }
    void setSecurityLevel(uint16_t v) { setWordAt(user_field::SECURITY_LEVEL, v); }
    void setLastConference(uint16_t v) { setWordAt(user_field::LAST_CONFERENCE, v); }
    void setTotalCalls(uint16_t v) { setWordAt(user_field::TOTAL_CALLS, v); }
    void setUploads(uint16_t v) { setWordAt(user_field::UPLOADS, v); }
    void setDownloads(uint16_t v) { setWordAt(user_field::DOWNLOADS, v); }
    void setRatio(uint16_t v) { setWordAt(user_field::RATIO, v); }
    void setRatioType(uint16_t v) { setWordAt(user_field::RATIO_TYPE, v); }
    void setScreenLength(uint16_t v) { setWordAt(user_field::SCREEN_LENGTH, v); }
    void setComputerType(uint16_t v) { setWordAt(user_field::COMPUTER_TYPE, v); }
    void setTimePerDay(uint16_t v) { setWordAt(user_field::TIME_PER_DAY, v); }
    // The 32-bit setters take any value, negative ones included, and do not stop at a limit; a sum
    // must be checked for overflow before it is passed in.
    void setDownloadBytesToday(int32_t v) { setInt32At(user_field::DOWNLOAD_BYTES_TODAY, v); }
    void setUploadBytes(int32_t v) { setInt32At(user_field::UPLOAD_BYTES, v); }
    void setDownloadBytes(int32_t v) { setInt32At(user_field::DOWNLOAD_BYTES, v); }
    // Passing back what deleteUser() returned can still change the record: a stored 2 reads as
    // true and is written as 1. Call the flag setters only for a real change if the board's byte
    // has to survive.
    void setDeleteUser(bool v) { setFlagAt(user_field::DELETE_USER, v); }
    void setVipFlag(bool v) { setFlagAt(user_field::VIP_FLAG, v); }
    void setSysopComment(std::string_view s) { setTextAt(user_field::SYSOP_COMMENT, s); }
    void setUploadBytesWeek(int32_t v) { setInt32At(user_field::UPLOAD_BYTES_WEEK, v); }
    void setDownloadBytesWeek(int32_t v) { setInt32At(user_field::DOWNLOAD_BYTES_WEEK, v); }
    void setTopUploadCps(uint16_t v) { setWordAt(user_field::TOP_UPLOAD_CPS, v); }
    void setTopDownloadCps(uint16_t v) { setWordAt(user_field::TOP_DOWNLOAD_CPS, v); }
    void setByteCredit(int32_t v) { setInt32At(user_field::BYTE_CREDIT, v); }
    // Goes through the signed helper to match fileCredit(), so -2 is stored as 0xFE 0xFF and reads
    // back as -2.
    void setFileCredit(int16_t v) { setInt16At(user_field::FILE_CREDIT, v); }
    void setUploadBytesMonth(int32_t v) { setInt32At(user_field::UPLOAD_BYTES_MONTH, v); }
    void setDownloadBytesMonth(int32_t v) { setInt32At(user_field::DOWNLOAD_BYTES_MONTH, v); }
    void setChatRequested(bool v) { setFlagAt(user_field::CHAT_REQUESTED, v); }
    void setComPort(uint8_t v) { setByteAt(user_field::COM_PORT, v); }
    void setBaudRate(int32_t v) { setInt32At(user_field::BAUD_RATE, v); }
    void setLockedRate(int32_t v) { setInt32At(user_field::LOCKED_RATE, v); }
    void setConference(uint8_t v) { setByteAt(user_field::CONFERENCE, v); }
    void setNodeNumber(uint8_t v) { setByteAt(user_field::NODE_NUMBER, v); }
    // Takes the value as given, with no lower limit at 0, so a negative time goes into the record
    // unchanged.
    void setTimeLeft(int16_t v) { setInt16At(user_field::TIME_LEFT, v); }
    void setAnsiEnabled(bool v) { setFlagAt(user_field::ANSI_ENABLED, v); }
    void setLocalSession(bool v) { setFlagAt(user_field::LOCAL_SESSION, v); }
    void setCommDriver(uint8_t v) { setByteAt(user_field::COMM_DRIVER, v); }
};

// The value of `commDriver` that names the FOSSIL driver; anything else means
// the UART is driven directly.
constexpr uint8_t COMM_DRIVER_FOSSIL = 3;

// ---------------------------------------------------------------------------
// The node configuration: the only record of EXPRESS.CFn.

constexpr size_t COMPUTER_TYPE_SLOTS = 35;
// A length byte and 15 characters for each name. Changing it also changes the size of the whole
// block, which the tiling check compares with the offset of the next field.
constexpr uint16_t COMPUTER_TYPE_SLOT_SIZE = 16;

namespace config_field {
// 501 bytes are 0x1F5, which brings the next field to the offset of BOARD_NAME.
constexpr FieldSpan RESERVED_0000{0x0000, 501};
constexpr FieldSpan BOARD_NAME{0x01F5, 31};
// 0x04D0 - 0x0214 = 700 bytes up to the computer type names, more than a length byte can use.
constexpr FieldSpan SYSOP_NAME{0x0214, 0x04D0 - 0x0214};  // open: up to 0x04CF
// The whole block of names counts as one span: 35 * 16 = 560 = 0x230 bytes, from 0x04D0 up to
// 0x0700. The single slots come from computerTypeSlot and are left out of ALL, where they would
// overlap this block.
constexpr FieldSpan COMPUTER_TYPE_NAMES{0x04D0, uint16_t(COMPUTER_TYPE_SLOTS * COMPUTER_TYPE_SLOT_SIZE)};
constexpr FieldSpan RESERVED_0700{0x0700, 6};
// 0x0780 - 0x0706 = 122 bytes, so the path can have 121 characters. Here the field is the limit,
// not the length byte, and a longer path is cut.
constexpr FieldSpan DISPLAY_PATH{0x0706, 0x0780 - 0x0706};  // open: up to 0x077F
// The colours are texts of up to 10 characters, not attribute bytes, so a caller has to interpret
// what it reads.
constexpr FieldSpan COLOUR1{0x0780, 11};
constexpr FieldSpan COLOUR2{0x078B, 11};
constexpr FieldSpan COLOUR3{0x0796, 11};
constexpr FieldSpan COLOUR4{0x07A1, 11};
constexpr FieldSpan RESERVED_07AC{0x07AC, 1698};
constexpr FieldSpan SYSOP_CHAT_COLOUR{0x0E4E, 11};
constexpr FieldSpan USER_CHAT_COLOUR{0x0E59, 11};
constexpr FieldSpan RESERVED_0E64{0x0E64, 1369};
constexpr FieldSpan IRQ_LINE{0x13BD, 1};
// A little-endian word: the usual first serial port 0x3F8 is stored as 0xF8 0x03.
constexpr FieldSpan PORT_BASE{0x13BE, 2};
constexpr FieldSpan RESERVED_13C0{0x13C0, 215};
// Takes all the rest of the record, 0x3B6B - 0x1497 = 9940 bytes. Only the length byte and the
// characters after it are touched by the accessors; the remainder stays as it was read.
constexpr FieldSpan BBS_LOCATION{0x1497, 0x3B6B - 0x1497};  // open: up to the end

// Same rule as for the caller's record: in order of offset and without gaps, reserved spans
// included.
constexpr std::array ALL{
    RESERVED_0000, BOARD_NAME, SYSOP_NAME, COMPUTER_TYPE_NAMES, RESERVED_0700, DISPLAY_PATH,
    COLOUR1, COLOUR2, COLOUR3, COLOUR4, RESERVED_07AC, SYSOP_CHAT_COLOUR, USER_CHAT_COLOUR,
    RESERVED_0E64, IRQ_LINE, PORT_BASE, RESERVED_13C0, BBS_LOCATION};

// Does no range check of its own: index 35 would give 0x0700, the reserved bytes after the last
// name, and larger ones the display path. The accessors test the index before they call it.
constexpr FieldSpan computerTypeSlot(size_t i) {
    return FieldSpan{uint16_t(COMPUTER_TYPE_NAMES.offset + COMPUTER_TYPE_SLOT_SIZE * i),
                     COMPUTER_TYPE_SLOT_SIZE};
}
}  // namespace config_field

constexpr size_t NODE_CONFIG_RECORD_SIZE = 15211;
static_assert(NODE_CONFIG_RECORD_SIZE == 0x3B6B);
static_assert(tilesRecord(config_field::ALL, NODE_CONFIG_RECORD_SIZE));
// A spot check of the slot arithmetic: 0x04D0 + 3 * 16 = 0x0500.
static_assert(config_field::computerTypeSlot(3).offset == 0x0500);
// The last slot starts at 0x04D0 + 34 * 16 = 0x06F0 and ends at 0x0700, before the display path at
// 0x0706.
static_assert(config_field::computerTypeSlot(COMPUTER_TYPE_SLOTS - 1).end() <=
              config_field::DISPLAY_PATH.offset);

// Works like UserRecord on a much larger array. An object holds the full 15211 bytes in itself, so
// pass it by reference and avoid copies on a small stack.
class NodeConfigRecord : public RecordBytes<NODE_CONFIG_RECORD_SIZE> {
public:
    ShortString boardName() const { return textAt(config_field::BOARD_NAME); }
    ShortString sysopName() const { return textAt(config_field::SYSOP_NAME); }
    // The name for computer type i; an index past the slots names nothing.
    ShortString computerTypeName(size_t i) const {
        // The test is needed because a computer type in the caller's record is a 16-bit number
        // that may be anything up to 65535. Without it the offset could lead into other fields or,
        // for large numbers, beyond the record.
        if (i >= COMPUTER_TYPE_SLOTS) return {};
        return textAt(config_field::computerTypeSlot(i));
    }
    ShortString displayPath() const { return textAt(config_field::DISPLAY_PATH); }
    ShortString colour1() const { return textAt(config_field::COLOUR1); }
    ShortString colour2() const { return textAt(config_field::COLOUR2); }
    ShortString colour3() const { return textAt(config_field::COLOUR3); }
    ShortString colour4() const { return textAt(config_field::COLOUR4); }
    ShortString sysopChatColour() const { return textAt(config_field::SYSOP_CHAT_COLOUR); }
    ShortString userChatColour() const { return textAt(config_field::USER_CHAT_COLOUR); }
    uint8_t irqLine() const { return byteAt(config_field::IRQ_LINE); }
    uint16_t portBase() const { return wordAt(config_field::PORT_BASE); }
    ShortString bbsLocation() const { return textAt(config_field::BBS_LOCATION); }

    void setBoardName(std::string_view s) { setTextAt(config_field::BOARD_NAME, s); }
    void setSysopName(std::string_view s) { setTextAt(config_field::SYSOP_NAME, s); }
    void setComputerTypeName(size_t i, std::string_view s) {
        // An index past the slots is ignored and the record stays unchanged; the caller gets no
        // sign of it.
        if (i < COMPUTER_TYPE_SLOTS) setTextAt(config_field::computerTypeSlot(i), s);
    }
    void setDisplayPath(std::string_view s) { setTextAt(config_field::DISPLAY_PATH, s); }
    void setColour1(std::string_view s) { setTextAt(config_field::COLOUR1, s); }
    void setColour2(std::string_view s) { setTextAt(config_field::COLOUR2, s); }
    void setColour3(std::string_view s) { setTextAt(config_field::COLOUR3, s); }
    void setColour4(std::string_view s) { setTextAt(config_field::COLOUR4, s); }
    void setSysopChatColour(std::string_view s) { setTextAt(config_field::SYSOP_CHAT_COLOUR, s); }
    void setUserChatColour(std::string_view s) { setTextAt(config_field::USER_CHAT_COLOUR, s); }
    void setIrqLine(uint8_t v) { setByteAt(config_field::IRQ_LINE, v); }
    void setPortBase(uint16_t v) { setWordAt(config_field::PORT_BASE, v); }
    void setBbsLocation(std::string_view s) { setTextAt(config_field::BBS_LOCATION, s); }
};

// ---------------------------------------------------------------------------
// One conference of CONFER.CFG; record k (from 0) describes conference k+1.

namespace conference_field {
// 17 bytes give room for a name of 16 characters.
constexpr FieldSpan CONFERENCE_NAME{0x000, 17};
// Ends at the flag that follows: 0x2B3 - 0x011 = 674 bytes, again more than the longest text a
// length byte allows.
constexpr FieldSpan CONFERENCE_DIR{0x011, 0x2B3 - 0x011};  // open: up to 0x2B2
constexpr FieldSpan HAS_MESSAGE_BASE{0x2B3, 1};
constexpr FieldSpan RESERVED_2B4{0x2B4, 26};

// The sum runs 0x011, 0x2B3, 0x2B4 and ends at 0x2CE, the record size.
constexpr std::array ALL{CONFERENCE_NAME, CONFERENCE_DIR, HAS_MESSAGE_BASE, RESERVED_2B4};
}  // namespace conference_field

// Also the step between conferences in the file: record k starts at k * 718, so conference 3,
// which is record 2, is at byte 1436.
constexpr size_t CONFERENCE_RECORD_SIZE = 718;
static_assert(CONFERENCE_RECORD_SIZE == 0x2CE);
static_assert(tilesRecord(conference_field::ALL, CONFERENCE_RECORD_SIZE));

// While it is still all zero, as before the first lookup, the name and directory are empty and
// hasMessageBase() is false. An empty name is therefore no proof that a conference was read.
class ConferenceRecord : public RecordBytes<CONFERENCE_RECORD_SIZE> {
public:
    ShortString conferenceName() const { return textAt(conference_field::CONFERENCE_NAME); }
    ShortString conferenceDir() const { return textAt(conference_field::CONFERENCE_DIR); }
    bool hasMessageBase() const { return flagAt(conference_field::HAS_MESSAGE_BASE); }

    void setConferenceName(std::string_view s) { setTextAt(conference_field::CONFERENCE_NAME, s); }
    void setConferenceDir(std::string_view s) { setTextAt(conference_field::CONFERENCE_DIR, s); }
    void setHasMessageBase(bool v) { setFlagAt(conference_field::HAS_MESSAGE_BASE, v); }
};

// ---------------------------------------------------------------------------
// The board's call counters: the first record of BBS.DAT.

namespace bbs_stats_field {
// Four bytes, while CALLS_TODAY has two; their accessors differ in width and in sign.
constexpr FieldSpan TOTAL_CALLS_ALL{0x00, 4};
constexpr FieldSpan RESERVED_04{0x04, 13};
constexpr FieldSpan CALLS_TODAY{0x11, 2};
constexpr FieldSpan RESERVED_13{0x13, 120};

constexpr std::array ALL{TOTAL_CALLS_ALL, RESERVED_04, CALLS_TODAY, RESERVED_13};
}  // namespace bbs_stats_field

constexpr size_t BBS_STATS_RECORD_SIZE = 139;
static_assert(BBS_STATS_RECORD_SIZE == 0x8B);
// 4 + 13 + 2 + 120 = 139, so the four spans fill the record.
static_assert(tilesRecord(bbs_stats_field::ALL, BBS_STATS_RECORD_SIZE));

// The readBbsStats hook hands this record over by value, so a setter called on its result changes
// that copy and not the board's file.
class BbsStatsRecord : public RecordBytes<BBS_STATS_RECORD_SIZE> {
public:
    // Signed: a stored total above 2147483647 would show as negative.
    int32_t totalCallsAll() const { return int32At(bbs_stats_field::TOTAL_CALLS_ALL); }
    uint16_t callsToday() const { return wordAt(bbs_stats_field::CALLS_TODAY); }

    void setTotalCallsAll(int32_t v) { setInt32At(bbs_stats_field::TOTAL_CALLS_ALL, v); }
    // Replaces the two bytes at 0x11 and 0x12 and leaves the total alone; a caller that counts a
    // call has to set both counters.
    void setCallsToday(uint16_t v) { setWordAt(bbs_stats_field::CALLS_TODAY, v); }
};

}  // namespace session
