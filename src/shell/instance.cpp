#include "shell/instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <utility>

namespace kelvo::shell {

namespace {

bool privateFolder(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

bool fillAddress(sockaddr_un& addr, const std::string& path) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

// Sends the command line as NUL-terminated texts and waits for the one-byte
// answer, so the first instance has seen it before this process leaves.
bool handOver(const std::string& socketPath, const std::vector<std::string>& args) {
  sockaddr_un addr;
  if (!fillAddress(addr, socketPath)) return false;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (ok) {
    std::string message;
    for (const std::string& a : args) {
      message += a;
      message.push_back('\0');
    }
    std::size_t sent = 0;
    while (ok && sent < message.size()) {
      ssize_t n = send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      ok = n > 0;
      if (ok) sent += static_cast<std::size_t>(n);
    }
    shutdown(fd, SHUT_WR);
    pollfd p{fd, POLLIN, 0};
    char answer = 0;
    ok = ok && poll(&p, 1, 5000) == 1 && recv(fd, &answer, 1, 0) == 1;
  }
  close(fd);
  return ok;
}

}  // namespace

Result<std::string> privateRuntimeFolder() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg && xdg[0] == '/' && privateFolder(xdg)) return std::string(xdg);
  std::string fallback =
      std::filesystem::temp_directory_path().string() + "/kelvo-" + std::to_string(geteuid());
  if (mkdir(fallback.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(sysError("mkdir", fallback, errno));
  if (!privateFolder(fallback)) return fail("Папка %s доступна другим пользователям", fallback);
  return fallback;
}

Result<SingleInstance> SingleInstance::acquire(const std::string& folder, const std::string& id,
                                               const std::vector<std::string>& args) {
  SingleInstance s;
  std::string lockPath = folder + "/" + id + ".lock";
  s.socketPath_ = folder + "/" + id + ".sock";
  s.lockFd_ = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (s.lockFd_ < 0) return fail(sysError("open", lockPath, errno));

  struct flock lk {};
  lk.l_type = F_WRLCK;
  lk.l_whence = SEEK_SET;
  if (fcntl(s.lockFd_, F_SETLK, &lk) != 0) {
    int err = errno;
    if (err != EACCES && err != EAGAIN) return fail(sysError("lock", lockPath, err));
    // Another window of this edition runs. It may still be setting up its
    // socket, so try for a moment; either way this start ends here.
    for (int attempt = 0; attempt < 20 && !handOver(s.socketPath_, args); ++attempt)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    s.role_ = Role::Second;
    return s;
  }

  s.role_ = Role::First;
  sockaddr_un addr;
  if (!fillAddress(addr, s.socketPath_)) return fail("Слишком длинный путь %s", s.socketPath_);
  unlink(s.socketPath_.c_str());  // left over from a window that did not end cleanly
  s.listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s.listenFd_ < 0) return fail(sysError("socket", s.socketPath_, errno));
  if (bind(s.listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      chmod(s.socketPath_.c_str(), 0600) != 0 || ::listen(s.listenFd_, 8) != 0)
    return fail(sysError("bind", s.socketPath_, errno));
  s.listen();
  return s;
}

void SingleInstance::listen() {
  // The listener only acknowledges what arrives; it owns no state of the
  // window. shutdown() on the socket ends it.
  listener_ = std::thread([fd = listenFd_, received = received_] {
    for (;;) {
      int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      char buf[4096];
      std::size_t total = 0;
      for (;;) {
        pollfd p{c, POLLIN, 0};
        if (poll(&p, 1, 2000) != 1) break;
        ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        total += static_cast<std::size_t>(n);
        if (total > (1u << 20)) break;
      }
      received->fetch_add(1);
      send(c, "1", 1, MSG_NOSIGNAL);
      close(c);
    }
  });
}

SingleInstance::SingleInstance(SingleInstance&& o) noexcept
    : role_(o.role_),
      lockFd_(std::exchange(o.lockFd_, -1)),
      listenFd_(std::exchange(o.listenFd_, -1)),
      socketPath_(std::move(o.socketPath_)),
      received_(o.received_),
      listener_(std::move(o.listener_)) {}

SingleInstance::~SingleInstance() {
  if (listenFd_ >= 0) {
    // Remove the socket while still holding the lock, so a new first
    // instance never loses its fresh socket to this cleanup.
    unlink(socketPath_.c_str());
    shutdown(listenFd_, SHUT_RDWR);
    if (listener_.joinable()) listener_.join();
    close(listenFd_);
  }
  if (lockFd_ >= 0) close(lockFd_);
}

}  // namespace kelvo::shell
