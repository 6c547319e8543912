#include "updater/rules.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace kelvo {

namespace {

constexpr std::string_view kBadPath = "Недопустимый путь: %s";
constexpr std::string_view kReservedName = "Зарезервированное имя: %s";
constexpr std::string_view kBadAddress = "Некорректный адрес загрузки";
constexpr std::string_view kNeedHTTPS = "Для удалённых обновлений нужен HTTPS";

// ---- text ----

// Simple (one to one) lower-case mappings outside ASCII, as runs of code
// points that share an offset; step 2 runs alternate upper and lower case.
struct LowerRun {
  char32_t first, last;
  std::int32_t delta;
  std::uint8_t step;
};
constexpr LowerRun kLowerRuns[] = {
    {0x00C0, 0x00D6, 32, 1},     {0x00D8, 0x00DE, 32, 1},     {0x0100, 0x012E, 1, 2},
    {0x0130, 0x0130, -199, 1},   {0x0132, 0x0136, 1, 2},      {0x0139, 0x0147, 1, 2},
    {0x014A, 0x0176, 1, 2},      {0x0178, 0x0178, -121, 1},   {0x0179, 0x017D, 1, 2},
    {0x0181, 0x0181, 210, 1},    {0x0182, 0x0184, 1, 2},      {0x0186, 0x0186, 206, 1},
    {0x0187, 0x0187, 1, 1},      {0x0189, 0x018A, 205, 1},    {0x018B, 0x018B, 1, 1},
    {0x018E, 0x018E, 79, 1},     {0x018F, 0x018F, 202, 1},    {0x0190, 0x0190, 203, 1},
    {0x0191, 0x0191, 1, 1},      {0x0193, 0x0193, 205, 1},    {0x0194, 0x0194, 207, 1},
    {0x0196, 0x0196, 211, 1},    {0x0197, 0x0197, 209, 1},    {0x0198, 0x0198, 1, 1},
    {0x019C, 0x019C, 211, 1},    {0x019D, 0x019D, 213, 1},    {0x019F, 0x019F, 214, 1},
    {0x01A0, 0x01A4, 1, 2},      {0x01A6, 0x01A6, 218, 1},    {0x01A7, 0x01A7, 1, 1},
    {0x01A9, 0x01A9, 218, 1},    {0x01AC, 0x01AC, 1, 1},      {0x01AE, 0x01AE, 218, 1},
    {0x01AF, 0x01AF, 1, 1},      {0x01B1, 0x01B2, 217, 1},    {0x01B3, 0x01B5, 1, 2},
    {0x01B7, 0x01B7, 219, 1},    {0x01B8, 0x01B8, 1, 1},      {0x01BC, 0x01BC, 1, 1},
    {0x01C4, 0x01C4, 2, 1},      {0x01C5, 0x01C5, 1, 1},      {0x01C7, 0x01C7, 2, 1},
    {0x01C8, 0x01C8, 1, 1},      {0x01CA, 0x01CA, 2, 1},      {0x01CB, 0x01DB, 1, 2},
    {0x01DE, 0x01EE, 1, 2},      {0x01F1, 0x01F1, 2, 1},      {0x01F2, 0x01F4, 1, 2},
    {0x01F6, 0x01F6, -97, 1},    {0x01F7, 0x01F7, -56, 1},    {0x01F8, 0x021E, 1, 2},
    {0x0220, 0x0220, -130, 1},   {0x0222, 0x0232, 1, 2},      {0x023A, 0x023A, 10795, 1},
    {0x023B, 0x023B, 1, 1},      {0x023D, 0x023D, -163, 1},   {0x023E, 0x023E, 10792, 1},
    {0x0241, 0x0241, 1, 1},      {0x0243, 0x0243, -195, 1},   {0x0244, 0x0244, 69, 1},
    {0x0245, 0x0245, 71, 1},     {0x0246, 0x024E, 1, 2},      {0x0370, 0x0372, 1, 2},
    {0x0376, 0x0376, 1, 1},      {0x037F, 0x037F, 116, 1},    {0x0386, 0x0386, 38, 1},
    {0x0388, 0x038A, 37, 1},     {0x038C, 0x038C, 64, 1},     {0x038E, 0x038F, 63, 1},
    {0x0391, 0x03A1, 32, 1},     {0x03A3, 0x03AB, 32, 1},     {0x03CF, 0x03CF, 8, 1},
    {0x03D8, 0x03EE, 1, 2},      {0x03F4, 0x03F4, -60, 1},    {0x03F7, 0x03F7, 1, 1},
    {0x03F9, 0x03F9, -7, 1},     {0x03FA, 0x03FA, 1, 1},      {0x03FD, 0x03FF, -130, 1},
    {0x0400, 0x040F, 80, 1},     {0x0410, 0x042F, 32, 1},     {0x0460, 0x0480, 1, 2},
    {0x048A, 0x04BE, 1, 2},      {0x04C0, 0x04C0, 15, 1},     {0x04C1, 0x04CD, 1, 2},
    {0x04D0, 0x052E, 1, 2},      {0x0531, 0x0556, 48, 1},     {0x10A0, 0x10C5, 7264, 1},
    {0x10C7, 0x10C7, 7264, 1},   {0x10CD, 0x10CD, 7264, 1},   {0x13A0, 0x13EF, 38864, 1},
    {0x13F0, 0x13F5, 8, 1},      {0x1C90, 0x1CBA, -3008, 1},  {0x1CBD, 0x1CBF, -3008, 1},
    {0x1E00, 0x1E94, 1, 2},      {0x1E9E, 0x1E9E, -7615, 1},  {0x1EA0, 0x1EFE, 1, 2},
    {0x1F08, 0x1F0F, -8, 1},     {0x1F18, 0x1F1D, -8, 1},     {0x1F28, 0x1F2F, -8, 1},
    {0x1F38, 0x1F3F, -8, 1},     {0x1F48, 0x1F4D, -8, 1},     {0x1F59, 0x1F5F, -8, 2},
    {0x1F68, 0x1F6F, -8, 1},     {0x1F88, 0x1F8F, -8, 1},     {0x1F98, 0x1F9F, -8, 1},
    {0x1FA8, 0x1FAF, -8, 1},     {0x1FB8, 0x1FB9, -8, 1},     {0x1FBA, 0x1FBB, -74, 1},
    {0x1FBC, 0x1FBC, -9, 1},     {0x1FC8, 0x1FCB, -86, 1},    {0x1FCC, 0x1FCC, -9, 1},
    {0x1FD8, 0x1FD9, -8, 1},     {0x1FDA, 0x1FDB, -100, 1},   {0x1FE8, 0x1FE9, -8, 1},
    {0x1FEA, 0x1FEB, -112, 1},   {0x1FEC, 0x1FEC, -7, 1},     {0x1FF8, 0x1FF9, -128, 1},
    {0x1FFA, 0x1FFB, -126, 1},   {0x1FFC, 0x1FFC, -9, 1},     {0x2126, 0x2126, -7517, 1},
    {0x212A, 0x212A, -8383, 1},  {0x212B, 0x212B, -8262, 1},  {0x2132, 0x2132, 28, 1},
    {0x2160, 0x216F, 16, 1},     {0x2183, 0x2183, 1, 1},      {0x24B6, 0x24CF, 26, 1},
    {0x2C00, 0x2C2F, 48, 1},     {0x2C60, 0x2C60, 1, 1},      {0x2C62, 0x2C62, -10743, 1},
    {0x2C63, 0x2C63, -3814, 1},  {0x2C64, 0x2C64, -10727, 1}, {0x2C67, 0x2C6B, 1, 2},
    {0x2C6D, 0x2C6D, -10780, 1}, {0x2C6E, 0x2C6E, -10749, 1}, {0x2C6F, 0x2C6F, -10783, 1},
    {0x2C70, 0x2C70, -10782, 1}, {0x2C72, 0x2C72, 1, 1},      {0x2C75, 0x2C75, 1, 1},
    {0x2C7E, 0x2C7F, -10815, 1}, {0x2C80, 0x2CE2, 1, 2},      {0x2CEB, 0x2CED, 1, 2},
    {0x2CF2, 0x2CF2, 1, 1},      {0xA640, 0xA66C, 1, 2},      {0xA680, 0xA69A, 1, 2},
    {0xA722, 0xA72E, 1, 2},      {0xA732, 0xA76E, 1, 2},      {0xA779, 0xA77B, 1, 2},
    {0xA77D, 0xA77D, -35332, 1}, {0xA77E, 0xA786, 1, 2},      {0xA78B, 0xA78B, 1, 1},
    {0xA78D, 0xA78D, -42280, 1}, {0xA790, 0xA792, 1, 2},      {0xA796, 0xA7A8, 1, 2},
    {0xA7AA, 0xA7AA, -42308, 1}, {0xA7AB, 0xA7AB, -42319, 1}, {0xA7AC, 0xA7AC, -42315, 1},
    {0xA7AD, 0xA7AD, -42305, 1}, {0xA7AE, 0xA7AE, -42308, 1}, {0xA7B0, 0xA7B0, -42258, 1},
    {0xA7B1, 0xA7B1, -42282, 1}, {0xA7B2, 0xA7B2, -42261, 1}, {0xA7B3, 0xA7B3, 928, 1},
    {0xA7B4, 0xA7C2, 1, 2},      {0xA7C4, 0xA7C4, -48, 1},    {0xA7C5, 0xA7C5, -42307, 1},
    {0xA7C6, 0xA7C6, -35384, 1}, {0xA7C7, 0xA7C9, 1, 2},      {0xA7D0, 0xA7D0, 1, 1},
    {0xA7D6, 0xA7D8, 1, 2},      {0xA7F5, 0xA7F5, 1, 1},      {0xFF21, 0xFF3A, 32, 1},
    {0x10400, 0x10427, 40, 1},   {0x104B0, 0x104D3, 40, 1},   {0x10570, 0x1057A, 39, 1},
    {0x1057C, 0x1058A, 39, 1},   {0x1058C, 0x10592, 39, 1},   {0x10594, 0x10595, 39, 1},
    {0x10C80, 0x10CB2, 64, 1},   {0x118A0, 0x118BF, 32, 1},   {0x16E40, 0x16E5F, 32, 1},
    {0x1E900, 0x1E921, 34, 1},
};

char32_t lowerRune(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 32 : c;
  auto it = std::upper_bound(std::begin(kLowerRuns), std::end(kLowerRuns), c,
                             [](char32_t v, const LowerRun& r) { return v < r.first; });
  if (it == std::begin(kLowerRuns)) return c;
  --it;
  if (c > it->last || (it->step == 2 && (c - it->first) % 2 != 0)) return c;
  return static_cast<char32_t>(static_cast<std::int32_t>(c) + it->delta);
}

// Code points above U+10FFFF stand for bytes that are not valid UTF-8, so
// such a byte only ever equals itself.
constexpr char32_t kInvalidBase = 0x110000;

struct Rune {
  char32_t cp;
  std::size_t len;
};

Rune decodeRune(std::string_view s, std::size_t i) {
  auto p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  if (p[0] < 0x80) return {p[0], 1};
  auto end = reinterpret_cast<const unsigned char*>(s.data()) + s.size();
  int n = json::utf8Length(p, end);
  switch (n) {
    case 1:
      return {p[0], 1};
    case 2:
      return {char32_t(p[0] & 0x1F) << 6 | (p[1] & 0x3F), 2};
    case 3:
      return {char32_t(p[0] & 0x0F) << 12 | char32_t(p[1] & 0x3F) << 6 | (p[2] & 0x3F), 3};
    case 4:
      return {char32_t(p[0] & 0x07) << 18 | char32_t(p[1] & 0x3F) << 12 |
                  char32_t(p[2] & 0x3F) << 6 | (p[3] & 0x3F),
              4};
    default:
      return {kInvalidBase + p[0], 1};
  }
}

// Lower-cases letters of every script, so that matching and duplicate
// detection agree with case-insensitive file systems beyond ASCII. Bytes
// that are not UTF-8 are kept as they are.
void appendLower(std::string& out, std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b + 32) : static_cast<char>(b));
      ++i;
      continue;
    }
    Rune r = decodeRune(s, i);
    if (r.cp >= kInvalidBase)
      out.append(s.substr(i, r.len));
    else
      json::appendUtf8(out, lowerRune(r.cp));
    i += r.len;
  }
}

bool isSpace(char32_t c) {
  return (c >= '\t' && c <= '\r') || c == ' ' || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    Rune r = decodeRune(s, 0);
    if (!isSpace(r.cp)) break;
    s.remove_prefix(r.len);
  }
  while (!s.empty()) {
    std::size_t cut = 0;
    for (std::size_t k = 1; k <= 3 && k <= s.size() && !cut; ++k) {
      Rune r = decodeRune(s, s.size() - k);
      if (r.len == k && isSpace(r.cp)) cut = k;
    }
    if (!cut) break;
    s.remove_suffix(cut);
  }
  return s;
}

// ---- globs ----

// Every "[" must be closed; a pattern with an open class matches nothing as
// a glob. The first "]" after "[" (and an optional "^") closes the class.
bool classesClosed(std::string_view pat) {
  for (std::size_t i = 0; i < pat.size(); ++i) {
    if (pat[i] != '[') continue;
    std::size_t j = i + 1;
    if (j < pat.size() && pat[j] == '^') ++j;
    std::size_t close = pat.find(']', j);
    if (close == std::string_view::npos) return false;
    i = close;
  }
  return true;
}

// Whether c is in the class starting at pat[at] == '['; next receives the
// position after its "]". The class is known to be closed.
bool inClass(std::string_view pat, std::size_t at, char32_t c, std::size_t& next) {
  std::size_t i = at + 1;
  bool negate = pat[i] == '^';
  if (negate) ++i;
  bool found = false;
  while (pat[i] != ']') {
    Rune lo = decodeRune(pat, i);
    i += lo.len;
    char32_t hi = lo.cp;
    if (pat[i] == '-' && pat[i + 1] != ']') {
      Rune r = decodeRune(pat, i + 1);
      hi = r.cp;
      i += 1 + r.len;
    }
    if (c >= lo.cp && c <= hi) found = true;
  }
  next = i + 1;
  return found != negate;
}

// Glob match of the whole text. Every token but "*" consumes exactly one
// character, so remembering only the last star is enough: the time is at
// most the product of the lengths, never exponential.
bool glob(std::string_view pat, std::string_view s) {
  constexpr std::size_t none = std::string_view::npos;
  std::size_t p = 0, i = 0, starP = none, starI = 0;
  while (i < s.size()) {
    if (p < pat.size()) {
      if (pat[p] == '*') {
        starP = ++p;
        starI = i;
        continue;
      }
      Rune c = decodeRune(s, i);
      if (pat[p] == '?') {
        ++p;
        i += c.len;
        continue;
      }
      if (pat[p] == '[') {
        std::size_t next;
        if (inClass(pat, p, c.cp, next)) {
          p = next;
          i += c.len;
          continue;
        }
      } else {
        Rune want = decodeRune(pat, p);
        if (want.cp == c.cp) {
          p += want.len;
          i += c.len;
          continue;
        }
      }
    }
    if (starP == none) return false;
    starI += decodeRune(s, starI).len;
    p = starP;
    i = starI;
  }
  while (p < pat.size() && pat[p] == '*')
    ++p;
  return p == pat.size();
}

// A pattern with backslashes as "/", trimmed and lower-cased, and the facts
// about it that every match needs.
struct Pattern {
  std::string text;  // empty when the pattern is to be skipped
  bool closed = true;
  bool hasSlash = false;
  bool dirPrefix = false;  // ends in "/*"
};

void compilePattern(std::string_view raw, Pattern& out) {
  out.text.clear();
  appendLower(out.text, trimSpace(raw));
  std::replace(out.text.begin(), out.text.end(), '\\', '/');
  out.closed = classesClosed(out.text);
  out.hasSlash = out.text.find('/') != std::string::npos;
  out.dirPrefix = out.text.ends_with("/*");
}

// A lower-cased path against one compiled, non-empty pattern.
bool matchOne(std::string_view path, const Pattern& pat) {
  if (pat.closed) {
    if (glob(pat.text, path)) return true;
    if (!pat.hasSlash) {
      std::size_t slash = path.rfind('/');
      if (slash != std::string_view::npos && glob(pat.text, path.substr(slash + 1))) return true;
    }
  }
  // "dir/*" covers everything below dir, at any depth.
  std::string_view text = pat.text;
  return pat.dirPrefix && path.starts_with(text.substr(0, text.size() - 1));
}

template <class Patterns>
bool matchesAny(std::string_view rel, const Patterns& patterns) {
  std::string path;
  appendLower(path, rel);
  Pattern pat;
  for (std::string_view raw : patterns) {
    compilePattern(raw, pat);
    if (!pat.text.empty() && matchOne(path, pat)) return true;
  }
  return false;
}

// ---- addresses ----

bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isHex(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool validIPv4(std::string_view s) {
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (s.empty() || s[0] != '.') return false;
      s.remove_prefix(1);
    }
    std::size_t n = 0;
    int v = 0;
    while (n < s.size() && n < 3 && isDigit(s[n]))
      v = v * 10 + (s[n++] - '0');
    if (n == 0 || v > 255 || (n > 1 && s[0] == '0')) return false;
    s.remove_prefix(n);
  }
  return s.empty();
}

// An IPv6 literal: eight groups of up to four hex digits, one "::" for a run
// of zero groups, optionally ending in a dotted IPv4 address. No zone.
bool validIPv6(std::string_view s) {
  int groups = 0;
  bool compressed = false;
  std::size_t i = 0;
  if (s.starts_with("::")) {
    compressed = true;
    i = 2;
  }
  while (i < s.size()) {
    std::size_t j = i;
    while (j < s.size() && isHex(s[j]))
      ++j;
    if (j < s.size() && s[j] == '.') {
      if (!validIPv4(s.substr(i))) return false;
      groups += 2;
      break;
    }
    if (j == i || j - i > 4) return false;
    ++groups;
    i = j;
    if (i == s.size()) break;
    if (s[i] != ':') return false;
    ++i;
    if (i < s.size() && s[i] == ':') {
      if (compressed) return false;
      compressed = true;
      ++i;
    } else if (i == s.size()) {
      return false;
    }
  }
  return compressed ? groups <= 7 : groups == 8;
}

// Host names as written: letters, digits, the few marks a registered name
// may hold, escapes, and UTF-8 for international names.
bool validRegName(std::string_view s) {
  constexpr std::string_view marks = "-._~!$&'()*+,;=%";
  return std::ranges::all_of(s, [&](char c) {
    return isAlpha(c) || isDigit(c) || marks.find(c) != std::string_view::npos ||
           static_cast<unsigned char>(c) >= 0x80;
  });
}

struct Address {
  std::string scheme;     // lower case
  std::string_view host;  // without brackets and port
};

// A deliberately strict split of an absolute address with an authority.
// Anything unusual (spaces, controls, backslashes, bad escapes, user
// information, odd hosts or ports) is refused rather than reinterpreted.
std::optional<Address> splitAddress(std::string_view u) {
  for (std::size_t i = 0; i < u.size(); ++i) {
    auto c = static_cast<unsigned char>(u[i]);
    if (c <= 0x20 || c == 0x7F || c == '\\') return std::nullopt;
    if (c == '%' && (i + 2 >= u.size() || !isHex(u[i + 1]) || !isHex(u[i + 2])))
      return std::nullopt;
  }
  if (u.empty() || !isAlpha(u[0])) return std::nullopt;
  std::size_t colon = 1;
  while (colon < u.size() && (isAlpha(u[colon]) || isDigit(u[colon]) || u[colon] == '+' ||
                              u[colon] == '-' || u[colon] == '.'))
    ++colon;
  if (colon == u.size() || u[colon] != ':') return std::nullopt;
  Address a;
  appendLower(a.scheme, u.substr(0, colon));
  std::string_view rest = u.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return std::nullopt;

  std::string_view port;
  if (authority.starts_with("[")) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    a.host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
    }
    if (!validIPv6(a.host)) return std::nullopt;
  } else {
    std::size_t last = authority.rfind(':');
    a.host = authority.substr(0, last);
    if (last != std::string_view::npos) port = authority.substr(last + 1);
    if (!validRegName(a.host)) return std::nullopt;
  }
  if (a.host.empty()) return std::nullopt;
  if (port.size() > 5 || !std::ranges::all_of(port, isDigit)) return std::nullopt;
  if (!port.empty() && std::stoi(std::string(port)) > 65535) return std::nullopt;
  return a;
}

// ---- manifests ----

constexpr std::array<std::string_view, 4> kServicePatterns = {
    ".kelvo-*", "kelvo-bootstrap.json", "Kelvo Updater.exe", "Kelvo Admin.exe"};

const std::array<Pattern, 4>& servicePatterns() {
  static const std::array<Pattern, 4> compiled = [] {
    std::array<Pattern, 4> out;
    for (std::size_t i = 0; i < out.size(); ++i)
      compilePattern(kServicePatterns[i], out[i]);
    return out;
  }();
  return compiled;
}

bool isLowerHex64(std::string_view s) {
  return s.size() == 64 &&
         std::ranges::all_of(s, [](char c) { return isDigit(c) || (c >= 'a' && c <= 'f'); });
}

// Open-addressing set of lower-cased paths. Slots keep part of the hash so
// that most probes never touch the text. The text is a view into the
// manifest when the path is already in lower case, else into large blocks
// kept here, so entries cost no allocation of their own.
class PathSet {
 public:
  explicit PathSet(std::size_t n) {
    std::size_t size = 16;
    while (size < 2 * n)
      size *= 2;
    slots_.resize(size);
    paths_.reserve(n);
  }

  // False when an equal path is already present.
  bool insert(std::string_view lowered, const std::string& original) {
    std::size_t h = std::hash<std::string_view>{}(lowered);
    auto tag = static_cast<std::uint32_t>(h >> 32);
    std::size_t mask = slots_.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (slot.index == 0) {
        paths_.push_back(lowered == original ? std::string_view(original) : keep(lowered));
        slot = {tag, static_cast<std::uint32_t>(paths_.size())};
        return true;
      }
      if (slot.tag == tag && paths_[slot.index - 1] == lowered) return false;
    }
  }

 private:
  std::string_view keep(std::string_view s) {
    if (s.size() > room_) {
      std::size_t size = std::max<std::size_t>(s.size(), 64 * 1024);
      blocks_.push_back(std::make_unique<char[]>(size));
      next_ = blocks_.back().get();
      room_ = size;
    }
    std::copy(s.begin(), s.end(), next_);
    std::string_view kept(next_, s.size());
    next_ += s.size();
    room_ -= s.size();
    return kept;
  }

  struct Slot {
    std::uint32_t tag = 0;
    std::uint32_t index = 0;  // 1-based into paths_, 0 when free
  };
  std::vector<Slot> slots_;
  std::vector<std::string_view> paths_;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* next_ = nullptr;
  std::size_t room_ = 0;
};

}  // namespace

Status ValidRelative(std::string_view rel) {
  // A table rather than find_first_of: this runs for every manifest entry.
  static constexpr auto forbidden = [] {
    std::array<bool, 256> t{};
    for (unsigned char c : std::string_view("\\:\0<>\"|?*", 9))
      t[c] = true;
    return t;
  }();
  if (rel.empty() || rel.size() > 230 || rel[0] == '/' ||
      std::ranges::any_of(rel, [](char c) { return forbidden[static_cast<unsigned char>(c)]; }))
    return fail(kBadPath, rel);
  for (std::size_t start = 0; start <= rel.size();) {
    std::size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    std::string_view seg = rel.substr(start, end - start);
    if (seg.empty() || seg.back() == '.' || seg.back() == ' ') return fail(kBadPath, rel);
    std::string_view stem = seg.substr(0, seg.find('.'));
    std::array<char, 4> up{};
    if (stem.size() == 3 || stem.size() == 4) {
      for (std::size_t i = 0; i < stem.size(); ++i)
        up[i] = stem[i] >= 'a' && stem[i] <= 'z' ? static_cast<char>(stem[i] - 32) : stem[i];
      std::string_view s(up.data(), stem.size());
      bool reserved =
          s == "CON" || s == "PRN" || s == "AUX" || s == "NUL" ||
          (s.size() == 4 && (s.starts_with("COM") || s.starts_with("LPT")) && isDigit(s[3]));
      if (reserved) return fail(kReservedName, rel);
    }
    start = end + 1;
  }
  return {};
}

bool Matches(std::string_view rel, const List<std::string>& patterns) {
  return matchesAny(rel, patterns);
}

bool Matches(std::string_view rel, std::initializer_list<std::string_view> patterns) {
  return matchesAny(rel, patterns);
}

Result<std::string> safeTarget(const std::string& folder, std::string_view rel) {
  TRY(ValidRelative(rel));
  if (folder.find('\0') != std::string::npos) return fail(sysError("lstat", folder, EINVAL));
  // A trailing slash would make lstat follow a link at the folder itself.
  std::string_view base = folder;
  while (base.size() > 1 && base.back() == '/')
    base.remove_suffix(1);
  std::string target(base);
  if (!target.ends_with('/')) target.push_back('/');
  std::size_t relStart = target.size();
  target.append(rel);

  struct stat st {};
  std::string probe(base);
  if (::lstat(probe.c_str(), &st) != 0) return fail(sysError("lstat", folder, errno));
  if (S_ISLNK(st.st_mode)) return fail("Папка клиента не должна быть ссылкой");

  for (std::size_t end = relStart; end < target.size();) {
    end = target.find('/', end + 1);
    if (end == std::string::npos) end = target.size();
    probe.assign(target, 0, end);
    if (::lstat(probe.c_str(), &st) != 0) {
      // Missing (or under a plain file): the update creates it later.
      if (errno == ENOENT || errno == ENOTDIR) continue;
      return fail(sysError("lstat", probe, errno));
    }
    if (S_ISLNK(st.st_mode)) return fail("Ссылка в папке клиента: %s", rel);
  }
  return target;
}

Status CheckURL(std::string_view url) {
  auto a = splitAddress(url);
  if (!a) return fail(kBadAddress);
  if (a->scheme == "https") return {};
  if (a->scheme == "http" && (a->host == "127.0.0.1" || a->host == "localhost" || a->host == "::1"))
    return {};
  return fail(kNeedHTTPS);
}

Status ValidateConfig(const Config& cfg) {
  if (cfg.Interface) TRY(ValidateInterface(*cfg.Interface));
  if (cfg.Schema != 1 || cfg.Profiles.size() != 2)
    return fail("Нужны два профиля: interlude и classic");
  bool seen[2] = {false, false};
  for (const Profile& p : cfg.Profiles) {
    int slot = p.ID == "interlude" ? 0 : p.ID == "classic" ? 1 : -1;
    if (slot < 0 || seen[slot]) return fail("Некорректный ID клиента");
    seen[slot] = true;
    TRY(ValidRelative(p.Executable));
    if (!p.EnglishExecutable.empty()) TRY(ValidRelative(p.EnglishExecutable));
    std::string_view exe = p.Executable;
    std::size_t nameStart = exe.find_last_of("/\\");
    std::string_view name = nameStart == std::string_view::npos ? exe : exe.substr(nameStart + 1);
    std::size_t dot = name.rfind('.');
    std::string ext;
    if (dot != std::string_view::npos) appendLower(ext, name.substr(dot));
    if (ext != ".exe") return fail("Запускаемый файл должен быть EXE");
  }
  return {};
}

Status ValidateLocalManifest(const Manifest& m, std::string_view profile, std::string_view kind) {
  if ((m.Schema != 1 && m.Schema != 2) || m.Profile != profile || m.Kind != kind)
    return fail("Список обновлений относится к другому клиенту или режиму");
  if (m.Files.empty() || m.Files.size() > 500000) return fail("Некорректное количество файлов");
  for (const std::string& base : m.Bases)
    TRY(CheckURL(base));

  const auto& service = servicePatterns();
  PathSet seen(m.Files.size());
  std::string lowered;
  for (const File& f : m.Files) {
    if (!(f.Compression.empty() || f.Compression == "gzip" ||
          (f.Compression == "zstd" && m.Schema != 1)))
      return fail("Неподдерживаемый формат пакета; обновите лаунчер");
    TRY(ValidRelative(f.Path));
    TRY(ValidRelative(f.Archive));
    if (f.Size < 0 || f.ArchiveSize < 1 || !isLowerHex64(f.SHA256) ||
        !isLowerHex64(f.ArchiveSHA256))
      return fail("Некорректные размер или SHA-256");
    lowered.clear();
    appendLower(lowered, f.Path);
    if (!seen.insert(lowered, f.Path)) return fail("Повтор пути: %s", f.Path);
    if (std::ranges::any_of(service, [&](const Pattern& p) { return matchOne(lowered, p); }))
      return fail("Служебный файл нельзя включить в игровой пакет: %s", f.Path);
  }
  return {};
}

}  // namespace kelvo
