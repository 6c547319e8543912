#include "shell/instance.h"

#include <chrono>
#include <memory>
#include <utility>

#include "platform/files.h"

namespace kelvo::shell {

namespace {

// Sends the command line as NUL-terminated texts and waits for the one-byte
// answer, so the first instance has seen it before this process leaves.
bool handOver(const std::string& socketPath, const std::vector<std::string>& args) {
  auto sock = platform::Socket::connectLocal(socketPath);
  if (!sock) return false;
  std::string message;
  for (const std::string& a : args) {
    message += a;
    message.push_back('\0');
  }
  bool ok = bool(sock->sendAll(message));
  sock->shutdownWrite();
  char answer = 0;
  if (!ok || !sock->waitReadable(std::chrono::milliseconds(5000))) return false;
  auto n = sock->receive(std::span<char>(&answer, 1));
  return n && *n == 1;
}

}  // namespace

Result<SingleInstance> SingleInstance::acquire(const std::string& folder, const std::string& id,
                                               const std::vector<std::string>& args) {
  SingleInstance s;
  std::string lockPath = folder + "/" + id + ".lock";
  s.socketPath_ = folder + "/" + id + ".sock";
  auto lock = platform::FileLock::acquire(lockPath, 0600);
  if (!lock) {
    if (!lock.error().busy()) return fail(lock.error().error(lockPath));
    // Another window of this edition runs. It may still be setting up its
    // socket, so try for a moment; either way this start ends here.
    for (int attempt = 0; attempt < 20 && !handOver(s.socketPath_, args); ++attempt)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    s.role_ = Role::Second;
    return s;
  }
  s.lock_.emplace(std::move(*lock));
  s.role_ = Role::First;
  // A socket left over from a window that did not end cleanly is replaced.
  s.listenSocket_ =
      std::make_shared<platform::Listener>(TRY(platform::Listener::local(s.socketPath_)));
  s.listen();
  return s;
}

void SingleInstance::listen() {
  // The listener only acknowledges what arrives; it owns no state of the
  // window. Shutting the socket down ends it.
  listener_ = std::thread([sock = listenSocket_, received = received_] {
    for (;;) {
      auto c = sock->accept();
      if (!c) return;
      char buf[4096];
      std::size_t total = 0;
      while (c->waitReadable(std::chrono::milliseconds(2000))) {
        auto n = c->receive(buf);
        if (!n || *n == 0) break;
        total += *n;
        if (total > (1u << 20)) break;
      }
      received->fetch_add(1);
      (void)c->sendAll("1");
    }
  });
}

SingleInstance::SingleInstance(SingleInstance&& o) noexcept
    : role_(o.role_),
      lock_(std::move(o.lock_)),
      listenSocket_(std::move(o.listenSocket_)),
      socketPath_(std::move(o.socketPath_)),
      received_(o.received_),
      listener_(std::move(o.listener_)) {
  o.lock_.reset();
}

SingleInstance::~SingleInstance() {
  if (listenSocket_) {
    // Remove the socket while still holding the lock, so a new first
    // instance never loses its fresh socket to this cleanup.
    (void)platform::removeFile(socketPath_);
    listenSocket_->shutdown();
    if (listener_.joinable()) listener_.join();
  }
  // Releasing deletes the lock file while still holding the lock.
  if (lock_) lock_->release();
}

}  // namespace kelvo::shell
