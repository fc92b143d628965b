// libFuzzer target: a board's drop file as outside input. The first byte
// picks DOOR32.SYS or DOOR.SYS, the rest is the file. Whatever is accepted
// must make a caller's record within its ranges, and the lines written back
// must leave every other byte of the file, and every line end, as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tools/drop_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    board::DropKind kind = data[0] & 1 ? board::DropKind::DOORSYS : board::DropKind::DOOR32;
    std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    if (board::rewriteLines(bytes, {}) != bytes) std::abort();
    board::DropFile d;
    board::DropError e;
    if (!board::parseDropFile(kind, bytes, d, e)) {
        if (e.what.empty() || e.what.find('\n') != std::string::npos) std::abort();
        return 0;
    }
    session::UserRecord sent = board::userRecordFor(d);
    if (sent.userName().empty() || sent.userName().size() > board::RECORD_NAME_CAPACITY) std::abort();
    session::UserRecord back = sent;
    back.setTimeLeft(int16_t(sent.timeLeft() - 7));
    back.setSecurityLevel(0);
    back.setUploads(uint16_t(sent.uploads() + 10));
    back.setUploadBytes(int32_t(uint32_t(sent.uploadBytes()) + 5000u));
    auto lines = board::writeBackLines(d, sent, back);
    std::string rewritten = board::rewriteLines(bytes, lines);
    board::DropLines before = board::splitLines(bytes), after = board::splitLines(rewritten);
    if (after.text.size() != before.text.size() || after.ends != before.ends ||
        after.tail != before.tail || after.head != before.head)
        std::abort();
    for (size_t i = 0; i < before.text.size(); ++i)
        if (!lines.count(int(i + 1)) && after.text[i] != before.text[i]) std::abort();
    return 0;
}
