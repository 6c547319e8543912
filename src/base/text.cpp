/*
 * Lowers UTF-8 text one code point at a time for ASCII, Latin-1 and basic Cyrillic capitals,
 * leaving other characters unchanged, and formats the current local time.
 */
#include "base/text.h"

#include <ctime>

#include "base/json.h"

namespace kelvo {

namespace {

char32_t lowerCodePoint(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  // U+00D7 is the multiplication sign, which sits among the capitals but has no lower case.
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;  // Latin-1 capitals
  if (c >= 0x410 && c <= 0x42F) return c + 32;               // А..Я
  if (c >= 0x400 && c <= 0x40F) return c + 80;               // Ѐ..Џ, Ё among them
  return c;
}

}  // namespace

std::string lowerText(std::string_view s) {
  std::string out;
  // Each mapping keeps the encoded length of its character, so the result is exactly as long as
  // the input.
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    if (*p < 0x80) {
      out += static_cast<char>(*p >= 'A' && *p <= 'Z' ? *p + 32 : *p);
      ++p;
      continue;
    }
    int n = json::utf8Length(p, end);
    if (n == 0) {
      // An invalid byte is copied alone, and decoding resumes at the very next byte.
      out += static_cast<char>(*p++);
      continue;
    }
    char32_t cp = n == 2   ? ((p[0] & 0x1F) << 6) | (p[1] & 0x3F)
                  : n == 3 ? ((p[0] & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F)
                           : ((p[0] & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) |
                                 (p[3] & 0x3F);
    json::appendUtf8(out, lowerCodePoint(cp));
    p += n;
  }
  return out;
}

std::string localTimeText(const char* format) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[64];
  // strftime returns 0 when the result does not fit in the buffer, which makes the answer an empty
  // string.
  std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

}  // namespace kelvo
