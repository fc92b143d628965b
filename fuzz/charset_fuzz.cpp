// libFuzzer target: the character set of a UTF-8 caller's line on hostile
// input. Whatever arrives, the program gets at most one byte per byte that
// came in, and what the program sends comes back as itself when a UTF-8
// terminal echoes it: the translation loses nothing of CP437.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "pc/charset.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    pc::CharsetFilter f(pc::Charset::UTF8);
    std::vector<uint8_t> keys;
    // Two uneven pieces, so sequences split across reads are covered.
    size_t cut = size ? data[0] % (size + 1) : 0;
    f.fromLine(data, cut, keys);
    f.fromLine(data + cut, size - cut, keys);
    if (keys.size() > size) std::abort();

    std::vector<uint8_t> line;
    uint8_t glyph[pc::CharsetFilter::MAX_EXPANSION];
    for (size_t i = 0; i < size; ++i) {
        size_t k = f.encode(data[i], glyph);
        if (k == 0 || k > pc::CharsetFilter::MAX_EXPANSION) std::abort();
        line.insert(line.end(), glyph, glyph + k);
    }
    pc::CharsetFilter echo(pc::Charset::UTF8);
    std::vector<uint8_t> back;
    echo.fromLine(line.data(), line.size(), back);
    if (back != std::vector<uint8_t>(data, data + size)) std::abort();

    pc::CharsetFilter probe(pc::Charset::AUTO);
    probe.probe(0);
    std::vector<uint8_t> held;
    probe.fromLine(data, size, held);
    probe.tick(pc::CharsetFilter::PROBE_WAIT_US, held);
    if (probe.deciding() || held.size() > size) std::abort();
    return 0;
}
