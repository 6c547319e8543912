#include <cstdlib>
#include <string_view>

#include "fuzz/targets.h"
#include "publisher/sftp_packet.h"

namespace kelvo::fuzz {

using namespace kelvo::publisher::sftp;

// The input is what a server sends on the SFTP channel, fed in pieces whose
// sizes the first byte picks.
int sftpPacketTarget(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t piece = 1 + data[0] % 200;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  PacketReader reader;
  while (!rest.empty()) {
    auto chunk = rest.substr(0, piece);
    rest.remove_prefix(chunk.size());
    reader.feed(chunk);
    for (;;) {
      auto p = reader.next();
      if (!p) return 0;
      if (!*p) break;
      const Packet& packet = **p;
      if (packet.handle.size() > kMaxHandle) std::abort();
      if (packet.extensions.size() > kMaxExtensions) std::abort();
      if (packet.attrs.size && *packet.attrs.size < 0) std::abort();
      (void)packet.attrs.isDir();
    }
  }
  return 0;
}

}  // namespace kelvo::fuzz
