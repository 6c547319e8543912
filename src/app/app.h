// The application object: the only thing the pages talk to. Its public
// methods are bound to the page by name (see bridge.h); long work runs as one
// operation at a time with progress events and one "idle" at its end.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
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
  std::uint32_t processId = 0;
};

// The running process with the build's edition and version.
AppEnvironment processEnvironment(std::string kind, std::string version);

// The two ways of starting a game program; replaceable for tests.
using GameStart =
    std::function<Status(const std::string& program, const std::vector<std::string>& args)>;

// Starts a program detached from the launcher (the self-update replacer and
// the new launcher); replaceable for tests.
using ProcessStart = std::function<Status(
    const std::string& program, const std::vector<std::string>& args, const std::string& workDir)>;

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

  // ---- lifecycle ----
  Result<Ctx> begin();
  void end(const Status& result);
  void emit(const Progress& p);
  ProgressFn emitter();
  bool isBusy();

  // ---- bound methods ----
  kelvo::State State();
  void Cancel();
  void WindowMinimize();
  void WindowToggleMaximize();
  Status WindowClose();

  Status OpenURL(const std::string& url);
  Status SaveSettings(kelvo::Settings s);
  Result<std::string> ChooseFolder();
  Result<std::string> ChooseExe();
  Status ClearCache();

  Status Refresh();
  Status RefreshStartup();
  Status StartUpdate(const std::string& mode);
  Result<LaunchResult> Launch();

  Status SelfUpdate();
  Result<bool> AutoUpdateStartup();

  // Administrator commands built elsewhere; in the player edition each
  // answers its refusal.
  Result<std::string> CreatePlayerExe(const std::string& folder);
  Result<std::string> ExportConfig(const std::string& folder);
  Status PrepareLauncher(const std::string& exe, const std::string& output,
                         const std::string& address, const std::string& version);
  Status SaveAdmin(AdminSettings a);
  Status Pack();
  Status UploadPackage();
  Result<std::string> TestUploadConnection();
  Result<std::string> ProbeUploadFingerprint();
  Result<WorkshopState> GetWorkshop();
  Status SetWorkshopRoot(const std::string& folder);
  Status SaveInterface(InterfaceConfig ic);
  Result<WorkshopRelease> BuildWorkshop();
  Status PublishWorkshop(bool withExecutable);

  // ---- steps used by the entry and by other commands ----
  // The source check mode: writes the report to `reportPath`.
  void checkSource(const std::string& reportPath);
  Status refresh(Ctx::Clock::duration limit);
  Status stageSelf(const Ctx& op, const std::string& version, const std::string& url,
                   const std::string& sha256, std::int64_t size);

  // ---- read-only facts ----
  const std::string& kind() const { return env_.kind; }
  const std::string& version() const { return env_.version; }
  bool isAdmin() const { return env_.kind == kAdminKind; }
  bool isPlayer() const { return env_.kind == kPlayerKind; }
  const std::string& dataFolder() const { return dataDir; }
  std::string bootstrapLabel() const { return bootstrapSource; }
  std::string bootstrapProblem() const { return bootstrapError; }

  // ---- replaceable process starts (tests use fakes) ----
  GameStart normalStart;
  GameStart elevatedStart;
  ProcessStart detachedStart;

 private:
  friend std::unique_ptr<App> newApp(AppEnvironment env);

  // The settings and the configuration in force, copied under the lock, with
  // the profile they select and its folder ("" when none is chosen).
  struct ClientChoice {
    kelvo::Settings settings;
    Config config;
    Profile profile;
    std::string folder;
  };
  Result<ClientChoice> selectedClient();

  // Starts a background task owned by the object.
  void go(std::function<void()> fn);

  AppEnvironment env_;

  // The fields below keep their roles from the design: `ctx` is the window,
  // `mu` guards busy/cancel/last/config/settings/admin.
  std::atomic<AppWindow*> ctx{nullptr};
  std::mutex mu;
  bool busy = false;
  std::optional<Ctx> cancel;  // the running operation's cancellable context
  Config config;
  Bootstrap bootstrap;
  kelvo::Settings settings;
  AdminSettings admin;
  std::string dataDir;
  std::string exeDir;
  std::string privateKey;
  std::string publicKey;
  Progress last;
  std::string bootstrapSource;
  std::string bootstrapError;
  // A key file that exists but cannot be used; signing then fails with it
  // instead of replacing the publisher's keys.
  std::optional<Error> keysError;

  std::mutex tasksMu_;
  std::vector<std::thread> tasks_;
};

// Builds the application object for the environment: data folder, defaults,
// stored settings and, by edition, the release source or the administrator's
// files.
std::unique_ptr<App> newApp(AppEnvironment env);

// ---- pieces with their own tests ----

// The per-user data folder of an edition.
std::string dataFolderFor(const AppEnvironment& env);
Config defaultConfig();
kelvo::Settings defaultSettings(const std::string& exeDir);
AdminSettings defaultAdminSettings();
InterfaceConfig defaultInterface();

struct BootstrapResult {
  Bootstrap record;
  std::string label;
  std::optional<Error> error;
};
BootstrapResult loadPlayerBootstrap(const std::string& exePath, const std::string& dataDir);

// Launch helpers.
std::string gameArguments(const std::vector<std::string>& args);
Status startGame(const std::string& program, const std::vector<std::string>& args,
                 const GameStart& normal, const GameStart& elevated);
Status normalGameStart(const std::string& program, const std::vector<std::string>& args);
Status elevatedGameStart(const std::string& program, const std::vector<std::string>& args);

// The replacer step of a self-update ("--apply-update" and its arguments).
// `start` launches the new executable; `waitLimit` bounds the wait for the
// old process.
Status applySelfUpdate(const std::vector<std::string>& args, const ProcessStart& start,
                       std::chrono::milliseconds waitLimit = std::chrono::milliseconds(60000));

}  // namespace kelvo
