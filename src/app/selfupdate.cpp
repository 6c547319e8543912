#include "app/selfupdate.h"

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "app/methods.h"
#include "base/io.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "updater/network.h"
#include "updater/rules.h"
#include "updater/signature.h"
#include "updater/version.h"

namespace kelvo {

using namespace std::chrono_literals;

namespace {

constexpr std::int64_t kMaxLauncherSize = 536870912;
constexpr auto kIdleLimit = 20s;
constexpr char kBadPackage[] = "Некорректный пакет лаунчера";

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

  auto got = client.get(dl, url);
  if (!got) return fail(stalled(got.error()));
  std::unique_ptr<Response> body = std::move(*got);
  if (body->status() != 200) return fail("HTTP %d", body->status());

  FolderGuard staging{JoinPath(app_.exeFolder(), ".kelvo-self-" + randomDecimal())};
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
  Status closed = file.close();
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
  TRY(app_.detachedStart(replacer,
                         {"--apply-update", self, update, sha256, std::to_string(env.processId)},
                         app_.exeFolder()));
  staging.keep = true;
  app_.quitForHandOver();
  return {};
}

Status applySelfUpdate(const std::vector<std::string>& args, const ProcessStart& start,
                       std::chrono::milliseconds waitLimit) {
  if (args.size() != 4) return fail("Неверные параметры обновления");
  const std::string& target = args[0];
  const std::string& staged = args[1];
  if (!platform::isAbsolutePath(target) || !platform::isAbsolutePath(staged) ||
      !platform::isProgramPath(target))
    return fail("Неверный путь EXE");
  FileDigest digest = TRY(DigestContext(Ctx::background(), staged));
  if (digest.SHA256 != args[2]) return fail("SHA-256 новой версии изменился");

  std::uint32_t pid = 0;
  const std::string& p = args[3];
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), pid);
  if (p.empty() || ec != std::errc() || end != p.data() + p.size())
    return fail("Неверный номер процесса: %s", p);

  platform::WaitOutcome outcome = TRY(platform::waitForProcessExit(pid, waitLimit));
  if (outcome != platform::WaitOutcome::Ended) return fail("Старый лаунчер не завершился");

  std::string backup = target + ".backup-" + platform::localTimeText("%Y%m%d-%H%M%S");
  TRY(platform::renamePath(target, backup, target));
  if (Status moved = platform::renamePath(staged, target, staged); !moved) {
    if (Status back = platform::renamePath(backup, target, backup); !back)
      return fail("%s; восстановите %s вручную: %s", moved.error().message(), backup,
                  back.error().message());
    return moved;
  }
  std::string dir = std::filesystem::path(target).parent_path().string();
  if (Status started = start(target, {}, dir); !started) {
    (void)platform::renamePath(target, staged, target);
    (void)platform::renamePath(backup, target, backup);
    return started;
  }
  return {};
}

}  // namespace kelvo
