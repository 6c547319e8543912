/*
 * Writes JSON into a string and reads it with a pull parser that moves one pointer over the text
 * and builds no tree. The writer keeps a count per open object or array, from which commas and
 * indentation follow. To read a container, call expect() with its opening character, then
 * nextMember() or nextElement() until it returns false, consuming one value after each true.
 * Reader methods report bad text by throwing ParseError, which splitArray() and validate() turn
 * into an error value.
 */
#include "base/json.h"

#include "base/utf8.h"

#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace kelvo::json {

namespace {
// Nesting is followed by recursion in skipValue(), so this limit also bounds the stack it uses.
constexpr int kMaxDepth = 1000;
constexpr char kHex[] = "0123456789abcdef";
constexpr char kReplacement[] = "\xEF\xBF\xBD";

// What a reader says when the text is not JSON.
constexpr std::string_view kBadNumber = "некорректное число";
constexpr std::string_view kUnexpectedChar = "неожиданный символ";
constexpr std::string_view kUnexpectedEnd = "неожиданный конец текста";
constexpr std::string_view kStringExpected = "ожидалась строка";
constexpr std::string_view kUnknownWord = "неизвестное слово";
constexpr std::string_view kUnclosedString = "незакрытая строка";

bool asciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x == y) continue;
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

// Length of the run of bytes at `p` that a string can hold as they are:
// printable ASCII other than '"' and '\\'. Sixteen bytes at a time where
// the processor has SSE2, eight otherwise.
std::size_t plainRun(const char* p, const char* end) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  const char* q = p;
#ifdef __SSE2__
  const __m128i quote16 = _mm_set1_epi8('"'), slash16 = _mm_set1_epi8('\\'),
                space16 = _mm_set1_epi8(0x20);
  while (end - q >= 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    // As signed bytes, everything below 0x20 and everything from 0x80 on
    // compares below 0x20.
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote16), _mm_cmpeq_epi8(x, slash16)),
                               _mm_cmplt_epi8(x, space16));
    // Bit i of the mask belongs to byte i, so the count of trailing zeros is the offset of the
    // first stop byte: mask 0b1000 means three plain bytes.
    if (int mask = _mm_movemask_epi8(hit); mask != 0)
      return static_cast<std::size_t>(q - p) + static_cast<std::size_t>(std::countr_zero(
                                                     static_cast<unsigned>(mask)));
    q += 16;
  }
#endif
  while (end - q >= 8) {
    std::uint64_t x;
    std::memcpy(&x, q, 8);
    std::uint64_t quote = x ^ (kOnes * '"'), slash = x ^ (kOnes * '\\');
    // A byte is flagged when it is zero after the XOR (the character
    // itself), below 0x20, or has its top bit set. Borrows run only
    // upwards, so the lowest flagged byte is exact.
    std::uint64_t hit =
        ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | ((x - kOnes * 0x20) & ~x) | x;
    // Only the top bit of each byte is a flag. A line feed shows the range test: 0x0A - 0x20
    // borrows and leaves 0xEA, top bit set, while 'A' gives 0x21.
    hit &= kHigh;
    // This relies on a little-endian processor, where the first byte in memory is the lowest. A
    // flag in byte 2 is bit 23, and 23 >> 3 is 2.
    if (hit != 0) return static_cast<std::size_t>(q - p) + (std::countr_zero(hit) >> 3);
    q += 8;
  }
  while (q < end) {
    unsigned char c = *q;
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
    ++q;
  }
  return static_cast<std::size_t>(q - p);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// ---- writer ----

void Writer::integer(std::int64_t v) {
  prefix();
  // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room and ec needs no check.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, end);
}

void Writer::newline() {
  out_.push_back('\n');
  out_.append(counts_.size() * 2, ' ');
}

void Writer::prefix() {
  // A member's value follows its key directly; key() has already written the comma and counted the
  // member.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (counts_.empty()) return;
  if (counts_.back()++ > 0) out_.push_back(',');
  if (indent_) newline();
}

// Needs an open container, since it uses counts_.back(). One value must follow, because afterKey_
// makes the next prefix() write nothing.
void Writer::key(std::string_view k) {
  if (counts_.back()++ > 0) out_.push_back(',');
  if (indent_) newline();
  escape(k);
  out_.push_back(':');
  if (indent_) out_.push_back(' ');
  afterKey_ = true;
}

void Writer::open(char c) {
  prefix();
  out_.push_back(c);
  counts_.push_back(0);
}

void Writer::close(char c) {
  int n = counts_.back();
  // Popping before newline() indents the closing bracket one level less than the items. An empty
  // container stays {} or [] with no line break.
  counts_.pop_back();
  if (n > 0 && indent_) newline();
  out_.push_back(c);
}

void Writer::escape(std::string_view s) {
  out_.push_back('"');
  auto* p = reinterpret_cast<const unsigned char*>(s.data());
  auto* end = p + s.size();
  while (p < end) {
    // Copy the longest run that needs no escaping in one go.
    const unsigned char* run = p;
    while (p < end && *p >= 0x20 && *p < 0x80 && *p != '"' && *p != '\\' && *p != '<' &&
           *p != '>' && *p != '&')
      ++p;
    out_.append(reinterpret_cast<const char*>(run), p - run);
    if (p == end) break;
    unsigned char c = *p;
    if (c < 0x80) {
      switch (c) {
        case '"':
          out_.append("\\\"");
          break;
        case '\\':
          out_.append("\\\\");
          break;
        case '\n':
          out_.append("\\n");
          break;
        case '\r':
          out_.append("\\r");
          break;
        case '\t':
          out_.append("\\t");
          break;
        case '\b':
          out_.append("\\b");
          break;
        case '\f':
          out_.append("\\f");
          break;
        default:  // other control characters and < > &
          out_.append("\\u00");
          out_.push_back(kHex[c >> 4]);
          out_.push_back(kHex[c & 15]);
      }
      ++p;
      continue;
    }
    int n = utf8Length(p, end);
    if (n == 0) {
      out_.append(kReplacement);
      ++p;
    } else if (n == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
      // The bytes E2 80 A8 and E2 80 A9 are U+2028 and U+2029, which older JavaScript does not
      // allow raw inside string literals.
      out_.append(p[2] == 0xA8 ? "\\u2028" : "\\u2029");
      p += 3;
    } else {
      out_.append(reinterpret_cast<const char*>(p), n);
      p += n;
    }
  }
  out_.push_back('"');
}

// ---- reader ----

void Reader::fail(std::string_view what) {
  throw ParseError{
      strf("Некорректный JSON: %s (позиция %d)", what, static_cast<std::int64_t>(p_ - begin_))};
}

void Reader::wrongKind(std::string_view want) {
  char c = peek();
  std::string_view got = c == '"'               ? kKindString
                         : c == '{'             ? kKindObject
                         : c == '['             ? kKindArray
                         : c == 't' || c == 'f' ? kKindBool
                         : c == 'n'             ? "null"
                                                : "число";
  throw ParseError{
      strf("Некорректный JSON: ожидалось значение типа «%s», получено «%s» (позиция %d)", want, got,
           static_cast<std::int64_t>(p_ - begin_))};
}

void Reader::skipSpace() {
  while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r'))
    ++p_;
}

// Returns 0 at the end of the text, which callers test for; otherwise p_ stays on the returned
// character, not past it.
char Reader::peek() {
  skipSpace();
  return p_ < end_ ? *p_ : 0;
}

void Reader::enter() {
  if (++depth_ > kMaxDepth) fail("слишком глубокая вложенность");
}

bool Reader::tryNull() {
  if (peek() != 'n') return false;
  if (end_ - p_ < 4 || std::memcmp(p_, "null", 4) != 0) fail(kUnknownWord);
  p_ += 4;
  return true;
}

bool Reader::readBool() {
  char c = peek();
  if (c == 't' && end_ - p_ >= 4 && std::memcmp(p_, "true", 4) == 0) {
    p_ += 4;
    return true;
  }
  if (c == 'f' && end_ - p_ >= 5 && std::memcmp(p_, "false", 5) == 0) {
    p_ += 5;
    return false;
  }
  if (c == 't' || c == 'f' || c == 0) fail(kUnknownWord);
  // wrongKind() calls anything it does not recognise a number, so only characters that can start a
  // value are sent there.
  if (c == '"' || c == '{' || c == '[' || c == 'n' || c == '-' || (c >= '0' && c <= '9'))
    wrongKind(kKindBool);
  fail(kUnexpectedChar);
}

void Reader::expect(char c) {
  if (peek() != c) fail(std::string("ожидался символ ") + c);
  ++p_;
  // One flag serves all levels: the next call sees a first item and expects no comma, and by the
  // time a nested container closes the flag is false again, as the outer one needs.
  first_ = true;
}

std::int64_t Reader::readInt() {
  char c = peek();
  if (c != '-' && !(c >= '0' && c <= '9')) {
    if (c == '"' || c == '{' || c == '[' || c == 't' || c == 'f') wrongKind("целое число");
    fail(kUnexpectedChar);
  }
  const char* start = p_;
  const char* q = p_;
  if (*q == '-') ++q;
  if (q == end_ || !(*q >= '0' && *q <= '9')) fail(kBadNumber);
  // A leading zero stands alone: 012 is read as 0 and the 12 is left for the next step to reject.
  if (*q == '0')
    ++q;
  else
    while (q < end_ && *q >= '0' && *q <= '9')
      ++q;
  bool integral = true;
  if (q < end_ && *q == '.') {
    integral = false;
    ++q;
    if (q == end_ || !(*q >= '0' && *q <= '9')) fail(kBadNumber);
    while (q < end_ && *q >= '0' && *q <= '9')
      ++q;
  }
  if (q < end_ && (*q == 'e' || *q == 'E')) {
    integral = false;
    ++q;
    if (q < end_ && (*q == '+' || *q == '-')) ++q;
    if (q == end_ || !(*q >= '0' && *q <= '9')) fail(kBadNumber);
    while (q < end_ && *q >= '0' && *q <= '9')
      ++q;
  }
  p_ = q;
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(start, q, v);
  // A number that is valid JSON but no int64 is refused whole: 1.0 and 1e3 by integral,
  // 9223372036854775808 by ec. p_ goes back first so that the reported position is the start of
  // the number.
  if (!integral || ec != std::errc() || ptr != q) {
    p_ = start;
    fail("число " + std::string(start, q) + " не является целым 64-битным");
  }
  return v;
}

void Reader::readString(std::string& out) {
  if (peek() != '"') fail(kStringExpected);
  ++p_;
  // Fast path: plain printable ASCII up to the closing quote.
  const char* q = p_ + plainRun(p_, end_);
  if (q < end_ && *q == '"') {
    out.assign(p_, q);
    p_ = q + 1;
    return;
  }
  // The plain prefix is kept and the slow path appends to it: for ab\ncd it copies ab and resumes
  // at the backslash.
  out.assign(p_, q);
  p_ = q;
  readStringSlow(out);
}

// A string without escapes becomes a view into the text, with no copy. Otherwise p_ is still on
// the opening quote, so readString() decodes from the start into owned, and inOwned tells which of
// the two holds the result.
void Reader::readStringRef(StringRef& out) {
  if (peek() != '"') fail(kStringExpected);
  const char* start = p_ + 1;
  // Plain when the first byte a string cannot hold as it is, is its end.
  const char* q = start + plainRun(start, end_);
  bool plain = q < end_ && *q == '"';
  if (plain) {
    out.view = std::string_view(start, static_cast<std::size_t>(q - start));
    out.owned.clear();
    out.inOwned = false;
    p_ = q + 1;
    return;
  }
  readString(out.owned);
  out.inOwned = true;
}

void Reader::readStringSlow(std::string& out) {
  for (;;) {
    if (p_ >= end_) fail(kUnclosedString);
    unsigned char c = *p_;
    if (c == '"') {
      ++p_;
      return;
    }
    if (c < 0x20) fail("управляющий символ в строке");
    if (c == '\\') {
      if (end_ - p_ < 2) fail(kUnclosedString);
      char e = p_[1];
      p_ += 2;
      switch (e) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          auto hex4 = [&](const char* at) -> int {
            if (end_ - at < 4) return -1;
            int v = 0;
            for (int i = 0; i < 4; ++i) {
              int h = hexValue(at[i]);
              if (h < 0) return -1;
              v = v * 16 + h;
            }
            return v;
          };
          int cp = hex4(p_);
          if (cp < 0) fail("некорректная последовательность \\u");
          p_ += 4;
          if (cp >= 0xD800 && cp < 0xDC00) {
            // A high surrogate pairs with a following \u low surrogate.
            if (end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
              int lo = hex4(p_ + 2);
              if (lo >= 0xDC00 && lo < 0xE000) {
                p_ += 6;
                // Each surrogate carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) +
                // 0x200 = 0x1F600.
                appendUtf8(out, 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00));
                break;
              }
            }
            out.append(kReplacement);
          } else if (cp >= 0xDC00 && cp < 0xE000) {
            out.append(kReplacement);
          } else {
            appendUtf8(out, static_cast<char32_t>(cp));
          }
          break;
        }
        default:
          p_ -= 1;
          fail("некорректная escape-последовательность");
      }
      continue;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++p_;
      continue;
    }
    auto* u = reinterpret_cast<const unsigned char*>(p_);
    int n = utf8Length(u, reinterpret_cast<const unsigned char*>(end_));
    if (n == 0) {
      out.append(kReplacement);
      ++p_;
    } else {
      out.append(p_, n);
      p_ += n;
    }
  }
}

// Moves past the separator before a member's key; false at the closing brace.
bool Reader::memberStart() {
  char c = peek();
  if (first_) {
    first_ = false;
    if (c == '}') {
      ++p_;
      return false;
    }
  } else {
    if (c == '}') {
      ++p_;
      return false;
    }
    if (c != ',') fail("ожидалась запятая или }");
    ++p_;
    c = peek();
  }
  // A closing brace after a comma also fails here, so {"a":1,} is refused.
  if (c != '"') fail("ожидалось имя поля");
  return true;
}

bool Reader::nextMember(std::string& key) {
  std::string_view k;
  if (!nextMember(k)) return false;
  key.assign(k);
  return true;
}

// The view points into the text or, for a key that needs decoding, into key_. The next such key
// overwrites key_, even one inside a nested value, so use or copy the key before reading on.
bool Reader::nextMember(std::string_view& key) {
  if (!memberStart()) return false;
  const char* start = p_ + 1;
  const char* q = start;
  std::size_t plain = plainRun(q, end_);
  q += plain;
  if (q < end_ && *q == '"') {
    key = std::string_view(start, plain);
    p_ = q + 1;
  } else {
    readString(key_);
    key = key_;
  }
  if (peek() != ':') fail("ожидалось двоеточие");
  ++p_;
  if (peek() == 0) fail(kUnexpectedEnd);
  return true;
}

bool Reader::nextElement() {
  char c = peek();
  if (first_) {
    first_ = false;
    if (c == ']') {
      ++p_;
      return false;
    }
  } else {
    if (c == ']') {
      ++p_;
      return false;
    }
    if (c != ',') fail("ожидалась запятая или ]");
    ++p_;
  }
  // For [1,] this returns true with p_ on the bracket, and skipValue() is then what rejects it.
  if (peek() == 0) fail(kUnexpectedEnd);
  return true;
}

// Leaves p_ directly after the value, without trailing space, which splitArray() relies on to cut
// elements.
void Reader::skipValue() {
  char c = peek();
  switch (c) {
    case '{': {
      expect('{');
      enter();
      std::string_view key;
      while (nextMember(key))
        skipValue();
      leave();
      return;
    }
    case '[': {
      expect('[');
      enter();
      while (nextElement())
        skipValue();
      leave();
      return;
    }
    case '"': {
      std::string s;
      readString(s);
      return;
    }
    case 't':
    case 'f':
      readBool();
      return;
    case 'n':
      tryNull();
      return;
    case 0:
      fail(kUnexpectedEnd);
    default:
      break;
  }
  // A number of any form.
  const char* q = p_;
  // Only the form is checked, not the size, so 1e999 passes here although readInt() would refuse
  // it.
  if (q < end_ && *q == '-') ++q;
  if (q == end_ || !(*q >= '0' && *q <= '9')) fail(kUnexpectedChar);
  if (*q == '0')
    ++q;
  else
    while (q < end_ && *q >= '0' && *q <= '9')
      ++q;
  if (q < end_ && *q == '.') {
    ++q;
    if (q == end_ || !(*q >= '0' && *q <= '9')) fail(kBadNumber);
    while (q < end_ && *q >= '0' && *q <= '9')
      ++q;
  }
  if (q < end_ && (*q == 'e' || *q == 'E')) {
    ++q;
    if (q < end_ && (*q == '+' || *q == '-')) ++q;
    if (q == end_ || !(*q >= '0' && *q <= '9')) fail(kBadNumber);
    while (q < end_ && *q >= '0' && *q <= '9')
      ++q;
  }
  p_ = q;
}

void Reader::finish() {
  skipSpace();
  if (p_ != end_) fail("лишние данные после значения");
}

// Exact matches are tried over all keys first: with keys Name and name, the input name gives 1,
// while NAME falls to the second pass and gives 0. Returns -1 when nothing matches.
int matchField(const std::string_view* keys, int count, std::string_view name) {
  for (int i = 0; i < count; ++i)
    if (keys[i] == name) return i;
  for (int i = 0; i < count; ++i)
    if (asciiEqualFold(keys[i], name)) return i;
  return -1;
}

// The views point into text, which must outlive them. For [1, {"a":2} ] the result is 1 and
// {"a":2}; an empty array gives an empty vector.
Result<std::vector<std::string_view>> splitArray(std::string_view text) {
  std::vector<std::string_view> out;
  try {
    Reader r(text);
    if (r.peek() != '[') r.wrongKind(kKindArray);
    r.expect('[');
    r.enter();
    while (r.nextElement()) {
      std::size_t start = r.offset();
      r.skipValue();
      out.push_back(text.substr(start, r.offset() - start));
    }
    r.leave();
    r.finish();
  } catch (const ParseError& e) {
    return kelvo::fail(Error(e.message));
  }
  return out;
}

Status validate(std::string_view text) {
  try {
    Reader r(text);
    r.skipValue();
    // Without this, text such as 1 2 would pass on its first value.
    r.finish();
  } catch (const ParseError& e) {
    return kelvo::fail(Error(e.message));
  }
  return {};
}

}  // namespace kelvo::json
