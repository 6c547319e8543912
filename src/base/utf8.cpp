/*
 * Checks, decodes and encodes UTF-8. utf8Length() holds the validity rules, and decodeRune() and
 * validUtf8() both rely on it, so they agree on what is malformed. appendUtf8() goes the other way
 * and does no checking of its own.
 */
#include "base/utf8.h"

namespace kelvo {

int utf8Length(const unsigned char* p, const unsigned char* end) {
  unsigned c = p[0];
  if (c < 0x80) return 1;
  // The bound is tested before the byte is read, so a sequence cut off by the end of the text
  // counts as invalid.
  auto cont = [&](int i) { return p + i < end && (p[i] & 0xC0) == 0x80; };
  // Lead bytes C0 and C1 are left out because they could only spell values below U+0080, which
  // take one byte.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && p[1] < 0xA0) return 0;   // overlong
    if (c == 0xED && p[1] >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && p[1] < 0x90) return 0;   // overlong
    if (c == 0xF4 && p[1] >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// The ranges choose the length: U+20AC is below 0x10000, so it takes three bytes, E2 82 AC.
void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

Rune decodeRune(std::string_view s, std::size_t i) {
  auto p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  if (p[0] < 0x80) return {p[0], 1};
  auto end = reinterpret_cast<const unsigned char*>(s.data()) + s.size();
  switch (utf8Length(p, end)) {
    case 2:
      return {char32_t(p[0] & 0x1F) << 6 | (p[1] & 0x3F), 2};
    case 3:
      return {char32_t(p[0] & 0x0F) << 12 | char32_t(p[1] & 0x3F) << 6 | (p[2] & 0x3F), 3};
    case 4:
      return {char32_t(p[0] & 0x07) << 18 | char32_t(p[1] & 0x3F) << 12 |
                  char32_t(p[2] & 0x3F) << 6 | (p[3] & 0x3F),
              4};
    default:
      // A length of 1 lets the caller move past the bad byte. FF, for example, becomes 0x1100FF,
      // which no real code point can equal.
      return {kInvalidRune + p[0], 1};
  }
}

bool validUtf8(std::string_view s) {
  auto p = reinterpret_cast<const unsigned char*>(s.data());
  auto end = p + s.size();
  while (p < end) {
    int n = utf8Length(p, end);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

}  // namespace kelvo
