#include "app/selfupdate.h"

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <utility>

#include "app/methods.h"
#include "base/io.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "updater/network.h"
#include "updater/rate_limit.h"
#include "updater/rules.h"
#include "updater/signature.h"
#include "updater/version.h"

namespace kelvo {

using namespace std::chrono_literals;

namespace {

constexpr std::int64_t kMaxLauncherSize = 536870912;
constexpr auto kIdleLimit = 20s;
constexpr char kBadPackage[] = "Некорректный пакет лаунчера";
constexpr char kStagingPrefix[] = ".kelvo-self-";
// A hand-over of an earlier start failed; %s is the replacer's error.
constexpr char kHandOverFailed[] = "Новая версия лаунчера не установлена: %s";
// The new launcher failed right after the swap; %d is its exit code.
constexpr char kNewLauncherFailed[] =
    "Новая версия лаунчера завершилась сразу после запуска (код %d); возвращена прежняя версия";

bool acceptablePackage(const LauncherUpdate& l) {
  return l.Size >= 1 && l.Size <= kMaxLauncherSize && l.SHA256.size() == 64;
}

// Cancels a context when no data arrived for a while.
class IdleTimer {
 public:
  IdleTimer(Ctx target, Ctx::Clock::duration limit)
      : target_(std::move(target)), limit_(limit), deadline_(Ctx::Clock::now() + limit) {
    thread_ = std::thread([this] { loop(); });
  }
  ~IdleTimer() { stop(); }

  void touch() {
    std::lock_guard lock(m_);
    deadline_ = Ctx::Clock::now() + limit_;
  }
  void stop() {
    {
      std::lock_guard lock(m_);
      stopped_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  bool fired() const { return fired_.load(); }

 private:
  void loop() {
    std::unique_lock lock(m_);
    while (!stopped_) {
      if (Ctx::Clock::now() >= deadline_) {
        fired_ = true;
        lock.unlock();
        target_.cancel();
        return;
      }
      cv_.wait_until(lock, deadline_);
    }
  }

  Ctx target_;
  Ctx::Clock::duration limit_;
  std::mutex m_;
  std::condition_variable cv_;
  Ctx::Clock::time_point deadline_;
  bool stopped_ = false;
  std::atomic<bool> fired_{false};
  std::thread thread_;
};

// Staging folders of earlier tries: a failed hand-over leaves its folder
// with two copies of the launcher, and a replacer that is still watching
// the new launcher needs nothing from its folder any more.
void removeStagingLeftovers(const std::string& exeDir) {
  auto names = platform::listFolder(exeDir);
  if (!names) return;
  for (const std::string& name : *names) {
    if (!name.starts_with(kStagingPrefix)) continue;
    std::error_code ec;
    std::filesystem::remove_all(JoinPath(exeDir, name), ec);
  }
}

// Removes a folder with its contents when the scope ends, unless kept.
struct FolderGuard {
  std::string path;
  bool keep = false;
  ~FolderGuard() {
    if (keep || path.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

}  // namespace

void SelfUpdateCommands::bind(MethodTable& t) {
  t.add("SelfUpdate", &SelfUpdateCommands::SelfUpdate);
  t.add("AutoUpdateStartup", &SelfUpdateCommands::AutoUpdateStartup);
}

// The counter beside the downloaded file: it sees a copy of every chunk.
struct selfDownloadProgress : Writer {
  selfDownloadProgress(App& a, IdleTimer& timer, std::int64_t size)
      : app(a), idle(timer), total(size) {}
  Status write(std::string_view data) override {
    idle.touch();
    received += static_cast<std::int64_t>(data.size());
    auto now = Ctx::Clock::now();
    if (!last || now - *last >= 100ms || received >= total) {
      last = now;
      app.emit(Progress{.Phase = "downloading",
                        .Message = "Обновление лаунчера",
                        .Bytes = received,
                        .TotalBytes = total});
    }
    return {};
  }

  App& app;
  IdleTimer& idle;
  std::int64_t total;
  std::int64_t received = 0;
  std::optional<Ctx::Clock::time_point> last;
};

namespace {

// Writes every chunk to the file and to the progress counter.
struct TeeWriter : Writer {
  TeeWriter(Writer& a, Writer& b) : first(a), second(b) {}
  Status write(std::string_view data) override {
    TRY(first.write(data));
    return second.write(data);
  }
  Writer& first;
  Writer& second;
};

}  // namespace

Status SelfUpdateCommands::SelfUpdate() {
  if (!app_.isPlayer()) return fail("Самообновление предназначено для игрового лаунчера");
  LauncherUpdate l = app_.withHeld([](HeldRecords& h) { return h.config.Launcher; });
  if (!newer(l.Version, app_.version())) return fail("Новая версия лаунчера не опубликована");
  TRY(CheckURL(l.URL));
  if (!acceptablePackage(l)) return fail(kBadPackage);
  Ctx op = TRY(app_.begin());
  // The task outlives this view of the application; it keeps the application.
  App& app = app_;
  Status started = app.startTask([&app, op, l] {
    app.end(SelfUpdateCommands(app).stageSelf(op, l.Version, l.URL, l.SHA256, l.Size));
  });
  // A task that could not start ends the operation as a failed run would.
  if (!started) app.end(started);
  return {};
}

Result<bool> SelfUpdateCommands::AutoUpdateStartup() {
  if (!app_.isPlayer()) return fail("Обновление доступно только в лаунчере");
  // A hand-over that failed before this start is told once, and this start
  // does not try again: the same download would fail the same way at every
  // start.
  std::string left;
  bool failedBefore = false;
  app_.withHeld([&](HeldRecords& h) {
    left = std::exchange(h.handOverError, {});
    failedBefore = h.handOverFailed;
  });
  if (!left.empty()) {
    if (!app_.env().runtimeDir.empty())
      (void)platform::removeFile(JoinPath(app_.env().runtimeDir, kHandOverErrorFile));
    removeStagingLeftovers(app_.exeFolder());
    return fail(kHandOverFailed, left);
  }
  if (failedBefore) return false;
  LauncherUpdate l = app_.withHeld([](HeldRecords& h) { return h.config.Launcher; });
  if (!newer(l.Version, app_.version())) return false;
  TRY(CheckURL(l.URL));
  if (!acceptablePackage(l)) return fail(kBadPackage);
  Ctx op = TRY(app_.begin());
  Status st = stageSelf(op, l.Version, l.URL, l.SHA256, l.Size);
  app_.end(st);
  if (!st) return std::unexpected(st.error());
  return true;
}

Status SelfUpdateCommands::stageSelf(const Ctx& op, const std::string& version,
                                     const std::string& url, const std::string& sha256,
                                     std::int64_t size) {
  Ctx dl = Ctx::withCancel(op);
  IdleTimer idle(dl, kIdleLimit);
  app_.emit(Progress{.Phase = "downloading", .Message = "Загрузка новой версии лаунчера"});

  HttpOptions opt;
  opt.connectTimeout = 10s;
  opt.tlsHandshakeTimeout = 10s;
  opt.responseHeaderTimeout = 10s;
  opt.totalTimeout = 900s;
  opt.maxRedirects = 5;
  opt.userAgentVersion = app_.version();
  HttpClient client(opt);

  // A stall reported as a plain error, not as if the player had cancelled.
  auto stalled = [&](Error e) -> Error {
    if (idle.fired() && !op.done())
      return Error(
          "Загрузка новой версии лаунчера остановлена: сервер не присылает данные 20 секунд");
    return e;
  };

  // The player's speed limit holds for the launcher's own download too.
  RateLimiter::shared().setRate(app_.settings().SpeedLimit * kBytesPerMB);
  auto got = client.get(dl, url, RequestOptions{.limiter = &RateLimiter::shared()});
  if (!got) return fail(stalled(got.error()));
  std::unique_ptr<Response> body = std::move(*got);
  if (body->status() != 200) return fail("HTTP %d", body->status());

  removeStagingLeftovers(app_.exeFolder());
  FolderGuard staging{JoinPath(app_.exeFolder(), kStagingPrefix + randomDecimal())};
  if (Status made = platform::makeFolder(staging.path, 0755); !made) {
    staging.path.clear();
    return fail(made.error());
  }
  std::string update = JoinPath(staging.path, "update.exe");
  FileWriter file = TRY(FileWriter::create(update, FileWriter::Mode::Exclusive));
  selfDownloadProgress counter(app_, idle, size);
  TeeWriter both(file, counter);
  std::vector<char> buf(kStreamBufferSize);
  auto copied = copyN(*body, both, size + 1, buf);
  idle.stop();
  // On disk before the hand-over: the replacer renames it over the launcher.
  Status closed = copied ? file.sync() : Status{};
  if (closed) closed = file.close();
  body->close();
  if (!copied) return fail(stalled(copied.error()));
  TRY(closed);

  FileDigest digest = TRY(DigestContext(op, update));
  if (*copied != size || digest.SHA256 != sha256) return fail("Проверка новой версии не пройдена");
  std::string inside = TRY(executableVersion(update));
  if (inside != version) return fail("Версия внутри EXE не совпадает с опубликованной");

  app_.emit(Progress{.Phase = "self-restart", .Message = "Перезапуск лаунчера"});
  const AppEnvironment& env = app_.env();
  std::string self = env.exePath.empty() ? TRY(platform::executablePath()) : env.exePath;
  std::string replacer = JoinPath(staging.path, "replace.exe");
  TRY(copyFile(self, replacer));
  TRY(platform::makeExecutable(replacer));
  TRY(platform::makeExecutable(update));
  TRY(platform::flushPath(replacer));
  TRY(platform::flushPath(staging.path));
  std::vector<std::string> handOver{self, update, sha256, std::to_string(env.processId)};
  // What the replacer would refuse is refused here, while the launcher
  // still runs.
  TRY(checkHandOver(handOver));
  handOver.insert(handOver.begin(), "--apply-update");
  TRY(app_.detachedStart(replacer, handOver, app_.exeFolder()));
  staging.keep = true;
  app_.quitForHandOver();
  return {};
}

namespace {

// The target must be a program at an absolute path before anything else
// is looked at, and before the replacer would ever start it.
Status checkTarget(const std::vector<std::string>& args) {
  if (args.size() != 4) return fail("Неверные параметры обновления");
  if (!platform::isAbsolutePath(args[0]) || !platform::isAbsolutePath(args[1]) ||
      !platform::isProgramFile(args[0]))
    return fail("Неверный путь EXE");
  return {};
}

Result<std::uint32_t> parseProcessId(const std::string& p) {
  std::uint32_t pid = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), pid);
  if (p.empty() || ec != std::errc() || end != p.data() + p.size())
    return fail("Неверный номер процесса: %s", p);
  return pid;
}

Status checkDigest(const std::string& staged, const std::string& expected) {
  FileDigest digest = TRY(DigestContext(Ctx::background(), staged));
  if (digest.SHA256 != expected) return fail("SHA-256 новой версии изменился");
  return {};
}

std::string folderOf(const std::string& path) {
  return std::filesystem::path(path).parent_path().string();
}

// The swap. `restartOld` says whether the old launcher is whole at its path
// and should run again after this failed (once its process has ended).
Status replaceLauncher(const std::vector<std::string>& args, const ReplacerHooks& hooks,
                       std::uint32_t& oldPid, bool& restartOld) {
  TRY(checkTarget(args));
  const std::string& target = args[0];
  const std::string& staged = args[1];
  std::string dir = folderOf(target);
  oldPid = TRY(parseProcessId(args[3]));
  restartOld = true;
  TRY(checkDigest(staged, args[2]));

  platform::WaitOutcome outcome = TRY(platform::waitForProcessExit(oldPid, hooks.waitLimit));
  if (outcome != platform::WaitOutcome::Ended) {
    restartOld = false;  // it still runs
    return fail("Старый лаунчер не завершился");
  }

  // The backup is a second name of the old launcher, and the new file then
  // replaces the launcher's name in one rename: at every moment the path
  // names a whole launcher, the old or the new one.
  std::string backup = target + ".backup-" + platform::localTimeText("%Y%m%d-%H%M%S");
  TRY(platform::keepSecondName(target, backup));
  if (Status flushed = platform::flushPath(dir); !flushed) {
    (void)platform::removeFile(backup);
    return flushed;
  }
  TRY(platform::flushPath(staged));
  if (Status moved = platform::renamePath(staged, target, staged); !moved) {
    (void)platform::removeFile(backup);
    return moved;
  }
  restartOld = false;
  // The swap is done either way; a folder that cannot be flushed now still
  // names a whole launcher after a power loss.
  (void)platform::flushPath(dir);

  auto watched = hooks.start(target, {}, dir, hooks.watch);
  std::optional<Error> broken;
  if (!watched)
    broken = watched.error();
  else if (watched->has_value() && **watched != 0)
    broken = Error(strf(kNewLauncherFailed, **watched));
  if (!broken) return {};

  // Put the old launcher back; the new file keeps its staged name.
  (void)platform::keepSecondName(target, staged);
  if (Status back = platform::renamePath(backup, target, target); !back)
    return fail("%s; восстановите %s вручную: %s", broken->message(), backup,
                back.error().message());
  (void)platform::flushPath(dir);
  restartOld = true;
  return fail(*broken);
}

}  // namespace

Status checkHandOver(const std::vector<std::string>& args) {
  TRY(checkTarget(args));
  TRY(parseProcessId(args[3]));
  return checkDigest(args[1], args[2]);
}

Status applySelfUpdate(const std::vector<std::string>& args, const ReplacerHooks& hooks) {
  std::uint32_t oldPid = 0;
  bool restartOld = false;
  Status st = replaceLauncher(args, hooks, oldPid, restartOld);
  if (st) return {};
  if (hooks.report) hooks.report(st.error());
  // The old launcher runs again and shows the error, instead of the player
  // finding no launcher window at all.
  if (restartOld) {
    auto gone = platform::waitForProcessExit(oldPid, hooks.waitLimit);
    if (gone && *gone == platform::WaitOutcome::Ended)
      (void)hooks.start(args[0], {}, folderOf(args[0]), std::chrono::milliseconds(0));
  }
  return st;
}

}  // namespace kelvo
