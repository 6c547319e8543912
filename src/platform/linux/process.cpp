#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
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

bool isProgramPath(std::string_view path) {
  std::size_t slash = path.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return !name.empty();
  std::string_view ext = name.substr(dot);
  if (ext.size() != 4) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    char c = ext[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != ".exe"[i]) return false;
  }
  return true;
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

// Spawns without waiting; a detached reaper collects the exit status so no
// zombie is left behind.
Status spawnDetached(const std::string& program, const std::vector<std::string>& argv,
                     const std::string& workDir) {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  for (int fd = 0; fd < 3; ++fd)
    posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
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
  if (rc != 0) return fail(sysError("start", program, rc));
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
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
  return spawnDetached(program, argv, workDir);
}

Status startElevated(const std::string& program, const std::vector<std::string>& args,
                     const std::string& workDir) {
  std::string pkexec = findInPath("pkexec");
  if (pkexec.empty())
    return fail("Запуск с правами администратора недоступен: не найдена программа pkexec");
  std::vector<std::string> argv{pkexec, program};
  argv.insert(argv.end(), args.begin(), args.end());
  return spawnDetached(pkexec, argv, workDir);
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
  for (char** e = environ; *e; ++e)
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
  }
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

void ChildProcess::terminate() const {
  if (pid_ > 0 && !waited_) ::kill(group_ ? -pid_ : pid_, SIGTERM);
}

void ChildProcess::kill() const {
  if (pid_ > 0 && !waited_) ::kill(group_ ? -pid_ : pid_, SIGKILL);
}

Result<int> ChildProcess::wait() {
  if (pid_ <= 0 || waited_) return fail(sysError("wait", "", ECHILD));
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return fail(sysError("wait", std::to_string(pid_), errno));
  }
  waited_ = true;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace kelvo::platform
