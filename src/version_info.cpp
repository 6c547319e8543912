// The launcher's file version, written into its own section so that
// executableVersion (src/updater/version.h) can read it back from the built
// file. The block has the VS_FIXEDFILEINFO layout, little-endian.
#include <array>
#include <cstdint>
#include <string_view>

#ifndef KELVO_VERSION
#error "KELVO_VERSION must be defined"
#endif

namespace {

struct FileVersion {
  bool valid = false;
  std::array<std::uint32_t, 4> parts{};
};

// "1.2.3" or "1.2.3.4"; each number at most 65535.
constexpr FileVersion parseVersion(std::string_view text) {
  FileVersion v;
  std::size_t count = 0;
  std::size_t digits = 0;
  std::uint32_t n = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '.') {
      if (digits == 0 || count == v.parts.size()) return {};
      v.parts[count++] = n;
      n = 0;
      digits = 0;
    } else if (text[i] >= '0' && text[i] <= '9') {
      n = n * 10 + static_cast<std::uint32_t>(text[i] - '0');
      if (n > 0xFFFF) return {};
      ++digits;
    } else {
      return {};
    }
  }
  v.valid = count >= 3;
  return v;
}

constexpr std::array<unsigned char, 52> fixedFileInfo(const FileVersion& v) {
  const std::uint32_t ms = (v.parts[0] << 16) | v.parts[1];
  const std::uint32_t ls = (v.parts[2] << 16) | v.parts[3];
  const std::array<std::uint32_t, 13> words = {
      0xFEEF04BD,      // signature
      0x00010000,      // structure version 1.0
      ms,         ls,  // file version
      ms,         ls,  // product version
      0x3F,            // flags mask
      0,               // flags
      0x00040004,      // Windows NT, 32-bit
      1,               // application
      0,               // subtype
      0,          0,   // date
  };
  std::array<unsigned char, 52> out{};
  for (std::size_t i = 0; i < words.size(); ++i)
    for (std::size_t b = 0; b < 4; ++b)
      out[i * 4 + b] = static_cast<unsigned char>(words[i] >> (8 * b));
  return out;
}

constexpr FileVersion kVersion = parseVersion(KELVO_VERSION);
static_assert(kVersion.valid, "KELVO_VERSION must look like 1.2.3 with numbers up to 65535");

#if defined(__ELF__)
__attribute__((used, section(".kelvo_version"))) const std::array<unsigned char, 52>
    kFixedFileInfo = fixedFileInfo(kVersion);
#endif

}  // namespace
