// Sockets: stream connections on the loopback interface and on local
// (unix) sockets, their listeners, and the user's private runtime folder the
// single-instance check keeps its socket in.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/files.h"

namespace kelvo::platform {

// An IPv4 or IPv6 literal as 16 bytes (IPv4 mapped into ::ffff:0:0/96);
// nothing for a name.
std::optional<std::array<unsigned char, 16>> ipAddressBytes(const std::string& host);

// $XDG_RUNTIME_DIR when it is a folder private to the user, otherwise the
// folder "kelvo-runtime" in the user's cache folder ($XDG_CACHE_HOME, else
// ~/.cache), created 0700. A link there, another owner or access for others
// is refused: fails when no private folder can be had.
Result<std::string> privateRuntimeFolder();

// Something other threads can signal to wake a waiting socket.
class WakeEvent {
 public:
  WakeEvent();
  void signal();
  int native() const { return fd_.get(); }

 private:
  FileHandle fd_;
};

// One end of a stream connection. Writes never raise SIGPIPE; a closed peer
// is an error instead.
class Socket {
 public:
  Socket() = default;
  explicit Socket(FileHandle fd) : fd_(std::move(fd)) {}

  // Connects to a local socket at `path`.
  static Result<Socket> connectLocal(const std::string& path);
  // Starts connecting to 127.0.0.1:port without waiting for the answer.
  static Result<Socket> startConnectLoopback(std::uint16_t port);

  bool valid() const { return fd_.valid(); }
  // The descriptor, for libraries that drive the socket themselves (TLS).
  int native() const { return fd_.get(); }

  // Up to buf.size() bytes; 0 when the peer ended the stream.
  Result<std::size_t> receive(std::span<char> buf);
  Status sendAll(std::string_view data);
  // True once there is something to read (or the peer hung up), false when
  // `limit` passed first.
  bool waitReadable(std::chrono::milliseconds limit) const;
  // True once the connection can be written to (a started connect is done).
  bool waitWritable(std::chrono::milliseconds limit) const;
  // Waits until the peer hangs up or `wake` is signalled; data that arrives
  // meanwhile is left unread.
  void waitHangup(const WakeEvent& wake) const;
  // Sends small writes at once instead of gathering them.
  void setNoDelay();
  // Ends the sending direction (the peer reads the end of the stream).
  void shutdownWrite() const;
  // Ends both directions; a thread blocked on the socket returns. Safe to
  // call from another thread while the socket is in use.
  void shutdownBoth() const;

 private:
  FileHandle fd_;
};

class Listener {
 public:
  Listener() = default;
  // A local socket at `path` that only this user may connect to. A socket
  // file left there by a process that ended is replaced.
  static Result<Listener> local(const std::string& path, int backlog = 8);
  // A TCP listener on 127.0.0.1 on a port the system picks.
  static Result<Listener> loopback(int backlog = 128);

  std::uint16_t port() const { return port_; }
  // Waits for the next connection; fails once shutdown() was called.
  Result<Socket> accept();
  // Wakes a blocked accept() and refuses further connections. Safe to call
  // from another thread.
  void shutdown() const;

 private:
  FileHandle fd_;
  std::uint16_t port_ = 0;
};

}  // namespace kelvo::platform
