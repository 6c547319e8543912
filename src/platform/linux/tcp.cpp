#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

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

int pollMs(milliseconds left) {
  auto ms = left.count();
  if (ms < 0) return 0;
  // Short slices keep the context check of the dial responsive.
  return static_cast<int>(std::min<long long>(ms, 100));
}

}  // namespace

Result<std::unique_ptr<TcpConn>> TcpConn::dial(const Ctx& ctx, const std::string& host,
                                               std::uint16_t port, milliseconds connectLimit,
                                               std::chrono::seconds keepAlive) {
  TRY(ctx.check());
  const auto until = Clock::now() + connectLimit;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    std::string why = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    return fail(Error("Не удалось найти адрес " + host + ": " + why));
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(list, ::freeaddrinfo);
  const std::string cannotConnect = "Не удалось подключиться к " + host;
  Error last(cannotConnect);
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    int fd =
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = sysError("socket", host, errno);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    int idle = static_cast<int>(keepAlive.count());
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int r = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    int err = r == 0 ? 0 : errno;
    while (err == EINPROGRESS) {
      if (auto e = ctx.err()) {
        ::close(fd);
        return fail(*e);
      }
      auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now());
      if (left.count() <= 0) {
        err = ETIMEDOUT;
        break;
      }
      pollfd p{fd, POLLOUT, 0};
      int n = ::poll(&p, 1, pollMs(left));
      if (n < 0 && errno != EINTR) {
        err = errno;
        break;
      }
      if (n > 0) {
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      }
    }
    if (err != 0) {
      ::close(fd);
      last = err == ETIMEDOUT ? timeoutError(cannotConnect) : sysError("connect", host, err);
      if (Clock::now() >= until) break;
      continue;
    }
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
      int e = errno;
      ::close(fd);
      return fail(sysError("eventfd", "", e));
    }
    std::unique_ptr<TcpConn> c(new TcpConn(fd, wake));
    c->peerHost_ = numericHost(ai->ai_addr, &c->peerPort_);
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
    ssize_t r = ::send(fd_, data, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(r));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<std::size_t>();
    return fail(sysError("send", peerHost_, errno));
  }
}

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
  if (shut_.exchange(true)) return;
  ::shutdown(fd_, SHUT_RDWR);
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
}

void TcpConn::shutdownWrite() {
  ::shutdown(fd_, SHUT_WR);
}

Status TcpConn::setBlocking(bool blocking) {
  int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0) return fail(sysError("fcntl", "", errno));
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  if (::fcntl(fd_, F_SETFL, flags) < 0) return fail(sysError("fcntl", "", errno));
  return {};
}

}  // namespace kelvo::platform
