#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "platform/files.h"
#include "platform/platform.h"

extern char** environ;

namespace kelvo::platform {

Result<std::string> executablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(sysError("readlink", "/proc/self/exe", ec.value()));
  return p.string();
}

std::uint32_t processId() {
  return static_cast<std::uint32_t>(::getpid());
}

bool isSuperUser() {
  return ::geteuid() == 0;
}

std::string userConfigDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && xdg[0] == '/') return xdg;
  const char* home = std::getenv("HOME");
  if (!home || !*home) {
    if (const passwd* pw = ::getpwuid(::getuid())) home = pw->pw_dir;
  }
  return std::string(home ? home : "") + "/.config";
}

std::string tempDir() {
  std::error_code ec;
  auto p = std::filesystem::temp_directory_path(ec);
  return ec ? std::string("/tmp") : p.string();
}

bool isAbsolutePath(std::string_view path) {
  return !path.empty() && path.front() == '/';
}

std::string normalizePath(std::string_view path) {
  std::string s = std::filesystem::path(path).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/')
    s.pop_back();
  return s;
}

std::string joinNative(std::string_view folder, std::string_view rel) {
  std::string out(folder);
  if (!out.empty() && out.back() != '/') out += '/';
  out += rel;
  return out;
}

bool isProgramFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

Status makeExecutable(const std::string& path) {
  // The file itself, never what a link points at: a linked program would
  // otherwise make its target executable wherever that lies.
  FileHandle fd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return fail(sysError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(sysError("stat", path, errno));
  if (S_ISLNK(st.st_mode)) return fail(sysError("chmod", path, ELOOP));
  if (!S_ISREG(st.st_mode)) return fail(sysError("chmod", path, EINVAL));
  mode_t mode = st.st_mode & 07777;
  mode |= (mode & 0444) >> 2;  // execute wherever reading is allowed
  // chmod through the descriptor of the very file that was checked.
  std::string self = "/proc/self/fd/" + std::to_string(fd.get());
  if (::chmod(self.c_str(), mode | S_IXUSR) != 0) return fail(sysError("chmod", path, errno));
  return {};
}

namespace {

// A program this user was refused may start for the administrator when the
// refusal comes from the file's permissions: it is marked executable for
// someone (the administrator needs one execute bit as well) and its file
// system allows programs at all. The administrator himself is never refused
// for want of rights.
bool elevationMayHelp(const std::string& program) {
  if (isSuperUser()) return false;
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) return false;
  return folderAllowsPrograms(program);
}

// Leaves a started child to a detached reaper that collects its exit status,
// so that no zombie is left behind.
// `ended`, when given, is called once the child is collected.
void reapInBackground(pid_t pid, std::function<void()> ended = {}) {
  std::thread([pid, ended = std::move(ended)] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (ended) ended();
  }).detach();
}

// Spawns in its own session with the standard streams on the null device.
// `watchFd`, when not -1, is handed to the child as its descriptor 3 (not
// closed on exec).
Result<pid_t> spawn(const std::string& program, const std::vector<std::string>& argv,
                    const std::string& workDir, int watchFd = -1) {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  for (int fd = 0; fd < 3; ++fd)
    posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  // dup2 onto another number clears close-on-exec on the copy.
  if (watchFd >= 0) posix_spawn_file_actions_adddup2(&fa, watchFd, 3);
  if (!workDir.empty()) posix_spawn_file_actions_addchdir_np(&fa, workDir.c_str());
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> args;
  for (const auto& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    Error e = sysError("start", program, rc);
    if ((rc == EACCES || rc == EPERM) && elevationMayHelp(program))
      return fail(Error(e.message(), Code::ElevationRequired));
    return fail(std::move(e));
  }
  return pid;
}

std::string findInPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    std::size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    if (!dir.empty()) {
      std::string candidate = std::string(dir) + "/" + std::string(name);
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string_view::npos) return {};
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace

Status startDetached(const std::string& program, const std::vector<std::string>& args,
                     const std::string& workDir) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_t pid = TRY(spawn(program, argv, workDir));
  reapInBackground(pid);
  return {};
}

Status startTracked(const std::string& program, const std::vector<std::string>& args,
                    const std::string& workDir, std::function<void()> ended) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_t pid = TRY(spawn(program, argv, workDir));
  reapInBackground(pid, std::move(ended));
  return {};
}

Result<std::optional<int>> startAndWatch(const std::string& program,
                                         const std::vector<std::string>& args,
                                         const std::string& workDir,
                                         std::chrono::milliseconds watch) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_t pid = TRY(spawn(program, argv, workDir));
  // The child is not collected until it has been looked at, so its number
  // cannot name another process meanwhile.
  FileHandle fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (fd.valid()) {
    auto deadline = std::chrono::steady_clock::now() + watch;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd.get(), POLLIN, 0};
      int rc = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
      if (rc < 0 && errno == EINTR) continue;
      break;
    }
  }
  int status = 0;
  pid_t got = 0;
  while ((got = ::waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (got == pid) return std::optional<int>(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  reapInBackground(pid);
  return std::optional<int>();
}

namespace {

// pkexec's own exit statuses: 126 when the user dismissed the authentication
// dialog, 127 when the authorisation failed or could not be obtained.
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecNotAuthorised = 127;
// How long the prompt may stay open before the start counts as done.
constexpr auto kPromptLimit = std::chrono::minutes(10);
// How long an ended pkexec may take to become collectable after its
// descriptors closed.
constexpr auto kExitGrace = std::chrono::milliseconds(500);

// Waits until the descriptor's other end is closed everywhere, or the limit.
void waitForClose(int fd, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[64];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return;
  }
}

}  // namespace

// pkexec asks for the password while it runs, then replaces itself with the
// program. When the prompt is dismissed or the authorisation fails it exits
// with its own status instead. To tell the two apart without guessing from
// time alone, pkexec gets a pipe's write end: pkexec marks every inherited
// descriptor close-on-exec, so the end closes either when the program
// replaces pkexec or when pkexec exits. Once it closed, pkexec has either
// ended (collectable within moments) with 126 or 127, which is reported as
// declined, or the program runs, which is left to a reaper. A program that
// itself ends at once with 126 or 127 reads as declined as well; that is
// the rule's only ambiguity.
Status startElevated(const std::string& program, const std::vector<std::string>& args,
                     const std::string& workDir, std::function<void()> ended) {
  std::string pkexec = findInPath("pkexec");
  if (pkexec.empty())
    return fail("Запуск с правами администратора недоступен: не найдена программа pkexec");
  std::vector<std::string> argv{pkexec, program};
  argv.insert(argv.end(), args.begin(), args.end());

  int watch[2] = {-1, -1};
  if (::pipe2(watch, O_CLOEXEC) != 0) return fail(sysError("pipe", pkexec, errno));
  // Kept off descriptor 3 so that the dup2 in the child makes a copy.
  if (watch[1] == 3) {
    int moved = ::fcntl(watch[1], F_DUPFD_CLOEXEC, 4);
    ::close(watch[1]);
    watch[1] = moved;
    if (moved < 0) {
      ::close(watch[0]);
      return fail(sysError("fcntl", pkexec, errno));
    }
  }
  auto started = spawn(pkexec, argv, workDir, watch[1]);
  ::close(watch[1]);
  if (!started) {
    ::close(watch[0]);
    return fail(started.error());
  }
  pid_t pid = *started;
  waitForClose(watch[0], kPromptLimit);
  ::close(watch[0]);

  auto deadline = std::chrono::steady_clock::now() + kExitGrace;
  for (;;) {
    int status = 0;
    pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got < 0 && errno == EINTR) continue;
    if (got == pid) {
      int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      if (code == kPkexecDismissed || code == kPkexecNotAuthorised)
        return fail(
            Error(strf("pkexec: запуск с правами администратора не разрешён (код %d)", code),
                  Code::ElevationDeclined));
      if (ended) ended();
      return {};  // the program ran and already ended
    }
    if (got < 0 || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  reapInBackground(pid, std::move(ended));
  return {};
}

Result<WaitOutcome> waitForProcessExit(std::uint32_t pid, std::chrono::milliseconds limit) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) {
    if (errno == ESRCH) return WaitOutcome::Ended;
    return fail(sysError("pidfd_open", std::to_string(pid), errno));
  }
  auto deadline = std::chrono::steady_clock::now() + limit;
  Result<WaitOutcome> out = WaitOutcome::TimedOut;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc > 0) {
      out = WaitOutcome::Ended;
      break;
    }
    if (rc == 0) break;
    if (errno != EINTR) {
      out = fail(sysError("poll", std::to_string(pid), errno));
      break;
    }
  }
  ::close(fd);
  return out;
}

// ---- child processes ----

Result<ChildProcess> ChildProcess::start(const std::string& program,
                                         const std::vector<std::string>& args,
                                         const Options& options) {
  auto named = [](std::string_view entry, std::string_view name) {
    return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
  };
  std::vector<std::string> names = options.unset;
  for (const std::string& e : options.env)
    names.push_back(e.substr(0, e.find('=')));
  std::vector<char*> env;
  for (char** e = environ; !options.cleanEnv && *e; ++e)
    if (std::none_of(names.begin(), names.end(),
                     [&](const std::string& n) { return named(*e, n); }))
      env.push_back(*e);
  for (const std::string& e : options.env)
    env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);

  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  int pipeFds[2] = {-1, -1};
  int inFds[2] = {-1, -1};
  auto closeAll = [&] {
    for (int fd : {pipeFds[0], pipeFds[1], inFds[0], inFds[1]})
      if (fd >= 0) ::close(fd);
  };
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (options.captureOutput) {
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return fail(sysError("pipe", program, errno));
    posix_spawn_file_actions_adddup2(&fa, pipeFds[1], 1);
    if (options.captureErrors) posix_spawn_file_actions_adddup2(&fa, pipeFds[1], 2);
  }
  if (!options.workDir.empty()) posix_spawn_file_actions_addchdir_np(&fa, options.workDir.c_str());
  if (options.pipeInput) {
    if (::pipe2(inFds, O_CLOEXEC) != 0) {
      posix_spawn_file_actions_destroy(&fa);
      closeAll();
      return fail(sysError("pipe", program, errno));
    }
    posix_spawn_file_actions_adddup2(&fa, inFds[0], 0);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (options.ownGroup) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
  }
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    closeAll();
    return fail(sysError("start", program, rc));
  }
  for (int fd : {pipeFds[1], inFds[0]})
    if (fd >= 0) ::close(fd);
  return ChildProcess(pid, pipeFds[0], inFds[1], options.ownGroup);
}

ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      out_(std::exchange(o.out_, -1)),
      in_(std::exchange(o.in_, -1)),
      group_(o.group_),
      reap_(std::move(o.reap_)),
      waited_(std::exchange(o.waited_, true)) {}

void ChildProcess::closeInput() {
  if (in_ >= 0) ::close(std::exchange(in_, -1));
}

ChildProcess::~ChildProcess() {
  closeInput();
  if (out_ >= 0) ::close(out_);
  if (pid_ > 0 && !waited_) {
    kill();
    (void)wait();
  }
}

std::string ChildProcess::readLine() {
  std::string line;
  char c = 0;
  while (out_ >= 0) {
    ssize_t n = ::read(out_, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1 || c == '\n') break;
    line += c;
  }
  return line;
}

Result<std::size_t> ChildProcess::read(std::span<char> buf) {
  if (out_ < 0) return std::size_t(0);
  for (;;) {
    ssize_t n = ::read(out_, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(sysError("read", std::to_string(pid_), errno));
  }
}

void ChildProcess::signal(int sig) const {
  if (!reap_) return;
  std::lock_guard lock(*reap_);
  if (pid_ > 0 && !waited_) ::kill(group_ ? -pid_ : pid_, sig);
}

void ChildProcess::terminate() const {
  signal(SIGTERM);
}

void ChildProcess::kill() const {
  signal(SIGKILL);
}

namespace {

struct ProcessEntry {
  pid_t pid = 0, parent = 0, group = 0;
};

// The live processes of the system (zombies left out), from /proc.
std::vector<ProcessEntry> liveProcesses() {
  std::vector<ProcessEntry> out;
  for (const std::string& name : listFolder("/proc").value_or(std::vector<std::string>{})) {
    if (name.empty() ||
        !std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c); }))
      continue;
    std::string stat = ReadFile("/proc/" + name + "/stat").value_or(std::string());
    // "pid (name) state ppid pgrp ...": the name may hold anything, so the
    // fields are read after its last ')'.
    std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long parent = 0, group = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &parent, &group) != 3)
      continue;
    if (state == 'Z' || state == 'X') continue;
    out.push_back({static_cast<pid_t>(std::stol(name)), static_cast<pid_t>(parent),
                   static_cast<pid_t>(group)});
  }
  return out;
}

// True when the process has a descriptor on the pipe `link` ("pipe:[inode]").
bool holdsPipe(pid_t pid, const std::string& link) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  for (const std::string& fd : listFolder(dir).value_or(std::vector<std::string>{})) {
    char target[64];
    ssize_t n = ::readlink((dir + "/" + fd).c_str(), target, sizeof target);
    if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)) == link) return true;
  }
  return false;
}

}  // namespace

void ChildProcess::killAll() const {
  if (!reap_) return;
  std::lock_guard lock(*reap_);
  if (pid_ <= 0 || waited_) return;
  std::string pipe;
  struct stat st {};
  if (out_ >= 0 && ::fstat(out_, &st) == 0 && S_ISFIFO(st.st_mode))
    pipe = "pipe:[" + std::to_string(st.st_ino) + "]";
  const pid_t self = ::getpid();
  // Stops everything found until a look finds nothing new: stopped processes
  // neither fork nor exit, so the family stays as it was seen.
  std::vector<pid_t> found{pid_};
  ::kill(group_ ? -pid_ : pid_, SIGSTOP);
  ::kill(pid_, SIGSTOP);
  auto known = [&](pid_t p) { return std::find(found.begin(), found.end(), p) != found.end(); };
  for (int round = 0; round < 100; ++round) {
    std::vector<ProcessEntry> all = liveProcesses();
    std::erase_if(all, [&](const ProcessEntry& p) { return p.pid == self || known(p.pid); });
    const std::size_t before = found.size();
    auto take = [&](const ProcessEntry& p) {
      found.push_back(p.pid);
      ::kill(p.pid, SIGSTOP);
    };
    for (const ProcessEntry& p : all)
      if ((group_ && p.group == pid_) || (!pipe.empty() && holdsPipe(p.pid, pipe))) take(p);
    // Descendants, however deep, in as many passes as the family has levels.
    for (bool grew = true; grew;) {
      grew = false;
      for (const ProcessEntry& p : all)
        if (!known(p.pid) && known(p.parent)) {
          take(p);
          grew = true;
        }
    }
    if (found.size() == before) break;
  }
  ::kill(group_ ? -pid_ : pid_, SIGKILL);
  for (pid_t p : found)
    ::kill(p, SIGKILL);
}

Result<int> ChildProcess::wait() {
  if (pid_ <= 0 || waited_ || !reap_) return fail(sysError("wait", "", ECHILD));
  // Waits for the end without collecting the child, so that its number
  // stays its own while a signalling call may still be running.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0) {
    if (errno != EINTR) return fail(sysError("wait", std::to_string(pid_), errno));
  }
  std::lock_guard lock(*reap_);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return fail(sysError("wait", std::to_string(pid_), errno));
  }
  waited_ = true;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Status flushPath(const std::string& path) {
  FileHandle fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail(sysError("open", path, errno));
  // A file system that cannot flush this way (EINVAL) has nothing to flush.
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return fail(sysError("fsync", path, errno));
  return {};
}

namespace {

Status copyForBackup(const std::string& from, const std::string& to) {
  FileHandle in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return fail(sysError("open", from, errno));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return fail(sysError("stat", from, errno));
  FileHandle out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777));
  if (!out.valid()) return fail(sysError("create", to, errno));
  auto undo = [&](Error e) {
    out.reset();
    ::unlink(to.c_str());
    return fail(std::move(e));
  };
  std::vector<char> buf(kStreamBufferSize);
  for (;;) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return undo(sysError("read", from, errno));
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out.get(), buf.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return undo(sysError("write", to, errno));
      done += w;
    }
  }
  // The umask may have narrowed the bits given at creation.
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) return undo(sysError("chmod", to, errno));
  if (::fsync(out.get()) != 0) return undo(sysError("fsync", to, errno));
  if (Status closed = out.close(to); !closed) {
    ::unlink(to.c_str());
    return closed;
  }
  return {};
}

}  // namespace

Status keepSecondName(const std::string& from, const std::string& to) {
  if (::link(from.c_str(), to.c_str()) == 0) return {};
  int err = errno;
  // FAT-style file systems have no hard links; protected links refuse files
  // of others.
  if (err == EPERM || err == EOPNOTSUPP || err == ENOSYS || err == EMLINK)
    return copyForBackup(from, to);
  return fail(sysError("link", to, err));
}

namespace {

// The path a /proc link names, without the mark of a deleted file.
std::string procTarget(const std::string& link) {
  std::error_code ec;
  std::string t = std::filesystem::read_symlink(link, ec).string();
  if (ec) return {};
  constexpr std::string_view kDeleted = " (deleted)";
  if (t.ends_with(kDeleted)) t.resize(t.size() - kDeleted.size());
  return t;
}

}  // namespace

Result<std::vector<FolderUser>> processesUsing(const std::string& folder) {
  std::error_code ec;
  std::string root = std::filesystem::weakly_canonical(folder, ec).string();
  if (ec) return fail(sysError("realpath", folder, ec.value()));
  while (root.size() > 1 && root.back() == '/')
    root.pop_back();
  auto inside = [&](std::string_view p) {
    if (p.empty() || p.front() != '/') return false;
    if (root == "/") return true;
    return p == root || (p.starts_with(root) && p[root.size()] == '/');
  };

  std::vector<FolderUser> out;
  std::string self = std::to_string(::getpid());
  std::filesystem::directory_iterator procs("/proc", ec);
  if (ec) return fail(sysError("opendir", "/proc", ec.value()));
  for (const auto& entry : procs) {
    std::string pid = entry.path().filename().string();
    if (pid.empty() ||
        !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        pid == self)
      continue;
    std::string base = "/proc/" + pid;
    std::string exe = procTarget(base + "/exe");
    bool uses = inside(exe);
    if (!uses) {
      std::error_code fdEc;
      for (const auto& fd : std::filesystem::directory_iterator(base + "/fd", fdEc)) {
        if (inside(procTarget(fd.path().string()))) {
          uses = true;
          break;
        }
      }
    }
    if (!uses) {
      // Mapped files: a program run by an interpreter or a compatibility
      // layer maps the client's program and libraries without keeping them
      // open.
      std::ifstream maps(base + "/maps");
      std::string line;
      while (!uses && std::getline(maps, line)) {
        std::size_t slash = line.find('/');
        if (slash == std::string::npos) continue;
        std::string_view p = std::string_view(line).substr(slash);
        if (p.ends_with(" (deleted)")) p.remove_suffix(10);
        uses = inside(p);
      }
    }
    if (!uses) continue;
    FolderUser u{.pid = static_cast<std::uint32_t>(std::stoul(pid)), .program = exe};
    if (u.program.empty()) {
      std::ifstream comm(base + "/comm");
      std::getline(comm, u.program);
    }
    out.push_back(std::move(u));
  }
  return out;
}

bool folderAllowsPrograms(const std::string& path) {
  struct statvfs fs {};
  return ::statvfs(path.c_str(), &fs) == 0 && (fs.f_flag & ST_NOEXEC) == 0;
}

Result<int> runAsUser(std::uint32_t id, const std::function<int()>& body) {
  pid_t child = ::fork();
  if (child < 0) return fail(sysError("fork", "", errno));
  if (child == 0) {
    if (::setgid(static_cast<gid_t>(id)) != 0 || ::setuid(static_cast<uid_t>(id)) != 0)
      ::_exit(125);
    ::_exit(body());
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return fail(sysError("waitpid", "", errno));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace kelvo::platform
