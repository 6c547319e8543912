#include "base/base64.h"

#include <array>
#include <cstdint>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define KELVO_BASE64_AVX2 1
#endif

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
#ifdef KELVO_BASE64_AVX2
// 32 characters to 24 bytes per step while every character is in the
// alphabet (vector lookups classify and translate them); stops before the
// first block holding anything else, which the plain loop then handles.
// Writes 32 bytes per step, of which 24 are kept: it runs only while 64
// characters remain, so that neither the input still unread nor the end
// of an output of three quarters the input's size is overwritten.
__attribute__((target("avx2"))) void decodeBlocksAvx2(const unsigned char*& p,
                                                      const unsigned char* end, unsigned char*& o) {
  const __m256i lutLo =
      _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B,
                       0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                       0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i lutHi =
      _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10,
                       0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10,
                       0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  const __m256i lutRoll =
      _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4, -65,
                       -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i mask2F = _mm256_set1_epi8(0x2F);
  const __m256i pack = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2,
                                        1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
  while (end - p >= 64) {
    __m256i str = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i hiNibbles = _mm256_and_si256(_mm256_srli_epi32(str, 4), mask2F);
    const __m256i loNibbles = _mm256_and_si256(str, mask2F);
    const __m256i hi = _mm256_shuffle_epi8(lutHi, hiNibbles);
    const __m256i lo = _mm256_shuffle_epi8(lutLo, loNibbles);
    if (!_mm256_testz_si256(lo, hi)) return;
    const __m256i eq2F = _mm256_cmpeq_epi8(str, mask2F);
    const __m256i roll = _mm256_shuffle_epi8(lutRoll, _mm256_add_epi8(eq2F, hiNibbles));
    str = _mm256_add_epi8(str, roll);
    // Four 6-bit values to 24 bits per 32-bit lane, then 12 bytes per
    // 128-bit half, then the two halves side by side.
    const __m256i pairs = _mm256_maddubs_epi16(str, _mm256_set1_epi32(0x01400140));
    __m256i out = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    out = _mm256_shuffle_epi8(out, pack);
    out = _mm256_permutevar8x32_epi32(out, lanes);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), out);
    p += 32;
    o += 24;
  }
}

bool hasAvx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif

std::ptrdiff_t decodeTo(const char* in, std::size_t n, char* out) {
  auto* p = reinterpret_cast<const unsigned char*>(in);
  auto* end = p + n;
  auto* o = reinterpret_cast<unsigned char*>(out);
  for (;;) {
#ifdef KELVO_BASE64_AVX2
    if (end - p >= 64 && hasAvx2()) decodeBlocksAvx2(p, end, o);
#endif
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
