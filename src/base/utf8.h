// UTF-8: the one decoder and encoder every text rule uses.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvo {

// Length of the valid UTF-8 sequence at p (1..4), or 0 when the bytes there
// do not start one (overlong forms, surrogates and values above U+10FFFF
// are not valid).
int utf8Length(const unsigned char* p, const unsigned char* end);

// Appends the UTF-8 form of code point cp.
void appendUtf8(std::string& out, char32_t cp);

// Code points from here up stand for bytes that are not valid UTF-8: such a
// byte b decodes as kInvalidRune + b, so it only ever equals itself.
inline constexpr char32_t kInvalidRune = 0x110000;

struct Rune {
  char32_t cp;      // the code point, or kInvalidRune + the byte
  std::size_t len;  // bytes taken, 1..4
};

// The code point starting at s[i] (i < s.size()).
Rune decodeRune(std::string_view s, std::size_t i);

// True when the whole text is valid UTF-8.
bool validUtf8(std::string_view s);

}  // namespace kelvo
