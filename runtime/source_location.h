// The call site a run-time error is reported at. The same as
// std::source_location for what the runtime needs (file and line), built on
// the compiler builtins that g++ and clang both have, so the fuzz targets
// build with Debian's clang too.
#pragma once
#include <cstdint>

namespace runtime {

class SourceLocation {
public:
    static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                            uint32_t line = __builtin_LINE()) {
        return SourceLocation(file, line);
    }
    constexpr const char* file_name() const { return file_; }
    constexpr uint32_t line() const { return line_; }

private:
    constexpr SourceLocation(const char* file, uint32_t line) : file_(file), line_(line) {}
    const char* file_;
    uint32_t line_;
};

}  // namespace runtime
