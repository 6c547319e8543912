/*
 * Opens TCP connections under a time limit and a cancellable context, then moves bytes without
 * blocking. A dial resolves the name on a separate thread, tries the addresses in order and hands
 * the first connected socket to a TcpConn. Callers pair tryRead and tryWrite with the matching
 * wait: an empty optional means wait, then try again. Eventfds are polled beside the sockets, so
 * that a cancelled context or a shutdown from another thread ends a wait early.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/tcp.h>  // the full tcp_info, with its byte counts
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/files.h"
#include "platform/tcp.h"

namespace kelvo::platform {

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

Error timeoutError(std::string_view what) {
  return Error(std::string(what) + ": время ожидания истекло", Code::DeadlineExceeded);
}

// A transfer on a connection that was shut down.
Error closedError() {
  return Error("Соединение закрыто");
}

// An address family other than IPv4 or IPv6 gives an empty string and leaves the port as it was;
// systemResolve skips such entries.
std::string numericHost(const sockaddr* sa, std::uint16_t* port) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    *port = ntohs(in->sin_port);
  } else if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    *port = ntohs(in6->sin6_port);
  }
  return buf;
}

// Waits until `fd` shows `events`, the context ends (its watch writes to
// `wake`) or `until` passes.
enum class Woke { Ready, Ended, TimedOut };

Result<Woke> waitDial(int fd, short events, int wake, const Ctx& ctx, Clock::time_point until) {
  for (;;) {
    if (ctx.err()) return Woke::Ended;
    auto now = Clock::now();
    if (now >= until) return Woke::TimedOut;
    // The context's own deadline counts even before its timer fires.
    auto stop = until;
    if (auto d = ctx.deadline(); d && *d < stop) stop = *d;
    // Rounded up, so that 0.3 ms left becomes a 1 ms poll instead of a busy loop of zero waits.
    // The clamp keeps the value within an int; a longer wait goes round the loop again after 60
    // seconds.
    auto left = std::chrono::ceil<milliseconds>(stop - now).count();
    pollfd p[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    int n = ::poll(p, 2, static_cast<int>(std::clamp<long long>(left, 0, 60000)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("poll", "", errno));
    }
    // A wake alone is not an answer: it leads back to the ctx.err() check at the top. A ready
    // descriptor wins when both fire together.
    if (n > 0 && p[0].revents) return Woke::Ready;
  }
}

// One name lookup on a thread of its own. The thread and the dial share it;
// a dial that stops waiting simply drops its share, and the answer that
// comes later is thrown away with it.
struct Lookup {
  std::mutex mu;
  // Guarded by mu and empty until the thread has stored its result.
  std::optional<Result<std::vector<std::string>>> answer;
  // Owned by the shared state, so the thread can still signal it after the dial has returned.
  FileHandle done{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
};

void wakeUp(int fd) {
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
}

// A numeric address with its port, ready for connect().
bool socketAddress(const std::string& numeric, std::uint16_t port, sockaddr_storage& out,
                   socklen_t& len) {
  std::memset(&out, 0, sizeof out);
  auto* in = reinterpret_cast<sockaddr_in*>(&out);
  if (::inet_pton(AF_INET, numeric.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    len = sizeof(sockaddr_in);
    return true;
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
  if (::inet_pton(AF_INET6, numeric.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    len = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

bool isNumeric(const std::string& host) {
  sockaddr_storage a;
  socklen_t len;
  return socketAddress(host, 0, a, len);
}

}  // namespace

Result<std::vector<std::string>> systemResolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // With one socket type fixed, getaddrinfo does not repeat an address for each type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    std::string why = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    return fail(Error("Не удалось найти адрес " + host + ": " + why));
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(list, ::freeaddrinfo);
  std::vector<std::string> out;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    std::uint16_t port = 0;
    std::string numeric = numericHost(ai->ai_addr, &port);
    // Duplicates are dropped but the first occurrence keeps its place, so the resolver's order of
    // preference survives.
    if (!numeric.empty() && std::find(out.begin(), out.end(), numeric) == out.end())
      out.push_back(std::move(numeric));
  }
  return out;
}

Result<std::unique_ptr<TcpConn>> TcpConn::dial(const Ctx& ctx, const std::string& host,
                                               std::uint16_t port, milliseconds connectLimit,
                                               std::chrono::seconds keepAlive,
                                               const Resolver& resolve) {
  TRY(ctx.check());
  // One deadline covers the lookup and all connection attempts: with a limit of 10 s, a lookup of
  // 3 s leaves 7 s for all addresses together.
  const auto until = Clock::now() + connectLimit;
  // The context's end wakes every wait of the dial through this event.
  FileHandle wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return fail(sysError("eventfd", "", errno));
  const int wakeFd = wake.get();
  Ctx::Registration watch = ctx.onCancel([wakeFd] { wakeUp(wakeFd); });

  std::vector<std::string> addresses;
  // A literal address skips the lookup thread, and with it a resolver given by the caller.
  if (isNumeric(host)) {
    addresses.push_back(host);
  } else {
    auto lookup = std::make_shared<Lookup>();
    if (!lookup->done.valid()) return fail(sysError("eventfd", "", errno));
    Resolver fn = resolve ? resolve : Resolver(systemResolve);
    try {
      // Everything is captured by value because the detached thread can outlive this call. A
      // blocking lookup cannot be interrupted, so the dial stops waiting for it instead.
      std::thread([lookup, fn = std::move(fn), host] {
        auto answer = fn(host);
        // Taken after the lookup has finished, so the slow part runs unlocked. The answer is
        // stored before the wake, so a dial woken by it finds the answer in place.
        std::lock_guard lock(lookup->mu);
        lookup->answer.emplace(std::move(answer));
        wakeUp(lookup->done.get());
      }).detach();
    } catch (const std::system_error& e) {
      return fail(Error("Не удалось найти адрес " + host + ": " + e.what()));
    }
    Woke w = TRY(waitDial(lookup->done.get(), POLLIN, wakeFd, ctx, until));
    if (w == Woke::Ended) return fail(*ctx.err());
    if (w == Woke::TimedOut) return fail(timeoutError("Не удалось найти адрес " + host));
    std::lock_guard lock(lookup->mu);
    if (!lookup->answer) return fail(Error("Не удалось найти адрес " + host));
    addresses = TRY(std::move(*lookup->answer));
  }
  if (addresses.empty()) return fail(Error("Не удалось найти адрес " + host));

  const std::string cannotConnect = "Не удалось подключиться к " + host;
  // Holds the failure of the latest address tried, which is what the caller gets if none connects.
  Error last(cannotConnect);
  for (const std::string& numeric : addresses) {
    sockaddr_storage sa;
    socklen_t saLen = 0;
    if (!socketAddress(numeric, port, sa, saLen)) {
      last = Error(cannotConnect + ": неверный адрес " + numeric);
      continue;
    }
    FileHandle fd(::socket(sa.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
      last = sysError("socket", host, errno);
      continue;
    }
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    // Serves as both the idle time and the probe interval: with 15 s, the first probe follows 15 s
    // of silence and unanswered ones repeat every 15 s.
    int idle = static_cast<int>(keepAlive.count());
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int err = 0;
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), saLen) != 0) err = errno;
    if (err == EINPROGRESS) {
      // Writability tells that the attempt has ended, not that it succeeded. SO_ERROR then gives
      // the outcome, and 0 there means connected.
      Woke w = TRY(waitDial(fd.get(), POLLOUT, wakeFd, ctx, until));
      if (w == Woke::Ended) return fail(*ctx.err());
      if (w == Woke::TimedOut) {
        err = ETIMEDOUT;
      } else {
        socklen_t len = sizeof err;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      }
    }
    if (err != 0) {
      last = err == ETIMEDOUT ? timeoutError(cannotConnect) : sysError("connect", host, err);
      // A refused address moves on to the next one, but once the shared deadline has passed there
      // is no time left for another.
      if (Clock::now() >= until) break;
      continue;
    }
    // The connection needs an event of its own, since the dial's one closes when this function
    // returns.
    int connWake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (connWake < 0) return fail(sysError("eventfd", "", errno));
    std::unique_ptr<TcpConn> c(new TcpConn(fd.release(), connWake));
    c->peerHost_ = numericHost(reinterpret_cast<sockaddr*>(&sa), &c->peerPort_);
    // The context may have ended just as the connection was made; returning here destroys c, which
    // closes the socket.
    if (auto e = ctx.err()) return fail(*e);
    return c;
  }
  if (auto e = ctx.err()) return fail(*e);
  return fail(last);
}

TcpConn::~TcpConn() {
  ::close(fd_);
  ::close(wake_);
}

// Three outcomes: a count, an empty optional when nothing has arrived yet, or an error. For a
// nonzero n, a count of 0 means the peer has finished sending.
Result<std::optional<std::size_t>> TcpConn::tryRead(char* buf, std::size_t n) {
  if (shut_.load()) return fail(closedError());
  for (;;) {
    ssize_t r = ::recv(fd_, buf, n, MSG_DONTWAIT);
    if (r >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(r));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<std::size_t>();
    return fail(sysError("recv", peerHost_, errno));
  }
}

Result<std::optional<std::size_t>> TcpConn::tryWrite(const char* data, std::size_t n) {
  if (shut_.load()) return fail(closedError());
  for (;;) {
    // The count may be less than n, and the caller must send the rest. MSG_NOSIGNAL turns a write
    // to a closed connection into an EPIPE error instead of a SIGPIPE that could end the process.
    ssize_t r = ::send(fd_, data, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(r));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<std::size_t>();
    return fail(sysError("send", peerHost_, errno));
  }
}

// Waits in slices of at most a second, rechecking shut_ and the time between them: 2500 ms is
// polled as about 1000, 1000 and 500. A limit of zero or less times out without polling.
Status TcpConn::waitFor(short events, milliseconds limit) {
  const auto until = Clock::now() + limit;
  for (;;) {
    if (shut_.load()) return fail(closedError());
    auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now());
    if (left.count() <= 0) return fail(timeoutError("Сервер не отвечает"));
    pollfd p[2] = {{fd_, events, 0}, {wake_, POLLIN, 0}};
    int n = ::poll(p, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("poll", peerHost_, errno));
    }
    // Checked before the socket, because a shutdown makes the socket ready too and would otherwise
    // pass for ordinary readiness. The event is never read back, so it ends later waits as well.
    if (p[1].revents) return fail(closedError());
    if (p[0].revents) return {};  // readable, writable, or an error the next call reports
  }
}

Status TcpConn::waitReadable(milliseconds limit) {
  return waitFor(POLLIN, limit);
}

Status TcpConn::waitWritable(milliseconds limit) {
  return waitFor(POLLOUT, limit);
}

void TcpConn::shutdownBoth() {
  // The first call does the work and later ones return. The flag is set before the wake, so a
  // woken thread already sees it. Both descriptors stay open until the destructor, so their
  // numbers cannot be reused under a thread still waiting on them.
  if (shut_.exchange(true)) return;
  ::shutdown(fd_, SHUT_RDWR);
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
}

// Leaves shut_ unset, so the peer sees the end of the stream while its remaining data can still be
// read.
void TcpConn::shutdownWrite() {
  ::shutdown(fd_, SHUT_WR);
}

// The caller owns the returned descriptor and must close it. It refers to the same socket, so a
// shutdown or a change of blocking mode through one affects the other.
Result<int> TcpConn::duplicate() const {
  int copy = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return fail(sysError("dup", peerHost_, errno));
  return copy;
}

// Compares device and inode rather than numbers, so a descriptor made by duplicate() matches too.
// If either fstat fails, the answer is false.
bool TcpConn::isDescriptorOf(int fd) const {
  struct stat mine {}, other {};
  if (::fstat(fd_, &mine) != 0 || ::fstat(fd, &other) != 0) return false;
  return mine.st_dev == other.st_dev && mine.st_ino == other.st_ino;
}

// Grows when the peer sends data or acknowledges ours: 1000 bytes received and 500 acknowledged
// give 1500. Compare two readings to see progress; a failed query also reads as 0.
std::uint64_t TcpConn::peerActivity() const {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return 0;
  // Older kernels fill less; what is missing stays zero.
  return info.tcpi_bytes_received + info.tcpi_bytes_acked;
}

// Changes just O_NONBLOCK and keeps the other status flags. tryRead and tryWrite pass
// MSG_DONTWAIT, so they do not block in either mode.
Status TcpConn::setBlocking(bool blocking) {
  int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0) return fail(sysError("fcntl", "", errno));
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  if (::fcntl(fd_, F_SETFL, flags) < 0) return fail(sysError("fcntl", "", errno));
  return {};
}

}  // namespace kelvo::platform
