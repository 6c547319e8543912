#include <cstdlib>
#include <string_view>

#include "fuzz/targets.h"
#include "publisher/ftp_reply.h"

namespace kelvo::fuzz {

using namespace kelvo::publisher::ftp;

// The input is what a server sends on the control connection, fed in pieces
// whose sizes the first byte picks; every reply is also read the ways the
// client reads EPSV, PASV, SIZE and PWD answers.
int ftpReplyTarget(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t piece = 1 + data[0] % 64;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  ReplyParser parser;
  std::size_t replies = 0;
  while (!rest.empty()) {
    auto chunk = rest.substr(0, piece);
    rest.remove_prefix(chunk.size());
    if (!parser.feed(chunk)) return 0;
    for (;;) {
      auto r = parser.next();
      if (!r || !*r) break;
      const Reply& reply = **r;
      if (reply.code < 100 || reply.code > 599) std::abort();
      if (reply.text.size() > kMaxReplyBytes) std::abort();
      if (++replies > size) std::abort();  // progress on every reply
      (void)parseEpsv(reply.text);
      (void)parsePasv(reply.text);
      if (auto n = parseSize(reply.text); n && *n < 0) std::abort();
      if (auto p = parsePwd(reply.text); p && (p->empty() || (*p)[0] != '/')) std::abort();
    }
    if (parser.pending() > kMaxReplyBytes + kMaxLine) std::abort();
  }
  return 0;
}

}  // namespace kelvo::fuzz
