#include "app/app.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>

#include "base/sha256.h"
#include "base/text.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "updater/pack.h"
#include "updater/signature.h"

namespace kelvo {

namespace {

constexpr char kBusyMessage[] = "Операция уже выполняется";
constexpr char kCloseRefused[] = "Сначала отмените текущую операцию";
constexpr char kReady[] = "Готов к работе";
constexpr char kNoSource[] = "Источник обновлений ещё не настроен в админке";

std::string parentFolder(const std::string& path) {
  return std::filesystem::path(path).parent_path().string();
}

bool entryExists(const std::string& path) {
  auto info = platform::fileInfo(path, platform::Links::Stat);
  return info && info->exists();
}

}  // namespace

AppEnvironment processEnvironment(std::string kind, std::string version) {
  AppEnvironment env;
  env.kind = std::move(kind);
  env.version = std::move(version);
  if (auto p = platform::executablePath()) env.exePath = *p;
  env.userConfigDir = platform::userConfigDir();
  env.tempDir = platform::tempDir();
  env.processId = platform::processId();
  return env;
}

std::string dataFolderFor(const AppEnvironment& env) {
  std::string root = JoinPath(env.userConfigDir, "KelvoOwnLauncher");
  if (env.kind == kAdminKind) return JoinPath(root, "admin");
  Sha256 h;
  h.update(lowerText(parentFolder(env.exePath)));
  return JoinPath(JoinPath(root, "player"), h.hex().substr(0, 12));
}

Config defaultConfig() {
  Config c;
  c.Schema = 1;
  c.Profiles = {
      Profile{.ID = "interlude",
              .Name = "Interlude",
              .Executable = "system/l2.exe",
              .Arguments = List<std::string>::emptyList()},
      Profile{.ID = "classic",
              .Name = "Classic",
              .Executable = "system_ru/l2.exe",
              .EnglishExecutable = "system_en/l2.exe",
              .Arguments = List<std::string>::emptyList()},
  };
  c.News = {News{.Title = "Телеграм бонус",
                 .Text = "Ежедневный разыгрывыш Donate Coin с автовыдачей! Всем участникам 100% "
                         "гарантированный бонус ПА и ПБ!",
                 .URL = "https://t.me/kelvo_game/1",
                 .Date = "05.03.2026",
                 .Image = "assets/news/img.png"}};
  return c;
}

Settings defaultSettings(const std::string& exeDir) {
  Settings s;
  s.Selected = "interlude";
  if (entryExists(platform::joinNative(exeDir, "system_ru/l2.exe"))) s.Selected = "classic";
  s.Folders = Map<std::string>::emptyMap();
  s.Folders[s.Selected] = exeDir;
  s.Concurrent = 4;
  s.Cache = true;
  s.Language = "ru";
  s.AfterLaunch = "minimize";
  return s;
}

AdminSettings defaultAdminSettings() {
  AdminSettings a;
  a.Config = defaultConfig();
  a.Pack.Compression = "zstd-balanced";
  a.Pack.ReuseArchives = true;
  a.Pack.Profile = "interlude";
  a.Pack.Kind = "patch";
  a.Pack.Version = localTimeText("%Y.%m.%d");
  a.Pack.Bases = List<std::string>::emptyList();
  a.Pack.Exclude = alwaysExcluded();
  a.Pack.Preserve = {"system/Option.ini",    "system/User.ini",    "system/WindowsInfo.ini",
                     "system_ru/Option.ini", "system_ru/User.ini", "system_ru/WindowsInfo.ini",
                     "system_en/Option.ini", "system_en/User.ini", "system_en/WindowsInfo.ini"};
  a.Upload.AfterPack = false;
  a.Upload.IncludeConfig = true;
  return a;
}

InterfaceConfig defaultInterface() {
  InterfaceConfig ic;
  ic.ServerOrder = {1, 2, 3, 4};
  ic.Servers = {
      ServerCard{.ID = 1, .Rate = 20, .Status = "soon"},
      ServerCard{.ID = 2,
                 .Name = "Kelvo Eternal",
                 .Rate = 101,
                 .Status = "start",
                 .StartDate = "14.08.2026",
                 .OBTDate = "12.08.2026"},
      ServerCard{.ID = 3, .Rate = 1200, .Status = "soon"},
      ServerCard{.ID = 4, .Rate = 100, .Status = "soon"},
  };
  ic.Links = Map<std::string>::emptyMap();
  ic.Links["account"] = "https://kelvo-game.example/account";
  ic.Links["registration"] = "https://kelvo-game.example/register";
  ic.Links["support"] = "https://t.me/kelvo_support";
  ic.Links["streams"] = "https://kelvo-game.example/streams";
  ic.Links["donate"] = "https://kelvo-game.example/donate";
  ic.Links["telegram"] = "https://t.me/kelvo_game";
  ic.Links["discord"] = "https://discord.gg/kelvo";
  ic.SidebarCollapsed = false;
  return ic;
}

// ---------------------------------------------------------------------------

App::App(AppEnvironment env) : env_(std::move(env)) {
  normalStart = normalGameStart;
  elevatedStart = elevatedGameStart;
  detachedStart = platform::startDetached;
}

App::~App() {
  Cancel();
  std::vector<std::thread> tasks;
  {
    std::lock_guard lock(tasksMu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks)
    if (t.joinable()) t.join();
}

std::unique_ptr<App> newApp(AppEnvironment env) {
  auto app = std::make_unique<App>(std::move(env));
  App& a = *app;
  a.exeDir = parentFolder(a.env_.exePath);
  a.dataDir = dataFolderFor(a.env_);
  (void)MakeFolders(a.dataDir, 0700);

  a.config = defaultConfig();
  a.settings = defaultSettings(a.exeDir);
  if (auto text = ReadFile(JoinPath(a.dataDir, "settings.json")))
    (void)json::parse(*text, a.settings);
  if (a.settings.Folders.null()) a.settings.Folders = Map<std::string>::emptyMap();

  if (a.isPlayer()) {
    BootstrapResult b = loadPlayerBootstrap(a.env_.exePath, a.dataDir);
    a.bootstrapSource = b.label;
    if (b.error) {
      a.bootstrapError = b.error->message();
      a.bootstrap = {};
    } else {
      a.bootstrap = b.record;
    }
  }

  a.admin = defaultAdminSettings();
  if (a.isAdmin()) {
    if (auto text = ReadFile(JoinPath(a.dataDir, "admin.json"))) (void)json::parse(*text, a.admin);
    std::string keys = JoinPath(a.dataDir, "publisher-keys.json");
    if (entryExists(keys)) {
      if (auto pair = readKeyFile(keys)) {
        a.privateKey = pair->Private;
        a.publicKey = pair->Public;
      } else {
        a.keysError = pair.error();
      }
    }
  }
  return app;
}

void App::go(std::function<void()> fn) {
  std::lock_guard lock(tasksMu_);
  tasks_.emplace_back(std::move(fn));
}

void App::startup(AppWindow* window) {
  ctx.store(window);
}

Result<App::ClientChoice> App::selectedClient() {
  ClientChoice c;
  {
    std::lock_guard lock(mu);
    c.settings = settings;
    c.config = config;
  }
  auto p = std::find_if(c.config.Profiles.begin(), c.config.Profiles.end(),
                        [&](const Profile& p) { return p.ID == c.settings.Selected; });
  if (p == c.config.Profiles.end()) return fail("Клиент не найден");
  c.profile = *p;
  if (auto it = c.settings.Folders.find(p->ID); it != c.settings.Folders.end())
    c.folder = it->second;
  return c;
}

// ---- lifecycle ----

Result<Ctx> App::begin() {
  std::lock_guard lock(mu);
  if (busy) return fail(kBusyMessage);
  Ctx op = Ctx::withCancel(Ctx::background());
  cancel = op;
  busy = true;
  return op;
}

void App::end(const Status& result) {
  {
    std::lock_guard lock(mu);
    busy = false;
    cancel.reset();
  }
  if (!result) {
    const Error& e = result.error();
    emit(Progress{.Phase = e.is(Code::Canceled) ? "cancelled" : "error", .Message = e.message()});
  }
  if (AppWindow* w = ctx.load()) w->event("idle", "");
}

void App::emit(const Progress& p) {
  {
    std::lock_guard lock(mu);
    last = p;
  }
  if (AppWindow* w = ctx.load()) w->event("progress", json::compact(p));
}

ProgressFn App::emitter() {
  return [this](const Progress& p) { emit(p); };
}

bool App::isBusy() {
  std::lock_guard lock(mu);
  return busy;
}

void App::Cancel() {
  std::optional<Ctx> c;
  {
    std::lock_guard lock(mu);
    c = cancel;
  }
  // Cancelling runs the operation's callbacks, which must not find `mu` held.
  if (c) c->cancel();
}

kelvo::State App::State() {
  std::lock_guard lock(mu);
  kelvo::State s;
  s.Kind = env_.kind;
  s.Version = env_.version;
  s.Config = config;
  s.Settings = settings;
  s.Admin = admin;
  for (UploadServer& srv : s.Admin.Upload.Servers) {
    srv.HasPassword = !srv.ProtectedPassword.empty();
    srv.Password.clear();
    srv.ProtectedPassword.clear();
    srv.ClearPassword = false;
  }
  s.Configured = !bootstrap.ConfigURL.empty();
  s.Busy = busy;
  s.Progress = last;
  s.Message = !bootstrapError.empty() ? bootstrapError : s.Configured ? kReady : kNoSource;
  return s;
}

// ---- window ----

void App::WindowMinimize() {
  if (AppWindow* w = ctx.load()) w->minimise();
}

void App::WindowToggleMaximize() {
  if (!isAdmin()) return;
  if (AppWindow* w = ctx.load()) w->toggleMaximise();
}

Status App::WindowClose() {
  if (isBusy()) return fail(kCloseRefused);
  if (AppWindow* w = ctx.load()) w->quit();
  return {};
}

}  // namespace kelvo
