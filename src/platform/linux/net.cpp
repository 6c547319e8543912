/*
 * Provides stream sockets over local paths and the IPv4 loopback, the wake event that ends a
 * hangup wait, and a per-user folder for runtime files. A Listener is bound by local or loopback
 * and hands out connected Sockets through accept, while the connect functions make the client
 * side. Descriptors live in FileHandle members or locals, so the early error returns need no
 * explicit close. They are opened close-on-exec, which keeps them out of programs started later.
 */
#include "platform/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace kelvo::platform {

namespace {

// The group and other bits must all be clear: 0700 passes, while 0750 leaves 050 after the mask
// and fails. A link fails too, because lstat describes the link itself.
bool privateFolder(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// The address of a local socket; a path too long for one is refused.
Status fillAddress(sockaddr_un& addr, const std::string& path) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // One byte stays free for the terminating zero: with Linux's 108-byte sun_path, 107 bytes fit
  // and 108 are refused.
  if (path.size() >= sizeof addr.sun_path) return fail("Слишком длинный путь %s", path);
  std::memcpy(addr.sun_path, path.data(), path.size());
  return {};
}

sockaddr_in loopbackAddress(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// True also covers an error or hangup, which poll reports unasked, so the next call on the
// descriptor may still fail. A negative limit waits without end.
bool pollOne(int fd, short events, std::chrono::milliseconds limit) {
  pollfd p{fd, events, 0};
  for (;;) {
    int rc = ::poll(&p, 1, static_cast<int>(limit.count()));
    if (rc < 0 && errno == EINTR) continue;
    return rc == 1;
  }
}

}  // namespace

std::optional<std::array<unsigned char, 16>> ipAddressBytes(const std::string& host) {
  std::array<unsigned char, 16> out{};
  in_addr v4;
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &v4, 4);
    return out;
  }
  in6_addr v6;
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    std::memcpy(out.data(), &v6, 16);
    return out;
  }
  return std::nullopt;
}

Result<std::string> privateRuntimeFolder() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg && xdg[0] == '/' && privateFolder(xdg)) return std::string(xdg);
  // Without one, a folder under the user's own cache folder: a name in the
  // shared temporary folder could be taken first by another local user.
  std::string cache;
  if (const char* c = std::getenv("XDG_CACHE_HOME"); c && c[0] == '/')
    cache = c;
  else if (const char* home = std::getenv("HOME"); home && home[0] == '/')
    cache = std::string(home) + "/.cache";
  else
    return fail("Нет личной папки пользователя для служебных файлов");
  TRY(MakeFolders(cache, 0700));
  std::string folder = cache + "/kelvo-runtime";
  // An existing entry is accepted here whatever it is; the privateFolder check below decides
  // whether it can be used.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(sysError("mkdir", folder, errno));
  // lstat: a link, a folder of another user or one others may enter is
  // refused rather than used.
  if (!privateFolder(folder)) return fail("Папка %s доступна другим пользователям", folder);
  return folder;
}

// ---- wake event ----

WakeEvent::WakeEvent() : fd_(::eventfd(0, EFD_CLOEXEC)) {}

// The shown waiter, waitHangup, polls the counter without reading it, so one signal also ends
// waits that begin later.
void WakeEvent::signal() {
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(fd_.get(), &one, sizeof one);
}

// ---- sockets ----

Result<Socket> Socket::connectLocal(const std::string& path) {
  sockaddr_un addr;
  TRY(fillAddress(addr, path));
  FileHandle fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fail(sysError("socket", path, errno));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return fail(sysError("connect", path, errno));
  return Socket(std::move(fd));
}

// Returns while the connection may still be in progress. The socket turns writable when the
// attempt ends, whether it succeeded or failed.
Result<Socket> Socket::startConnectLoopback(std::uint16_t port) {
  FileHandle fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fail(sysError("socket", "", errno));
  sockaddr_in a = loopbackAddress(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS)
    return fail(sysError("connect", "", errno));
  return Socket(std::move(fd));
}

// Zero for a non-empty buffer means the peer has finished sending. On a non-blocking socket,
// having no data yet comes back as an error.
Result<std::size_t> Socket::receive(std::span<char> buf) {
  for (;;) {
    ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(sysError("recv", "", errno));
  }
}

// A send may take only part of the data, so the rest is offered again. After a failure, some bytes
// may already have gone out.
Status Socket::sendAll(std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that could end the
    // process.
    ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(sysError("send", "", errno));
    if (n == 0) return fail(sysError("send", "", EPIPE));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

bool Socket::waitReadable(std::chrono::milliseconds limit) const {
  return pollOne(fd_.get(), POLLIN, limit);
}

bool Socket::waitWritable(std::chrono::milliseconds limit) const {
  return pollOne(fd_.get(), POLLOUT, limit);
}

// Incoming data does not end this wait: it lasts until the peer closes or stops sending, the
// socket fails, or wake is signalled.
void Socket::waitHangup(const WakeEvent& wake) const {
  pollfd p[2] = {{fd_.get(), POLLRDHUP, 0}, {wake.native(), POLLIN, 0}};
  while (::poll(p, 2, -1) < 0 && errno == EINTR) {
  }
}

void Socket::setNoDelay() {
  int one = 1;
  ::setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void Socket::shutdownWrite() const {
  ::shutdown(fd_.get(), SHUT_WR);
}

void Socket::shutdownBoth() const {
  ::shutdown(fd_.get(), SHUT_RDWR);
}

// ---- listeners ----

Result<Listener> Listener::local(const std::string& path, int backlog) {
  sockaddr_un addr;
  // Checked before the unlink, so a path that is too long removes nothing. The unlink itself is
  // needed because bind refuses a name that already exists.
  TRY(fillAddress(addr, path));
  ::unlink(path.c_str());
  Listener l;
  l.fd_ = FileHandle(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!l.fd_.valid()) return fail(sysError("socket", path, errno));
  // The mode is narrowed before listen, and until listen no client can connect.
  if (::bind(l.fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::chmod(path.c_str(), 0600) != 0 || ::listen(l.fd_.get(), backlog) != 0)
    return fail(sysError("bind", path, errno));
  return l;
}

Result<Listener> Listener::loopback(int backlog) {
  Listener l;
  l.fd_ = FileHandle(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!l.fd_.valid()) return fail(sysError("socket", "", errno));
  // Port 0 lets the kernel choose a free port; getsockname then writes the chosen one back into a.
  sockaddr_in a = loopbackAddress(0);
  socklen_t len = sizeof a;
  if (::bind(l.fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(l.fd_.get(), backlog) != 0 ||
      ::getsockname(l.fd_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return fail(sysError("listen", "127.0.0.1", errno));
  l.port_ = ntohs(a.sin_port);
  return l;
}

Result<Socket> Listener::accept() {
  for (;;) {
    int fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return Socket(FileHandle(fd));
    // ECONNABORTED concerns one client that left before being accepted, so the listener carries
    // on.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    return fail(sysError("accept", "", errno));
  }
}

// Wakes a thread blocked in accept, which then returns an error. The descriptor stays open, so its
// number cannot be reused under that thread.
void Listener::shutdown() const {
  ::shutdown(fd_.get(), SHUT_RDWR);
}

}  // namespace kelvo::platform
