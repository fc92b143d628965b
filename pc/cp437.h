// Code page 437, the PC's character set, against Unicode: the glyphs the VGA
// ROM font draws for every byte (including 00h-1Fh and 7Fh, which text mode
// shows as symbols) and the way back for keys typed on a UTF-8 terminal.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace pc {

// The glyph the text screen shows for byte `b`. NUL shows as a blank cell.
char32_t cp437ToUnicode(uint8_t b);

// The CP437 byte for a code point, or -1 when the PC has no such character.
// ASCII maps to itself (control codes included); alternates used by other
// tables (U+25B6, U+25C0, U+03B2 ...) map to the PC's glyph too.
int unicodeToCp437(char32_t cp);

// Appends the UTF-8 form of `cp` (a valid scalar value) to `out`.
void appendUtf8(std::string& out, char32_t cp);

// The glyphs of `n` screen bytes as UTF-8 (every byte a glyph, no controls).
std::string cp437GlyphsToUtf8(const uint8_t* p, size_t n);

}  // namespace pc
