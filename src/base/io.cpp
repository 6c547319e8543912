/*
 * Serves bytes from a string view and pumps a reader into a writer through the caller's buffer.
 */
#include "base/io.h"

#include <algorithm>
#include <cstring>

namespace kelvo {

Result<std::size_t> StringReader::read(std::span<char> buf) {
  std::size_t n = std::min(buf.size(), s_.size());
  std::memcpy(buf.data(), s_.data(), n);
  s_.remove_prefix(n);
  return n;
}

Result<std::int64_t> copyN(Reader& r, Writer& w, std::int64_t limit, std::span<char> buf) {
  std::int64_t total = 0;
  while (limit < 0 || total < limit) {
    std::size_t want = buf.size();
    // The last read is cut to what remains: with full reads, limit 10 and a 4-byte buffer ask for
    // 4, 4 and 2.
    if (limit >= 0) want = static_cast<std::size_t>(std::min<std::int64_t>(limit - total, want));
    std::size_t n = TRY(r.read(buf.first(want)));
    if (n == 0) break;
    TRY(w.write(std::string_view(buf.data(), n)));
    total += static_cast<std::int64_t>(n);
  }
  return total;
}

}  // namespace kelvo
