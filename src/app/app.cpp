#include "app/app.h"

#include <filesystem>
#include <system_error>

#include "app/launch.h"
#include "app/methods.h"
#include "app/texts.h"
#include "platform/platform.h"

namespace kelvo {

namespace {

constexpr char kCloseRefused[] = "Сначала отмените текущую операцию";
constexpr char kReady[] = "Готов к работе";
constexpr char kNoSource[] = "Источник обновлений ещё не настроен в админке";

}  // namespace

// The games a launcher started that still run. Shared with the waits for
// those games, which may end after the application object is gone; the
// count, its change and the event that tells the page happen together under
// one lock, so the events arrive in the order of the changes.
class GameBook {
 public:
  explicit GameBook(App* app) : app_(app) {}
  // Under `m`.
  void change(int delta) {
    bool was = running_ > 0;
    running_ += delta;
    bool now = running_ > 0;
    if (was == now || !app_) return;
    if (AppWindow* w = app_->window())
      w->event("game", now ? R"({"running":true})" : R"({"running":false})");
  }
  bool running() {
    std::lock_guard lock(m);
    return running_ > 0;
  }
  void detach() {
    std::lock_guard lock(m);
    app_ = nullptr;
  }
  std::mutex m;

 private:
  App* app_;
  int running_ = 0;
};

void GameRun::started() {
  std::lock_guard lock(book_->m);
  if (started_) return;
  started_ = true;
  if (!ended_) book_->change(+1);
}

void GameRun::ended() {
  std::lock_guard lock(book_->m);
  if (ended_) return;
  ended_ = true;
  if (started_) book_->change(-1);
}

App::App(AppEnvironment env)
    : env_(std::move(env)),
      dataDir_(dataFolderFor(env_)),
      exeDir_(std::filesystem::path(env_.exePath).parent_path().string()),
      methods_(std::make_shared<const MethodTable>(assembleMethods(env_.kind))) {
  normalStart = normalGameStart;
  elevatedStart = elevatedGameStart;
  detachedStart = platform::startDetached;
  games_ = std::make_shared<GameBook>(this);
}

App::~App() {
  games_->detach();
  Cancel();
  // A task that finishes meanwhile joins the ones it took out of the list;
  // it is itself joined here or by the one that took it.
  for (;;) {
    std::list<Task> tasks;
    {
      std::lock_guard lock(tasksMu_);
      tasks.swap(tasks_);
    }
    if (tasks.empty()) break;
    for (Task& t : tasks)
      if (t.thread.joinable()) t.thread.join();
  }
}

void App::takeFinished(std::list<Task>& out) {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    auto next = std::next(it);
    if (it->done) out.splice(out.end(), tasks_, it);
    it = next;
  }
}

void App::taskFinished(std::list<Task>::iterator self) {
  std::list<Task> finished;
  {
    std::lock_guard lock(tasksMu_);
    takeFinished(finished);
    self->done = true;
  }
  for (Task& t : finished)
    t.thread.join();
}

Status App::startTask(std::function<void()> fn) {
  std::list<Task> finished;
  Status started;
  {
    std::lock_guard lock(tasksMu_);
    takeFinished(finished);
    auto it = tasks_.emplace(tasks_.end());
    try {
      // The thread cannot reach its own entry before the lock is released.
      it->thread = std::thread([this, it, fn = std::move(fn)]() mutable {
        fn();
        fn = nullptr;  // what the task holds goes before it counts as finished
        taskFinished(it);
      });
    } catch (const std::system_error& e) {
      tasks_.erase(it);
      started = fail(Error::wrap("Не удалось запустить операцию: %w",
                                 sysError("start thread", "", e.code().value())));
    }
  }
  for (Task& t : finished)
    t.thread.join();
  return started;
}

std::size_t App::heldTasks() {
  std::lock_guard lock(tasksMu_);
  return tasks_.size();
}

bool App::gameRunning() const {
  return games_->running();
}

std::shared_ptr<GameRun> App::followGame() {
  return std::make_shared<GameRun>(games_);
}

void App::startup(AppWindow* window) {
  window_.store(window);
}

// ---- lifecycle ----

Result<Ctx> App::begin() {
  std::lock_guard lock(mu);
  if (busy_ || handingOver_) return fail(texts::kOperationRunning);
  Ctx op = Ctx::withCancel(Ctx::background());
  cancel_ = op;
  busy_ = true;
  return op;
}

void App::end(const Status& result) {
  {
    std::lock_guard lock(mu);
    busy_ = false;
    handingOver_ = false;
    cancel_.reset();
  }
  if (!result) {
    const Error& e = result.error();
    emit(Progress{.Phase = e.is(Code::Canceled) ? "cancelled" : "error", .Message = e.message()});
  }
  if (AppWindow* w = window()) w->event("idle", "");
}

void App::emit(const Progress& p) {
  {
    std::lock_guard lock(mu);
    held_.last = p;
  }
  if (AppWindow* w = window()) w->event("progress", json::compact(p));
}

ProgressFn App::emitter() {
  return [this](const Progress& p) { emit(p); };
}

bool App::isBusy() {
  std::lock_guard lock(mu);
  return busy_;
}

void App::quitForHandOver() {
  {
    std::lock_guard lock(mu);
    busy_ = false;
    handingOver_ = true;
  }
  if (AppWindow* w = window()) w->quit();
}

void App::Cancel() {
  std::optional<Ctx> c;
  {
    std::lock_guard lock(mu);
    c = cancel_;
  }
  // Cancelling runs the operation's callbacks, which must not find `mu` held.
  if (c) c->cancel();
}

kelvo::State App::State() {
  std::lock_guard lock(mu);
  kelvo::State s;
  s.Kind = env_.kind;
  s.Version = env_.version;
  s.Config = held_.config;
  s.Settings = held_.settings;
  s.Admin = held_.admin;
  for (UploadServer& srv : s.Admin.Upload.Servers) {
    srv.HasPassword = !srv.ProtectedPassword.empty();
    srv.Password.clear();
    srv.ProtectedPassword.clear();
    srv.ClearPassword = false;
  }
  s.Configured = !held_.bootstrap.ConfigURL.empty();
  s.Busy = busy_;
  s.Progress = held_.last;
  std::string problem = held_.bootstrapError;
  if (!held_.recoveryError.empty()) problem += (problem.empty() ? "" : "; ") + held_.recoveryError;
  s.Message = !problem.empty() ? problem : s.Configured ? kReady : kNoSource;
  return s;
}

// ---- window ----

void App::WindowMinimize() {
  if (AppWindow* w = window()) w->minimise();
}

void App::WindowToggleMaximize() {
  if (!isAdmin()) return;
  if (AppWindow* w = window()) w->toggleMaximise();
}

Status App::WindowClose() {
  if (isBusy()) return fail(kCloseRefused);
  if (AppWindow* w = window()) w->quit();
  return {};
}

void App::bind(MethodTable& t) {
  t.add("State", &App::State);
  t.add("Cancel", &App::Cancel);
  t.add("WindowMinimize", &App::WindowMinimize);
  t.add("WindowToggleMaximize", &App::WindowToggleMaximize);
  t.add("WindowClose", &App::WindowClose);
}

}  // namespace kelvo
