// libFuzzer target: the telnet NVT filter on hostile input from a caller.
// Whatever arrives, the program gets at most as many bytes as came in, the
// answers stay bounded by the input, and output encoding never expands a
// byte past three.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "pc/telnet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    pc::TelnetFilter f;
    std::vector<uint8_t> greet, out, reply, line;
    f.greeting(greet);
    // Feed in two uneven pieces so sequences split across reads are covered.
    size_t cut = size ? data[0] % (size + 1) : 0;
    f.fromLine(data, cut, out, reply);
    f.fromLine(data + cut, size - cut, out, reply);
    if (out.size() > size || reply.size() > size + 2) std::abort();
    f.toLine(data, size, line);
    if (line.size() > size * pc::TelnetFilter::MAX_EXPANSION) std::abort();
    return 0;
}
