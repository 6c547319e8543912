// SFTP version 3 packets: building the client's requests and reading the
// server's answers. Everything the server sends is untrusted: lengths are
// checked against the packet and the packet against a fixed bound.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kelvo::publisher::sftp {

enum : std::uint8_t {
  kInit = 1,
  kVersion = 2,
  kOpen = 3,
  kClose = 4,
  kWrite = 6,
  kOpendir = 11,
  kReaddir = 12,
  kRemove = 13,
  kMkdir = 14,
  kStat = 17,
  kRename = 18,
  kStatus = 101,
  kHandle = 102,
  kData = 103,
  kName = 104,
  kAttrs = 105,
  kExtended = 200,
  kExtendedReply = 201,
};

enum : std::uint32_t {
  kOpenWrite = 0x02,
  kOpenCreate = 0x08,
  kOpenTruncate = 0x10,
  kAttrSize = 0x01,
  kAttrUidGid = 0x02,
  kAttrPermissions = 0x04,
  kAttrTimes = 0x08,
  kAttrExtended = 0x80000000u,
};

enum : std::uint32_t {
  kOk = 0,
  kEof = 1,
  kNoSuchFile = 2,
  kPermissionDenied = 3,
  kFailure = 4,
};

// The most the client accepts in one packet (the answers it asks for are
// small; a longer one is an error, not an allocation).
inline constexpr std::uint32_t kMaxPacket = 1 << 20;
inline constexpr std::size_t kMaxExtensions = 64;
inline constexpr std::size_t kMaxHandle = 256;

struct Attrs {
  std::optional<std::int64_t> size;
  std::optional<std::uint32_t> permissions;
  bool isDir() const { return permissions && (*permissions & 0170000u) == 0040000u; }
  bool isRegular() const { return permissions && (*permissions & 0170000u) == 0100000u; }
};

struct Packet {
  std::uint8_t type = 0;
  std::uint32_t id = 0;  // the protocol version for kVersion
  std::uint32_t status = 0;
  std::string message;  // of a status
  std::string handle;
  Attrs attrs;
  std::vector<std::pair<std::string, std::string>> extensions;  // of a version
  // Of a NAME answer: the file names with their attributes.
  std::vector<std::pair<std::string, Attrs>> names;
};

// Reads one packet body (type byte onwards).
Result<Packet> parseBody(std::string_view body);

// Collects bytes from the channel and hands out whole packets.
class PacketReader {
 public:
  void feed(std::string_view bytes) { buf_.append(bytes); }
  // The next whole packet, nothing when more bytes are needed, or an error
  // for an oversized or malformed one.
  Result<std::optional<Packet>> next();
  std::size_t pending() const { return buf_.size() - pos_; }

 private:
  std::string buf_;
  std::size_t pos_ = 0;
};

// Request builders: whole packets with their length prefix.
std::string initPacket();
std::string pathRequest(std::uint8_t type, std::uint32_t id, std::string_view path);
std::string openRequest(std::uint32_t id, std::string_view path, std::uint32_t flags);
std::string closeRequest(std::uint32_t id, std::string_view handle);
// READDIR takes a handle as CLOSE does.
std::string handleRequest(std::uint8_t type, std::uint32_t id, std::string_view handle);
std::string renameRequest(std::uint32_t id, std::string_view from, std::string_view to);
std::string posixRenameRequest(std::uint32_t id, std::string_view from, std::string_view to);
// A WRITE header; the data follows it directly.
std::string writeHeader(std::uint32_t id, std::string_view handle, std::uint64_t offset,
                        std::uint32_t length);

inline constexpr std::string_view kPosixRename = "posix-rename@openssh.com";

}  // namespace kelvo::publisher::sftp
