/*
 * Turns SFTP requests into bytes and server bytes into Packet values. Bytes fed to PacketReader
 * gather in one buffer; next() cuts off a whole packet by its length prefix and passes the body to
 * parseBody, which walks it with a Cursor and copies what it keeps. In the other direction a
 * builder reserves four bytes, appends big-endian fields and has finish() fill in the length last.
 * No I/O happens here, and matching an answer's id to its request is left to the caller.
 */
#include "publisher/sftp_packet.h"

namespace kelvo::publisher::sftp {

namespace {

Error malformed() {
  return Error("SFTP: сервер прислал неверный пакет");
}

// Reads big-endian fields off the front of a view it does not own, so the bytes must outlive both
// it and the views str() hands out. A false return can leave part of a field consumed (u64 and str
// read in two steps), so callers give up at the first one.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  bool u8(std::uint8_t& v) {
    if (s_.size() < 1) return false;
    v = static_cast<std::uint8_t>(s_[0]);
    s_.remove_prefix(1);
    return true;
  }
  bool u32(std::uint32_t& v) {
    if (s_.size() < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i)
      v = (v << 8) | static_cast<std::uint8_t>(s_[static_cast<std::size_t>(i)]);
    s_.remove_prefix(4);
    return true;
  }
  bool u64(std::uint64_t& v) {
    std::uint32_t hi, lo;
    if (!u32(hi) || !u32(lo)) return false;
    v = (std::uint64_t{hi} << 32) | lo;
    return true;
  }
  bool str(std::string_view& v) {
    std::uint32_t n;
    // u32 has already removed the prefix, so n is held against the bytes that really remain: a
    // prefix of 10 with 7 bytes left fails.
    if (!u32(n) || n > s_.size()) return false;
    v = s_.substr(0, n);
    s_.remove_prefix(n);
    return true;
  }
  bool empty() const { return s_.empty(); }

 private:
  std::string_view s_;
};

bool readAttrs(Cursor& c, Attrs& a) {
  std::uint32_t flags;
  if (!c.u32(flags)) return false;
  if (flags & kAttrSize) {
    std::uint64_t size;
    if (!c.u64(size)) return false;
    // A size beyond the signed range is refused rather than wrapped.
    if (size > static_cast<std::uint64_t>(INT64_MAX)) return false;
    a.size = static_cast<std::int64_t>(size);
  }
  if (flags & kAttrUidGid) {
    // Read just to move past them: the fields carry no tags, so a skipped one would shift those
    // after it.
    std::uint32_t uid, gid;
    if (!c.u32(uid) || !c.u32(gid)) return false;
  }
  if (flags & kAttrPermissions) {
    std::uint32_t p;
    if (!c.u32(p)) return false;
    a.permissions = p;
  }
  if (flags & kAttrTimes) {
    std::uint32_t at, mt;
    if (!c.u32(at) || !c.u32(mt)) return false;
  }
  if (flags & kAttrExtended) {
    std::uint32_t n;
    if (!c.u32(n)) return false;
    // The count is the server's word, but a pair takes at least 8 bytes of prefixes, so a huge n
    // ends at the first failed read.
    for (std::uint32_t i = 0; i < n; ++i) {
      std::string_view k, v;
      if (!c.str(k) || !c.str(v)) return false;
    }
  }
  return true;
}

void put32(std::string& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8)
    out.push_back(static_cast<char>((v >> s) & 0xff));
}
void put64(std::string& out, std::uint64_t v) {
  put32(out, static_cast<std::uint32_t>(v >> 32));
  put32(out, static_cast<std::uint32_t>(v));
}
void putStr(std::string& out, std::string_view s) {
  put32(out, static_cast<std::uint32_t>(s.size()));
  out.append(s);
}

// Starts a packet: room for the length, the type and the request id.
std::string begin(std::uint8_t type, std::uint32_t id) {
  std::string out(4, '\0');
  out.push_back(static_cast<char>(type));
  put32(out, id);
  return out;
}
// Writes the length over the four reserved bytes, not counting them but adding `extra` bytes sent
// separately. A WRITE header with a 4-byte handle is 29 bytes, so with 32768 data bytes the prefix
// says 25 + 32768 = 32793.
std::string finish(std::string out, std::uint32_t extra = 0) {
  std::uint32_t n = static_cast<std::uint32_t>(out.size() - 4) + extra;
  for (int i = 0; i < 4; ++i)
    out[static_cast<std::size_t>(i)] = static_cast<char>((n >> (24 - 8 * i)) & 0xff);
  return out;
}

}  // namespace

Result<Packet> parseBody(std::string_view body) {
  Cursor c(body);
  Packet p;
  if (!c.u8(p.type) || !c.u32(p.id)) return fail(malformed());
  switch (p.type) {
    case kVersion:
      // The version was read as p.id; what remains is name and data pairs up to the end of the
      // body.
      while (!c.empty()) {
        std::string_view name, data;
        if (!c.str(name) || !c.str(data) || p.extensions.size() >= kMaxExtensions)
          return fail(malformed());
        p.extensions.emplace_back(name, data);
      }
      break;
    case kStatus: {
      if (!c.u32(p.status)) return fail(malformed());
      // Early servers end the packet after the code.
      std::string_view msg, lang;
      if (!c.empty()) {
        if (!c.str(msg)) return fail(malformed());
        // Keeps at most 512 bytes of the server's text. The language tag below is read to check
        // its form, then dropped.
        p.message.assign(msg.substr(0, 512));
        if (!c.empty() && !c.str(lang)) return fail(malformed());
      }
      break;
    }
    case kHandle: {
      std::string_view h;
      if (!c.str(h) || h.size() > kMaxHandle) return fail(malformed());
      p.handle.assign(h);
      break;
    }
    case kAttrs:
      if (!readAttrs(c, p.attrs)) return fail(malformed());
      break;
    case kName: {
      std::uint32_t n;
      if (!c.u32(n)) return fail(malformed());
      for (std::uint32_t i = 0; i < n; ++i) {
        std::string_view name, longName;
        Attrs attrs;
        if (!c.str(name) || !c.str(longName) || !readAttrs(c, attrs)) return fail(malformed());
        p.names.emplace_back(std::string(name), attrs);
      }
      break;
    }
    default:
      // Answers the client does not ask for (DATA, extended replies)
      // are passed on by id and type only.
      break;
  }
  return p;
}

Result<std::optional<Packet>> PacketReader::next() {
  if (pending() < 4) return std::optional<Packet>();
  const auto* b = reinterpret_cast<const unsigned char*>(buf_.data() + pos_);
  std::uint32_t n =
      (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
  // 5 is the type byte plus the 4-byte id. Checking before the body is complete refuses an
  // oversized length at once; pos_ stays put, so a further call gives the same error.
  if (n < 5 || n > kMaxPacket) return fail(malformed());
  if (pending() - 4 < n) return std::optional<Packet>();
  auto p = parseBody(std::string_view(buf_.data() + pos_ + 4, n));
  // Moves on even when the body did not parse. The Packet owns copies of its strings, so the
  // buffer may change from here.
  pos_ += 4 + n;
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ > 64 * 1024) {
    // Erasing shifts the unread bytes down, so it waits until more than 64 KiB has been consumed.
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  if (!p) return fail(p.error());
  return std::optional<Packet>(std::move(*p));
}

// INIT has no request id; the protocol version takes its place, giving 00 00 00 05 01 00 00 00 03.
std::string initPacket() {
  std::string out(4, '\0');
  out.push_back(static_cast<char>(kInit));
  put32(out, 3);
  return finish(std::move(out));
}

std::string pathRequest(std::uint8_t type, std::uint32_t id, std::string_view path) {
  std::string out = begin(type, id);
  putStr(out, path);
  if (type == kMkdir) put32(out, 0);  // no attributes
  return finish(std::move(out));
}

std::string openRequest(std::uint32_t id, std::string_view path, std::uint32_t flags) {
  std::string out = begin(kOpen, id);
  putStr(out, path);
  put32(out, flags);
  // Attribute flags of zero: no attribute fields follow.
  put32(out, 0);
  return finish(std::move(out));
}

std::string closeRequest(std::uint32_t id, std::string_view handle) {
  return handleRequest(kClose, id, handle);
}

std::string handleRequest(std::uint8_t type, std::uint32_t id, std::string_view handle) {
  std::string out = begin(type, id);
  putStr(out, handle);
  return finish(std::move(out));
}

std::string renameRequest(std::uint32_t id, std::string_view from, std::string_view to) {
  std::string out = begin(kRename, id);
  putStr(out, from);
  putStr(out, to);
  return finish(std::move(out));
}

std::string posixRenameRequest(std::uint32_t id, std::string_view from, std::string_view to) {
  std::string out = begin(kExtended, id);
  putStr(out, kPosixRename);
  putStr(out, from);
  putStr(out, to);
  return finish(std::move(out));
}

// The length prefix already counts the data, so exactly `length` bytes must be sent next or the
// server loses the packet boundaries.
std::string writeHeader(std::uint32_t id, std::string_view handle, std::uint64_t offset,
                        std::uint32_t length) {
  std::string out = begin(kWrite, id);
  putStr(out, handle);
  put64(out, offset);
  put32(out, length);
  return finish(std::move(out), length);
}

}  // namespace kelvo::publisher::sftp
