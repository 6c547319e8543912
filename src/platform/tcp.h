// TCP connections for the publisher: a non-blocking socket with bounded
// waits, and a shut-down that any thread may call to wake every waiter.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kelvo::platform {

// Looks a host name up: its numeric addresses, best first. It may block
// for as long as it likes: the dial runs it on a thread of its own and
// stops waiting for it when the context ends or the connect limit is spent.
using Resolver = std::function<Result<std::vector<std::string>>(const std::string& host)>;

// The system's resolver (getaddrinfo).
Result<std::vector<std::string>> systemResolve(const std::string& host);

class TcpConn {
 public:
  // Connects to host (a name or a numeric address) and port, trying each
  // resolved address in turn; the name lookup and the connects together
  // get `connectLimit`. Keep-alive probes start after `keepAlive` of
  // silence. The dial ends at once when the context does, even while the
  // name lookup still runs. An empty resolver means systemResolve.
  static Result<std::unique_ptr<TcpConn>> dial(const Ctx& ctx, const std::string& host,
                                               std::uint16_t port,
                                               std::chrono::milliseconds connectLimit,
                                               std::chrono::seconds keepAlive,
                                               const Resolver& resolve = {});
  ~TcpConn();
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  // Bytes read (0 at the end of the stream), or nothing when no data is
  // waiting. Never blocks.
  Result<std::optional<std::size_t>> tryRead(char* buf, std::size_t n);
  // Bytes written, or nothing when the send buffer is full. Never blocks.
  Result<std::optional<std::size_t>> tryWrite(const char* data, std::size_t n);

  // Wait until the socket can be read or written, at most `limit`. A
  // timeout fails with Code::DeadlineExceeded; a shut-down connection fails
  // at once.
  Status waitReadable(std::chrono::milliseconds limit);
  Status waitWritable(std::chrono::milliseconds limit);

  // Ends both directions and wakes every wait; safe from any thread. The
  // descriptor stays open until the object is destroyed.
  void shutdownBoth();
  // Sends the end of stream to the peer; reading goes on.
  void shutdownWrite();
  bool isShutdown() const { return shut_.load(); }

  // Puts the socket into blocking mode for libraries that do their own
  // waiting on the descriptor.
  Status setBlocking(bool blocking);

  int fd() const { return fd_; }
  // A new descriptor of the same connection, for a library that closes the
  // descriptor it is given on its own schedule; the caller owns it. The
  // shut-downs above reach it too.
  Result<int> duplicate() const;
  // Whether the descriptor `fd` is one of this connection (its own or a
  // duplicate) rather than a closed number or another file.
  bool isDescriptorOf(int fd) const;
  // A count that grows whenever the peer sends data or acknowledges ours:
  // unchanged over a stretch of time means the peer did nothing in it.
  std::uint64_t peerActivity() const;
  // The peer's numeric address (no brackets) and the local one.
  const std::string& peerHost() const { return peerHost_; }
  std::uint16_t peerPort() const { return peerPort_; }

 private:
  TcpConn(int fd, int wake) : fd_(fd), wake_(wake) {}
  Status waitFor(short events, std::chrono::milliseconds limit);
  int fd_;
  int wake_;  // an eventfd written by shutdownBoth
  std::atomic<bool> shut_{false};
  std::string peerHost_;
  std::uint16_t peerPort_ = 0;
};

}  // namespace kelvo::platform
