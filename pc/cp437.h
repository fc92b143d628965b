// Code page 437, the PC's character set, against Unicode: the glyphs the VGA
// ROM font draws for every byte (including 00h-1Fh and 7Fh, which text mode
// shows as symbols) and the way back for keys typed on a UTF-8 terminal.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// File names: the host keeps them in UTF-8, DOS programs see CP437. The
// two directions are exact inverses on the names that have a CP437 form.
// A DOS name's bytes from 80h up become the UTF-8 of their glyphs; ASCII
// stays as it is.
std::string cp437NameToUtf8(std::string_view dos);
// The CP437 form of a UTF-8 name, or none when the name is not UTF-8 or
// holds a character the PC has no glyph for from 80h up (the low glyphs
// would be control bytes in a name).
std::optional<std::string> utf8NameToCp437(std::string_view host);

}  // namespace pc
