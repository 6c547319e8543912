#include "base/base64.h"

#include <array>
#include <cstdint>

namespace kelvo {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Decoding table: 0..63 for the alphabet, markers above for the rest. Every
// marker is >= 64, so one OR over a group tells whether it is plain data.
constexpr std::uint8_t kBad = 0xFF;
constexpr std::uint8_t kSkip = 0xFE;
constexpr std::uint8_t kPad = 0xFD;

constexpr std::array<std::uint8_t, 256> kDecode = [] {
  std::array<std::uint8_t, 256> t{};
  t.fill(kBad);
  for (int i = 0; i < 64; ++i)
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  t['\r'] = kSkip;
  t['\n'] = kSkip;
  t['='] = kPad;
  return t;
}();

const Error& errBase64() {
  static const Error e("Некорректные данные base64");
  return e;
}

// Decodes n characters at `in` to `out` (room for n / 4 * 3 bytes) and
// returns the output length, or -1.
// Decodes n characters at `in` to `out`. Output never runs ahead of input
// (three bytes are written only after four characters were read), so `out`
// may point into the same buffer at or before `in`.
std::ptrdiff_t decodeTo(const char* in, std::size_t n, char* out) {
  auto* p = reinterpret_cast<const unsigned char*>(in);
  auto* end = p + n;
  auto* o = reinterpret_cast<unsigned char*>(out);
  for (;;) {
    // Whole groups of plain alphabet characters.
    while (end - p >= 4) {
      std::uint32_t a = kDecode[p[0]], b = kDecode[p[1]], c = kDecode[p[2]], d = kDecode[p[3]];
      if ((a | b | c | d) >= 64) break;
      std::uint32_t v = a << 18 | b << 12 | c << 6 | d;
      o[0] = static_cast<unsigned char>(v >> 16);
      o[1] = static_cast<unsigned char>(v >> 8);
      o[2] = static_cast<unsigned char>(v);
      o += 3;
      p += 4;
    }

    // One group the slow way: line breaks, padding, or the end of the text.
    std::uint32_t q[4];
    int k = 0;
    while (k < 4 && p < end) {
      std::uint8_t v = kDecode[*p++];
      if (v == kSkip) continue;
      if (v == kBad) return -1;
      q[k++] = v;
    }
    if (k == 0) break;
    if (k < 4 || q[0] == kPad || q[1] == kPad) return -1;
    if (q[2] != kPad && q[3] != kPad) {
      std::uint32_t v = q[0] << 18 | q[1] << 12 | q[2] << 6 | q[3];
      o[0] = static_cast<unsigned char>(v >> 16);
      o[1] = static_cast<unsigned char>(v >> 8);
      o[2] = static_cast<unsigned char>(v);
      o += 3;
      continue;
    }
    if (q[2] == kPad) {
      if (q[3] != kPad || (q[1] & 0x0F) != 0) return -1;
      o[0] = static_cast<unsigned char>(q[0] << 2 | q[1] >> 4);
      o += 1;
    } else {
      if ((q[2] & 0x03) != 0) return -1;
      std::uint32_t v = q[0] << 18 | q[1] << 12 | q[2] << 6;
      o[0] = static_cast<unsigned char>(v >> 16);
      o[1] = static_cast<unsigned char>(v >> 8);
      o += 2;
    }
    // Padding ends the data; only line breaks may follow it.
    while (p < end) {
      if (kDecode[*p++] != kSkip) return -1;
    }
    break;
  }
  return reinterpret_cast<char*>(o) - out;
}

}  // namespace

void base64Append(std::string& out, std::string_view bytes) {
  std::size_t n = bytes.size();
  std::size_t start = out.size();
  // resize rather than resize_and_overwrite: the latter mis-sizes strings
  // growing out of the small buffer in libstdc++ 12.
  out.resize(start + (n + 2) / 3 * 4);
  auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  char* o = out.data() + start;
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    std::uint32_t v = in[i] << 16 | in[i + 1] << 8 | in[i + 2];
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
    o[3] = kAlphabet[v & 63];
    o += 4;
  }
  if (i < n) {
    std::uint32_t v = in[i] << 16 | (i + 1 < n ? in[i + 1] << 8 : 0);
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
    o[3] = '=';
  }
}

std::string base64Encode(std::string_view bytes) {
  std::string out;
  base64Append(out, bytes);
  return out;
}

Result<std::size_t> base64DecodeInPlace(char* out, std::string_view text) {
  std::ptrdiff_t n = decodeTo(text.data(), text.size(), out);
  if (n < 0) return fail(errBase64());
  return static_cast<std::size_t>(n);
}

Result<std::string> base64Decode(std::string_view text) {
  std::string out(text.size() / 4 * 3, '\0');
  std::ptrdiff_t n = decodeTo(text.data(), text.size(), out.data());
  if (n < 0) return fail(errBase64());
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace kelvo
