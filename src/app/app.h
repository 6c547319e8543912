// The application object's core: the environment it runs in, its window,
// the one-operation-at-a-time lifecycle and the records it holds. The page
// talks to it through the bound-method table (methods.h), whose rows the
// command families bind: each family is a small class over this core in its
// own file (settings, update, launch, selfupdate, player_export, admin,
// upload, workshop).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/files.h"
#include "updater/model.h"

namespace kelvo {

inline constexpr std::string_view kPlayerKind = "player";
inline constexpr std::string_view kAdminKind = "admin";

class MethodTable;

// What the application needs from its window: events to the page and the
// window's own operations. The desktop shell and the test harness implement
// it. Every method may be called from any thread, several at once.
class AppWindow {
 public:
  virtual ~AppWindow() = default;
  // Sends a named event to the page; `payload` is a JSON text, empty for an
  // event without one. Events of one sender arrive in the order sent.
  virtual void event(std::string_view name, std::string_view payload) = 0;
  virtual void minimise() = 0;
  virtual void toggleMaximise() = 0;
  // Asks the window to close. The window asks its before-close hook (the
  // application's busy flag) first and stays open when it answers true.
  virtual void quit() = 0;
  // Native pickers; an empty text when the user cancels.
  virtual Result<std::string> chooseFolder(std::string_view title) = 0;
  virtual Result<std::string> chooseFile(std::string_view title, std::string_view filterName,
                                         std::string_view pattern) = 0;
  // Hands an address to the user's default browser.
  virtual Status openBrowser(std::string_view url) = 0;
};

// How the program was started; newApp fills it from the running process.
struct AppEnvironment {
  std::string kind{kPlayerKind};
  std::string version;
  std::string exePath;        // the running executable
  std::string userConfigDir;  // per-user configuration root ($XDG_CONFIG_HOME)
  std::string tempDir;        // the system temporary folder
  // The user's private runtime folder, where a failed self-update hand-over
  // leaves its error; empty when there is none.
  std::string runtimeDir;
  std::uint32_t processId = 0;
  // A file holding the player template as it is (the test harness, tests);
  // an empty text for none; when unset, the template carried inside the
  // running executable.
  std::optional<std::string> templateFile;
};

// The running process with the build's edition and version.
AppEnvironment processEnvironment(std::string kind, std::string version);

// The per-user data folder of an edition.
std::string dataFolderFor(const AppEnvironment& env);

// The two ways of starting a game program; replaceable for tests. `ended`
// is called once the started game has ended (on any thread, possibly before
// the start returns), or never when nothing can wait for it.
using GameStart =
    std::function<Status(const std::string& program, const std::vector<std::string>& args,
                         const std::function<void()>& ended)>;

// Starts a program detached from the launcher (the self-update replacer and
// the new launcher); replaceable for tests.
using ProcessStart = std::function<Status(
    const std::string& program, const std::vector<std::string>& args, const std::string& workDir)>;

// The publisher's signing key pair (administrator edition).
struct PublisherKeys {
  std::string privateKey;
  std::string publicKey;
  // A key file that exists but cannot be used; signing then fails with it
  // instead of replacing the publisher's keys.
  std::optional<Error> problem;
};

// The records the application holds. Every read or copy and every
// replacement goes through App::withHeld, under the one lock, for that
// moment only.
struct HeldRecords {
  Config config;  // the configuration in force
  // The release source; empty in the administrator edition and after a
  // failed resolution.
  Bootstrap bootstrap;
  std::string bootstrapSource;  // the label of the source record's origin
  std::string bootstrapError;   // why resolving the source failed, or ""
  // Why rolling back an interrupted update failed at start, or "" (cleared
  // by the next update that completes).
  std::string recoveryError;
  kelvo::Settings settings;
  AdminSettings admin;
  // What "admin.json" holds, while `admin` carries settings given for this
  // run only (the command line's options and password): writers of the file
  // then change both and store this one.
  std::optional<AdminSettings> storedAdmin;
  PublisherKeys keys;
  Progress last;  // the last progress record sent
  // The error a failed self-update hand-over left for this start, until the
  // start-up self-update reports it.
  std::string handOverError;
  // A hand-over failed before this start: the start-up self-update does not
  // try again in this start.
  bool handOverFailed = false;
};

class GameBook;

// One start of a game, followed from its start until the process ends.
class GameRun {
 public:
  explicit GameRun(std::shared_ptr<GameBook> book) : book_(std::move(book)) {}
  // The start succeeded.
  void started();
  // The game ended. May come before started().
  void ended();

 private:
  std::shared_ptr<GameBook> book_;
  bool started_ = false;  // guarded by the book's lock
  bool ended_ = false;
};

class App {
 public:
  explicit App(AppEnvironment env);
  // Cancels the running operation and waits for the background tasks.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // ---- window hooks ----
  // The window's start-up hook: from here on events reach the page.
  void startup(AppWindow* window);
  // The before-close hook.
  bool beforeClose() { return isBusy(); }
  // The window, or nullptr before start-up (and always in the source check).
  AppWindow* window() const { return window_.load(); }

  // ---- lifecycle ----
  Result<Ctx> begin();
  void end(const Status& result);
  void emit(const Progress& p);
  ProgressFn emitter();
  bool isBusy();
  // Starts a background task owned by the object. A finished task's thread
  // is joined by the next task to finish or start; the destructor waits for
  // the rest. The task may use the object but not whatever started it. An
  // error when the system cannot start a thread.
  Status startTask(std::function<void()> fn);
  // The background tasks whose threads are not joined yet (running ones
  // included).
  std::size_t heldTasks();
  // A self-update handing over to its replacer: clears the busy flag so that
  // the before-close hook lets the quit through, then asks the window to
  // quit. The operation still ends through `end`; until then it stays the
  // running one, so `begin` refuses and `end` ends this one, not another.
  void quitForHandOver();

  // ---- the game this launcher started ----
  // True while a game the launcher started runs. Each change is sent to
  // the page as the event "game" with {"running": true|false}.
  bool gameRunning() const;
  // Follows one game start; the run may outlive this object.
  std::shared_ptr<GameRun> followGame();

  // ---- the core's bound methods ----
  kelvo::State State();
  void Cancel();
  void WindowMinimize();
  void WindowToggleMaximize();
  Status WindowClose();
  // Binds the rows above.
  static void bind(MethodTable& table);

  // The bound-method table of this edition, assembled when the object was made.
  const MethodTable& methods() const { return *methods_; }

  // ---- held records ----
  // Runs `f` with the records under the lock. `f` only copies or replaces:
  // no I/O, no event, no call into the lifecycle.
  template <class F>
  decltype(auto) withHeld(F&& f) {
    std::lock_guard lock(mu);
    return std::forward<F>(f)(held_);
  }
  Config config() {
    return withHeld([](HeldRecords& h) { return h.config; });
  }
  kelvo::Settings settings() {
    return withHeld([](HeldRecords& h) { return h.settings; });
  }
  Bootstrap bootstrap() {
    return withHeld([](HeldRecords& h) { return h.bootstrap; });
  }
  std::string bootstrapLabel() {
    return withHeld([](HeldRecords& h) { return h.bootstrapSource; });
  }
  std::string bootstrapProblem() {
    return withHeld([](HeldRecords& h) { return h.bootstrapError; });
  }

  // ---- read-only facts ----
  const AppEnvironment& env() const { return env_; }
  const std::string& kind() const { return env_.kind; }
  const std::string& version() const { return env_.version; }
  bool isAdmin() const { return env_.kind == kAdminKind; }
  bool isPlayer() const { return env_.kind == kPlayerKind; }
  const std::string& dataFolder() const { return dataDir_; }
  const std::string& exeFolder() const { return exeDir_; }

  // ---- replaceable process starts (tests use fakes) ----
  GameStart normalStart;
  GameStart elevatedStart;
  ProcessStart detachedStart;

 private:
  const AppEnvironment env_;
  const std::string dataDir_;
  const std::string exeDir_;
  std::shared_ptr<const MethodTable> methods_;

  std::atomic<AppWindow*> window_{nullptr};
  // The one lock: guards the busy flag, the running operation's cancel and
  // the held records.
  std::mutex mu;
  bool busy_ = false;
  // The running operation is handing over to its replacer: not busy for the
  // before-close hook, but no new operation may start before it ends.
  bool handingOver_ = false;
  std::optional<Ctx> cancel_;  // the running operation's cancellable context
  HeldRecords held_;

  struct Task {
    std::thread thread;
    bool done = false;
  };
  // Moves the finished tasks out of `tasks_` into `out`; under `tasksMu_`.
  void takeFinished(std::list<Task>& out);
  // The end of a task's thread: marks it finished and joins the ones that
  // finished before it.
  void taskFinished(std::list<Task>::iterator self);
  std::mutex tasksMu_;
  std::list<Task> tasks_;
  std::shared_ptr<GameBook> games_;
};

// Builds the application object for the environment: data folder, defaults,
// stored settings and, by edition, the release source or the administrator's
// files.
std::unique_ptr<App> newApp(AppEnvironment env);

}  // namespace kelvo
