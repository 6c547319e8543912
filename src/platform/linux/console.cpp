#include "platform/console.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

namespace kelvo::platform {

namespace {

int descriptor(StandardStream s) {
  return s == StandardStream::Output ? STDOUT_FILENO : STDERR_FILENO;
}

// The write end of the watcher's pipe, read by the signal handler; -1 while
// no watcher lives.
std::atomic<int> gStopPipe{-1};
struct sigaction gOldInt {};
struct sigaction gOldTerm {};

constexpr char kStop = 's';
constexpr char kQuit = 'q';

void onSignal(int) {
  int saved = errno;
  int fd = gStopPipe.load();
  if (fd >= 0) {
    char c = kStop;
    // Non-blocking: a full pipe already holds a stop request.
    (void)!::write(fd, &c, 1);
  }
  errno = saved;
}

}  // namespace

bool isTerminal(StandardStream s) {
  return ::isatty(descriptor(s)) == 1;
}

int terminalColumns(StandardStream s) {
  winsize ws{};
  if (::ioctl(descriptor(s), TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

Result<std::unique_ptr<StopWatcher>> StopWatcher::start(std::function<void()> onStop) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(sysError("pipe", "", errno));
  FileHandle readEnd(fds[0]);
  int writeEnd = fds[1];
  int flags = ::fcntl(writeEnd, F_GETFL);
  ::fcntl(writeEnd, F_SETFL, flags | O_NONBLOCK);
  int none = -1;
  if (!gStopPipe.compare_exchange_strong(none, writeEnd)) {
    ::close(writeEnd);
    return fail("stop watcher already running");
  }

  std::unique_ptr<StopWatcher> w(new StopWatcher());
  w->readEnd_ = std::move(readEnd);
  int readFd = w->readEnd_.get();
  try {
    w->thread_ = std::thread([readFd, onStop = std::move(onStop)] {
      for (;;) {
        char c = 0;
        ssize_t n = ::read(readFd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || c == kQuit) return;
        onStop();
      }
    });
  } catch (const std::system_error& e) {
    gStopPipe.store(-1);
    ::close(writeEnd);
    return fail(sysError("start thread", "", e.code().value()));
  }

  // A handler (not a blocked signal mask) so that the programs started later
  // inherit the default handling: exec resets handlers, not masks.
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &gOldInt);
  ::sigaction(SIGTERM, &sa, &gOldTerm);
  return w;
}

StopWatcher::~StopWatcher() {
  ::sigaction(SIGINT, &gOldInt, nullptr);
  ::sigaction(SIGTERM, &gOldTerm, nullptr);
  int writeEnd = gStopPipe.exchange(-1);
  if (writeEnd >= 0) {
    // The quit byte may wait behind stop requests; a full pipe cannot
    // happen while the reader drains it, so a blocking write is safe here.
    int flags = ::fcntl(writeEnd, F_GETFL);
    ::fcntl(writeEnd, F_SETFL, flags & ~O_NONBLOCK);
    char c = kQuit;
    while (::write(writeEnd, &c, 1) < 0 && errno == EINTR) {
    }
  }
  if (thread_.joinable()) thread_.join();
  if (writeEnd >= 0) ::close(writeEnd);
}

}  // namespace kelvo::platform
