// libFuzzer target: the host key decoder on whatever a terminal (or line
// noise on it) may send. It never holds more than it was given, never
// produces an empty key, and after the escape wait it is always at rest and
// reads the next key normally.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "pc/key_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    pc::KeyDecoder d;
    std::vector<pc::KeyEvent> out;
    // Two uneven pieces with a wait between, as two reads from the terminal.
    size_t cut = size ? data[0] % (size + 1) : 0;
    d.feed(data, cut, out);
    d.timeout(out);
    d.feed(data + cut, size - cut, out);
    d.timeout(out);
    if (d.pending() || out.size() > size) std::abort();
    for (const pc::KeyEvent& k : out)
        if (!k.scan && !k.ascii && !k.ctrlBreak) std::abort();
    out.clear();
    d.feed('a', out);
    if (out.size() != 1 || out[0].word() != 0x1E61) std::abort();
    return 0;
}
