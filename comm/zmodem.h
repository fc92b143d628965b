// The ZMODEM sender: sends the files a mask names to the caller, through the
// port layer, so it runs the same on the UART and the FOSSIL driver and on
// every line backend. One call (`zmodemTransmit`) runs the whole transfer
// and calls a status procedure of the caller's choosing (the transfer
// window) at the start, at the end and every few seconds.
//
// The layers: comm/zmodem_frames.h is the wire format (CRCs, escaping,
// headers, subpackets, the reader of the receiver's answers);
// comm/zmodem_machine.h is the protocol's state machine over a narrow link
// interface, without I/O of its own; this module holds the records, binds
// the machine to a port and to DOS files, and gives the window its figures.
//
// The buffers live in the PC's conventional memory, like the port's rings,
// so a machine short of memory reports 8 instead of failing later.
#pragma once
#include <array>
#include <cstdint>

#include "comm/port.h"
#include "comm/timers.h"
#include "comm/zmodem_frames.h"
#include "runtime/short_string.h"

namespace comm {

// Results in asyncStatus (the port's error class is stripped while a
// transfer runs, so they arrive plain). File errors arrive as the runtime's
// numbers (2 file not found, ...).
namespace zmodem_status {
constexpr uint16_t CARRIER_LOST = 9901;    // the caller hung up during the send
constexpr uint16_t CANCELLED = 9902;       // sysop's abort, five CANs, ZABORT or ZCAN
constexpr uint16_t PATH_NOT_FOUND = 9905;  // the mask's directory does not exist
constexpr uint16_t NOTHING_SENT = 9906;    // no file matched, or none was sent
constexpr uint16_t BAD_HEADER = 9915;      // a garbled header (reported with ERROR_CLASS)
constexpr uint16_t NO_FILE_MASK = 9916;
constexpr uint16_t SKIPPED = 9930;         // the receiver skipped a file (shown, not an error)
constexpr uint16_t NO_RECEIVER = 9934;     // no ZRINIT after the handshake retries
constexpr uint16_t RING_TOO_SMALL = 9936;  // the transmit ring cannot take a subpacket
// ZMODEM positions are 32 bits and the record's counts signed: a file past
// 2 GiB could only be sent in part, so it is refused before anything goes.
constexpr uint16_t FILE_TOO_LARGE = 9937;
}  // namespace zmodem_status

constexpr uint8_t ZMODEM_NAME_CAPACITY = 79;
constexpr uint16_t READ_BUFFER_SIZE = 8192;
constexpr uint16_t MAX_BLOCK_SIZE = 1024;       // the data buffer
constexpr uint16_t MIN_BLOCK_SIZE = 256;        // halving after errors stops here
// Room for a full block with every byte escaped and the longest trailer, so
// no data the sender could meet overruns it (a block of NULs with ESCCTL, a
// block of ZDLEs).
constexpr uint16_t WORK_BUFFER_SIZE = uint16_t(zmodem::subpacketRoom(MAX_BLOCK_SIZE));
// Kept free in the transmit ring beside a subpacket, for the next header.
constexpr uint16_t RING_SPARE = 30;

constexpr uint16_t DEFAULT_HANDSHAKE_TICKS = 1092;  // 60 s
constexpr uint16_t DEFAULT_HANDSHAKE_RETRIES = 10;
constexpr uint16_t DEFAULT_DATA_TICKS = 1092;       // 60 s
constexpr uint16_t DEFAULT_STATUS_TICKS = 91;       // 5 s
constexpr uint16_t DRAIN_STATUS_TICKS = 18;         // status ticks while ZEOF drains
constexpr uint16_t DEFAULT_FINAL_TICKS = 364;       // 20 s, after ZEOF and ZFIN
constexpr uint16_t DEFAULT_BLOCK_OVERHEAD = 20;
constexpr uint16_t DATA_RETRY_LIMIT = 20;
// Good subpackets after a reduction before the block size is full again:
// more than this many.
constexpr uint8_t GOOD_SUBPACKETS_TO_GROW = 4;
// How long the cancel sequence may take to leave (about a second).
constexpr int32_t CANCEL_DRAIN_TICKS = 18;
// On a full-duplex receiver the data never runs more than WINDOW_BYTES
// ahead of what it has confirmed: every WINDOW_QUERY_BYTES a subpacket ends
// with ZCRCQ, which the receiver answers with a ZACK of its position while
// the frame goes on. Socket and pipe lines run at full speed and buffer
// deeply, and what was in flight when the receiver found an error must be
// skipped by it as garbage before the repeated data; receivers give up on a
// header after so much of that (lrzsz's rz after about 39 KB).
constexpr int32_t WINDOW_BYTES = 24 * 1024;
constexpr uint32_t WINDOW_QUERY_BYTES = 4 * 1024;
// After a send, good or failed, what the receiver still sends (its own
// cancel sequence, with backspaces; repeated headers; the CR and LF that end
// its ZFIN, which come after the header's CRC) is no key of the caller's: it
// is read and dropped until the line has been quiet a second, for at most
// five.
constexpr int32_t SETTLE_QUIET_TICKS = 18;
constexpr int32_t SETTLE_LIMIT_TICKS = 91;
// A receiver that has answered once and then says nothing at all while the
// sender waits on it is gone (its terminal closed without a cancel): the
// send ends after this long, counted once over all the retries, not per
// retry. Two data waits, so that the first retry still gets its answer from
// a receiver that merely missed a query. New data going out restarts it,
// since a streaming receiver is silent until the end of the file.
constexpr int32_t RECEIVER_SILENCE_TICKS = 2 * DEFAULT_DATA_TICKS;  // 2 minutes

// protocolOptions bits.
constexpr uint16_t OPTION_SEND_PATH = 0x0001;  // the ZFILE name carries the file's path

struct ProtocolRecord;

// Called with starting set once, with ending set once, and with both clear
// on every status tick.
using StatusProc = void (*)(ProtocolRecord& record, bool starting, bool ending);
// Puts the next file to send into `name`; false when there is none (or on an
// error, left in asyncStatus).
using NextFileProc = bool (*)(ProtocolRecord& record, runtime::ShortString& name);
// Opens pathName for reading and fills fileSize and fileTime; 0 or the
// runtime's error number.
using OpenFileHook = uint16_t (*)(ProtocolRecord& record);
// Reads up to `max` bytes at `position`; `got` is less than `max` only at
// the end of the file. 0 or the runtime's error number.
using ReadBlockHook = uint16_t (*)(ProtocolRecord& record, int32_t position, uint8_t* dst,
                                   uint16_t max, uint16_t& got);
using CloseFileHook = void (*)(ProtocolRecord& record);

struct FileHooks {
    OpenFileHook openFile = nullptr;
    ReadBlockHook readBlock = nullptr;
    CloseFileHook closeFile = nullptr;
};

// DOS's find-first area (the disk transfer area of function 4Eh) and the
// mask as DOS reads it, in one block of conventional memory.
constexpr uint16_t SEARCH_AREA_SIZE = 43;
constexpr uint16_t SEARCH_PATH_OFFSET = 48;
constexpr uint16_t SEARCH_BLOCK_SIZE = SEARCH_PATH_OFFSET + ZMODEM_NAME_CAPACITY + 1;

// The protocol-independent part: one per transfer.
struct ProtocolRecord {
    PortHandle port = nullptr;
    int32_t fileSize = 0;
    int32_t fileTime = 0;  // DOS packed date (high word) and time (low word); 0 = none
    StatusProc statusProc = nullptr;
    uint16_t handshakeTicks = DEFAULT_HANDSHAKE_TICKS;
    uint16_t handshakeRetries = DEFAULT_HANDSHAKE_RETRIES;
    uint16_t blockSize = MAX_BLOCK_SIZE;
    uint16_t protocolOptions = 0;
    uint16_t dataTicks = DEFAULT_DATA_TICKS;
    int32_t initialOffset = 0;
    runtime::ShortString pathName;  // at most 79
    NextFileProc nextFileProc = nullptr;
    runtime::ShortString fileMask;  // at most 79
    int32_t bytesToGo = 0;
    int32_t bytesSent = 0;
    uint16_t retries = 0;
    uint16_t totalErrors = 0;
    EventTimer transferTimer;
    int32_t elapsedTicks = 0;
    uint8_t statusDepth = 0;
    uint16_t cps = 0;
    uint16_t blockOverhead = DEFAULT_BLOCK_OVERHEAD;
    uint16_t turnaroundMs = 0;
    EventTimer statusTimer;
    uint16_t statusTicks = DEFAULT_STATUS_TICKS;
    FileHooks fileHooks;
    pc::FarPtr readBuffer;  // READ_BUFFER_SIZE bytes

    // The built-in file reader's own state.
    uint16_t fileHandle = 0;
    bool handleOpen = false;
    int32_t bufferStart = -1;  // file position of readBuffer[0]; -1: nothing read
    uint16_t bufferValid = 0; // bytes of the file in readBuffer
    bool searchStarted = false;
    pc::FarPtr searchBlock;  // SEARCH_BLOCK_SIZE bytes

    // Beyond the window's figures of old: where the receiver said it stands
    // in this file (ZRPOS, ZACK, the end), -1 while it has said nothing; and
    // the send's result, set before the ending status call.
    int32_t bytesConfirmed = -1;
    uint16_t result = 0;
};

// Machine states; the transfer is over at DONE.
namespace zstate {
constexpr uint8_t START = 0, AWAIT_RINIT = 1, NEXT_FILE = 2, SEND_FILE = 3, AWAIT_FILE_ANSWER = 4,
                  SEND_DATA_HEADER = 5, PREPARE_BLOCK = 6, SEND_BLOCK = 7, AWAIT_ACK = 8,
                  SEND_EOF = 9, DRAIN_EOF = 10, AWAIT_EOF_ANSWER = 11, SEND_FIN = 12, AWAIT_FIN = 13,
                  FAILED = 14, FINISH = 15, DONE = 16;
}

// The ZMODEM state, with the protocol record inside.
struct ZmodemRecord {
    ProtocolRecord protocol;
    bool crc32 = false;          // the binary headers and data use CRC-32
    bool receiverCrc32 = false;  // the receiver offered it (CANFC32)
    uint32_t runningCrc = 0;     // of the file, for a ZCRC request
    std::array<uint8_t, 32> headerBuffer{};  // the start string and headers on their way out
    uint8_t fileManagement = zmodem::ZMNEW;  // ZF1 of ZFILE
    bool askResume = false;                  // ZF0 = ZCRESUM when set
    uint16_t finalTicks = DEFAULT_FINAL_TICKS;
    bool escapeControls = false;  // the receiver asked for ESCCTL
    zmodem::FrameReader reader;   // the header reader with its CAN count
    zmodem::Escaper escaper;
    uint16_t lastStatus = 0;
    zmodem::Header lastHeader;
    uint16_t receiverBufferSize = 0;  // from ZRINIT; 0 = full streaming
    pc::FarPtr dataBuffer;            // MAX_BLOCK_SIZE bytes
    pc::FarPtr workBuffer;            // WORK_BUFFER_SIZE bytes
    uint8_t frameEnd = 0;
    uint16_t escapedLength = 0;
    bool blockReduced = false;
    uint8_t goodSubpackets = 0;
    bool fileSent = false;
    uint8_t state = zstate::START;

    // Beyond the bare protocol.
    uint16_t result = 0;         // what asyncStatus gets at the end
    bool cancelled = false;      // the cancel sequence went out: no purge after it
    bool watchCarrier = true;    // end the send when the caller hangs up
    bool fileStarted = false;    // transferTimer runs
    bool fileOpen = false;       // the open hook succeeded and close is owed
    EventTimer waitTimer;        // the current state's time limit
    uint16_t blockLength = 0;    // data bytes of the prepared subpacket
    uint32_t sinceAck = 0;       // data bytes since the last ZCRCW (or ZDATA)
    int32_t frameStart = 0;      // where the current ZDATA frame began: what a lost ZACK resends
    bool windowed = false;       // the receiver is full-duplex: ZCRCQ and the window apply
    int32_t confirmed = 0;       // the receiver's position as its last ZACK gave it
    uint32_t sinceQuery = 0;     // data bytes since the last ZCRCQ
    int32_t lastResync = -1;     // the last ZRPOS position taken
    bool settle = false;         // drop the receiver's last words before the end
    EventTimer settleLimit;
    bool heard = false;          // a ZRINIT came: silenceTimer runs
    EventTimer silenceTimer;     // since the receiver's last byte or the last new data
    int32_t highestSent = 0;     // the furthest the data of this file has gone
};
using ZmodemHandle = ZmodemRecord*;

// asyncStatus := 0; the records and buffers, initial values; 8 when memory
// is short, 19936 when the port's transmit ring cannot take a subpacket.
void initZmodem(ZmodemHandle& zmodem, PortHandle port);
void doneZmodem(ZmodemHandle& zmodem);
void setStatusProc(ZmodemHandle zmodem, StatusProc proc);
void setFileMask(ZmodemHandle zmodem, const runtime::ShortString& mask);  // cut to 79
// Sends every file the mask names; the result in asyncStatus (0 = all sent).
void zmodemTransmit(ZmodemHandle zmodem);

// Figures for the transfer window.
runtime::ShortString protocolFileName(const ProtocolRecord& r);
int32_t protocolFileSize(const ProtocolRecord& r);
int32_t protocolBytesSent(const ProtocolRecord& r);
int32_t protocolBytesLeft(const ProtocolRecord& r);
int32_t protocolElapsedTicks(const ProtocolRecord& r);
uint16_t protocolErrors(const ProtocolRecord& r);
int32_t protocolInitialOffset(const ProtocolRecord& r);
// What the receiver has confirmed of the file; what was sent less what
// waits in the ring while it has confirmed nothing (a streaming receiver).
int32_t protocolBytesConfirmed(const ProtocolRecord& r);
// Seconds the line needs for `bytes` at its rate, allowing for framing.
int32_t protocolEstimate(const ProtocolRecord& r, int32_t bytes);

// bytesSent less what still waits in the transmit ring (`used` bytes, which
// carry blockOverhead characters of framing per block), never below 0.
int32_t bytesSentLessQueued(const ProtocolRecord& r, uint16_t used);

// The built-in hooks initZmodem installs (DOS find first/next, and the file
// read through the 8192-byte read-ahead buffer).
bool builtInNextFile(ProtocolRecord& r, runtime::ShortString& name);
uint16_t builtInOpenFile(ProtocolRecord& r);
uint16_t builtInReadBlock(ProtocolRecord& r, int32_t position, uint8_t* dst, uint16_t max,
                          uint16_t& got);
void builtInCloseFile(ProtocolRecord& r);

}  // namespace comm
