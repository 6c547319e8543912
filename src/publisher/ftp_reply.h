// Reading the FTP server's replies: everything the server sends is
// untrusted, so lines, multi-line replies and numbers are bounded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "publisher/transport.h"

namespace kelvo::publisher::ftp {

inline constexpr std::size_t kMaxLine = 4096;
inline constexpr std::size_t kMaxReplyLines = 512;
inline constexpr std::size_t kMaxReplyBytes = 64 * 1024;

struct Reply {
  int code = 0;      // 100..599
  std::string text;  // the lines' text, joined with "\n", without codes
  bool ok(int expected) const { return code == expected; }
  bool preliminary() const { return code >= 100 && code < 200; }
};

// Collects bytes from the control connection and hands out whole replies.
class ReplyParser {
 public:
  // Appends received bytes. Fails when the unread data would exceed the
  // limits of one reply.
  Status feed(std::string_view bytes);
  // The next complete reply, nothing when more bytes are needed, or an
  // error for a malformed or oversized reply. After an error the parser
  // stays failed.
  Result<std::optional<Reply>> next();
  // Bytes received and not yet consumed.
  std::size_t pending() const { return buf_.size() - pos_; }

 private:
  std::string buf_;
  std::size_t pos_ = 0;
  bool failed_ = false;
};

// The error for bytes from the server that are not a well-formed reply.
Error malformedReply();

// Port of an EPSV reply "229 … (|||port|)".
std::optional<std::uint16_t> parseEpsv(std::string_view text);
// Port of a PASV reply "227 … (h1,h2,h3,h4,p1,p2)"; the host is ignored.
std::optional<std::uint16_t> parsePasv(std::string_view text);
// The number of a SIZE reply "213 n".
std::optional<std::int64_t> parseSize(std::string_view text);
// The quoted folder of a PWD reply "257 "/a ""b"" c" …".
std::optional<std::string> parsePwd(std::string_view text);

// Whether a FEAT reply's text announces machine listings (MLST, which
// brings MLSD with it, or MLSD itself).
bool offersMlsd(std::string_view featText);

// One line of a folder listing, its line ending already removed. An MLSD
// line is "fact=value;…; name". A LIST line is read in the Unix "ls -l"
// form ("-rw-r--r-- 1 owner group 1234 Jan 01 12:00 name", with or without
// the group, with a time or a year) or the DOS form ("01-15-24 10:30AM
// 1234 name"). Nothing for a line that is none of these (a "total" line,
// an empty one, a form or a date language the client does not know):
// callers then simply know nothing of that entry.
std::optional<RemoteEntry> parseMlsdLine(std::string_view line);
std::optional<RemoteEntry> parseListLine(std::string_view line);

}  // namespace kelvo::publisher::ftp
