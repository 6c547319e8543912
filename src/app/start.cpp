// The start of the application: its environment and data folder, the
// default records, and newApp loading the stored ones over them.
#include "app/start.h"

#include <filesystem>

#include "app/app.h"
#include "app/keys.h"
#include "app/selfupdate.h"
#include "app/source.h"
#include "base/sha256.h"
#include "base/text.h"
#include "platform/files.h"
#include "platform/net.h"
#include "platform/platform.h"
#include "updater/install.h"
#include "updater/pack.h"
#include "updater/signature.h"

namespace kelvo {

namespace {

std::string parentFolder(const std::string& path) {
  return std::filesystem::path(path).parent_path().string();
}

// A path that cannot be looked at counts as absent.
bool entryExists(const std::string& path) {
  auto info = platform::fileInfo(path, platform::Links::Stat);
  return info && info->exists();
}

}  // namespace

// Failed lookups leave exePath or runtimeDir empty instead of stopping the start. stageSelf asks
// for the executable path again when it is empty, and newApp looks for no hand-over error without
// a runtime folder.
AppEnvironment processEnvironment(std::string kind, std::string version) {
  AppEnvironment env;
  env.kind = std::move(kind);
  env.version = std::move(version);
  if (auto p = platform::executablePath()) env.exePath = *p;
  env.userConfigDir = platform::userConfigDir();
  env.tempDir = platform::tempDir();
  if (auto run = platform::privateRuntimeFolder()) env.runtimeDir = *run;
  env.processId = platform::processId();
  return env;
}

// The admin edition has one data folder wherever it is run from. A player launcher has one for
// each folder it sits in, so copies beside different clients keep separate settings. Changing how
// the name is made would leave existing players' settings behind.
std::string dataFolderFor(const AppEnvironment& env) {
  std::string root = JoinPath(env.userConfigDir, "KelvoOwnLauncher");
  if (env.kind == kAdminKind) return JoinPath(root, "admin");
  Sha256 h;
  // Only the parent folder is hashed, in lower case: C:\Games\Kelvo and c:\games\kelvo give the
  // same 12 digits, and renaming the executable changes nothing, but moving it to another folder
  // starts with fresh data.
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

// Assumes that the launcher sits in a client's folder, so that folder is given to the selected
// profile and the other profile gets none. The values set here must stay within what SaveSettings
// accepts, such as 1 to 20 for Concurrent.
Settings defaultSettings(const std::string& exeDir) {
  Settings s;
  s.Selected = "interlude";
  // system_ru/l2.exe is the executable of the classic profile in defaultConfig, so its presence
  // beside the launcher tells the two clients apart.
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
  // Year first, with two-digit month and day, so versions from later days also sort later as text.
  a.Pack.Version = platform::localTimeText("%Y.%m.%d");
  a.Pack.Bases = List<std::string>::emptyList();
  a.Pack.Exclude = alwaysExcluded();
  // The same three files for each folder the default profiles start from: system for interlude,
  // system_ru and system_en for classic.
  a.Pack.Preserve = {"system/Option.ini",    "system/User.ini",    "system/WindowsInfo.ini",
                     "system_ru/Option.ini", "system_ru/User.ini", "system_ru/WindowsInfo.ini",
                     "system_en/Option.ini", "system_en/User.ini", "system_en/WindowsInfo.ini"};
  a.Upload.AfterPack = false;
  a.Upload.IncludeConfig = true;
  return a;
}

InterfaceConfig defaultInterface() {
  InterfaceConfig ic;
  // The order refers to the cards below by ID, so the two lists have to be changed together.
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

// Everything is gathered in a local record and handed to the application in one step at the end,
// so no half-loaded state can be seen. Problems along the way do not stop the start; those the
// user must learn of are kept as text or errors in the record.
std::unique_ptr<App> newApp(AppEnvironment env) {
  auto app = std::make_unique<App>(std::move(env));
  const std::string& dataDir = app->dataFolder();
  (void)MakeFolders(dataDir, 0700);

  HeldRecords h;
  h.config = defaultConfig();
  h.settings = defaultSettings(app->exeFolder());
  // A missing or unreadable file is normal, as on a first start, and leaves the defaults; a parse
  // error does not stop the start either.
  if (auto text = ReadFile(JoinPath(dataDir, "settings.json")))
    (void)json::parse(*text, h.settings);
  // The stored file may have put a null over the default map, and the recovery below walks it.
  if (h.settings.Folders.null()) h.settings.Folders = Map<std::string>::emptyMap();
  // An update the launcher did not finish (killed, power lost) is rolled back
  // before the window can start anything; a failure shows on the page.
  if (app->isPlayer())
    for (const auto& [id, folder] : h.settings.Folders) {
      if (folder.empty()) continue;
      // Messages of several folders are joined as "first; second". The parentheses around the
      // choice are needed: without them the message would belong to the "; " branch alone, and the
      // text would stay empty for good.
      if (Status recovered = RecoverInterrupted(folder); !recovered)
        h.recoveryError += (h.recoveryError.empty() ? "" : "; ") + recovered.error().message();
    }

  // A self-update hand-over that failed left its error for this start.
  if (app->isPlayer() && !app->env().runtimeDir.empty()) {
    // The file is only read here; AutoUpdateStartup deletes it once it has told the error.
    if (auto left = ReadFile(JoinPath(app->env().runtimeDir, kHandOverErrorFile))) {
      // Kept apart from the text, which AutoUpdateStartup takes on its first call: the flag stays
      // set, so later calls in this run do not try the update again.
      h.handOverFailed = true;
      h.handOverError = *left;
    }
  }

  if (app->isPlayer()) {
    BootstrapResult b = loadPlayerBootstrap(app->env().exePath, dataDir);
    h.bootstrapSource = b.label;
    if (b.error) {
      // A record that came with an error is not used, even if it was partly filled. The label
      // stays, so it is still known which source failed.
      h.bootstrapError = b.error->message();
      h.bootstrap = {};
    } else {
      h.bootstrap = b.record;
    }
  }

  h.admin = defaultAdminSettings();
  if (app->isAdmin()) {
    if (auto text = ReadFile(JoinPath(dataDir, "admin.json"))) (void)json::parse(*text, h.admin);
    std::string keys = JoinPath(dataDir, "publisher-keys.json");
    // No key file is not a problem to record, since the exports call ensureKeys before they use
    // the pair. A file that is there but cannot be read is noted in keys.problem.
    if (entryExists(keys)) {
      if (auto pair = readKeyFile(keys)) {
        h.keys.privateKey = pair->Private;
        h.keys.publicKey = pair->Public;
        // A key kept in the clear is stored protected from now on; when that
        // fails the file stays readable as it was and the next start tries
        // again.
        (void)protectStoredKey(keys);
      } else {
        h.keys.problem = pair.error();
      }
    }
  }
  app->withHeld([&](HeldRecords& held) { held = std::move(h); });
  return app;
}

}  // namespace kelvo
