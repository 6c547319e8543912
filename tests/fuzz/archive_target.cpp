#include <array>
#include <cstdlib>
#include <string_view>

#include "base/io.h"
#include "fuzz/targets.h"
#include "updater/compression.h"

namespace kelvo::fuzz {

namespace {

// Downloaded objects are untrusted until their digest matches, and the
// digest is of what the reader gives: the readers see hostile streams. The
// output is read in small pieces and bounded, so a small bomb ends the run
// instead of exhausting memory or time.
int readArchive(const std::uint8_t* data, std::size_t size, std::string_view codec) {
  StringReader compressed(std::string_view(reinterpret_cast<const char*>(data), size));
  auto reader = archiveReader(compressed, codec);
  if (!reader) return 0;
  std::array<char, 4096> buf;
  std::size_t total = 0;
  while (total < (16u << 20)) {
    auto n = (*reader)->read(buf);
    if (!n || *n == 0) break;
    if (*n > buf.size()) std::abort();  // a reader never claims more than it was given
    total += *n;
  }
  return 0;
}

}  // namespace

int gzipTarget(const std::uint8_t* data, std::size_t size) {
  return readArchive(data, size, "gzip");
}

int zstdTarget(const std::uint8_t* data, std::size_t size) {
  return readArchive(data, size, "zstd");
}

}  // namespace kelvo::fuzz
