/*
 * Refreshes the signed configuration and starts client updates from copies of the application's
 * held records. A refresh fills a local configuration and swaps it in only on success. An update
 * settles the client, its folder and the package address, then runs the install engine on a
 * background task. Both work between begin() and end(), so a successful begin() must be followed
 * by one end() on whichever path is taken.
 */
#include "app/update.h"

#include <algorithm>
#include <chrono>

#include "app/methods.h"
#include "app/texts.h"
#include "platform/platform.h"
#include "updater/install.h"
#include "updater/network.h"
#include "updater/rate_limit.h"
#include "updater/rules.h"

namespace kelvo {

using namespace std::chrono_literals;

void UpdateCommands::bind(MethodTable& t) {
  t.add("Refresh", &UpdateCommands::Refresh);
  t.add("RefreshStartup", &UpdateCommands::RefreshStartup);
  t.add("StartUpdate", &UpdateCommands::StartUpdate);
}

// The player's kept copies of signed records, reused while the server
// reports them unchanged.
static std::string signedFolder(const App& app) {
  return JoinPath(app.dataFolder(), "signed");
}

Result<ClientChoice> selectedClient(App& app) {
  // Both records are copied in one withHeld call, so the selected ID is looked up in the
  // configuration that was held beside it.
  ClientChoice c = app.withHeld(
      [](HeldRecords& h) { return ClientChoice{.settings = h.settings, .config = h.config}; });
  auto p = std::find_if(c.config.Profiles.begin(), c.config.Profiles.end(),
                        [&](const Profile& p) { return p.ID == c.settings.Selected; });
  if (p == c.config.Profiles.end()) return fail("Клиент не найден");
  c.profile = *p;
  // A profile without a stored folder leaves c.folder empty, which is no error here; StartUpdate
  // answers it with the request to choose one.
  if (auto it = c.settings.Folders.find(p->ID); it != c.settings.Folders.end())
    c.folder = it->second;
  return c;
}

Status refuseWhileGameRuns(App& app, const std::string& folder) {
  if (app.gameRunning()) return fail(texts::kCloseStartedGame);
  // Renaming over a file in use succeeds here, so a running program would
  // keep its old files and read new ones: nothing is replaced under it.
  auto users = platform::processesUsing(folder);
  if (!users) return fail(users.error());
  if (!users->empty())
    return fail(texts::kCloseGameUsing, users->front().program, users->front().pid);
  return {};
}

Status UpdateCommands::refresh(Ctx::Clock::duration limit) {
  Bootstrap source;
  std::string problem;
  app_.withHeld([&](HeldRecords& h) {
    source = h.bootstrap;
    problem = h.bootstrapError;
  });
  if (!problem.empty()) return fail(Error(problem));
  if (source.ConfigURL.empty())
    return fail(
        "Откройте Kelvo Admin и нажмите «Сохранить EXE для игроков» с настроенным адресом "
        "публикации");
  Ctx op = TRY(app_.begin());
  Ctx limited = Ctx::withTimeout(op, limit);
  Config fresh;
  Status st = GetSigned(limited, source.ConfigURL, source.PublicKey, fresh,
                        SignedFetch{.keepFolder = signedFolder(app_)}, ValidateConfig);
  // A failed fetch leaves the configuration in force untouched, because only the local record was
  // being filled.
  if (st) app_.withHeld([&](HeldRecords& h) { h.config = std::move(fresh); });
  app_.end(st);
  return st;
}

Status UpdateCommands::Refresh() {
  return refresh(45s);
}

Status UpdateCommands::RefreshStartup() {
  return refresh(3s);
}

Status UpdateCommands::StartUpdate(const std::string& mode) {
  if (!app_.isPlayer()) return fail("Откройте Kelvo Updater");
  ClientChoice choice = TRY(selectedClient(app_));
  const Profile* profile = &choice.profile;
  if (choice.folder.empty()) return fail(texts::kChooseFolderFor, profile->Name);
  std::string folder = choice.folder;

  // The other package stands in when the requested one has no address, and kind follows the
  // address really used: mode "full" with only PatchURL set gives that address and kind "patch".
  std::string url, kind;
  if (mode == "full") {
    url = !profile->FullURL.empty() ? profile->FullURL : profile->PatchURL;
    kind = !profile->FullURL.empty() ? "full" : "patch";
  } else if (mode == "patch") {
    url = !profile->PatchURL.empty() ? profile->PatchURL : profile->FullURL;
    kind = !profile->PatchURL.empty() ? "patch" : "full";
  } else {
    return fail("Неизвестный режим");
  }
  if (url.empty()) return fail("Сейчас эта функция не доступна");
  // The engine repeats this check through BeforeInstall, since a game can be started while the run
  // is under way.
  TRY(refuseWhileGameRuns(app_, folder));

  Ctx op = TRY(app_.begin());
  kelvo::Settings s;
  std::string key;
  app_.withHeld([&](HeldRecords& h) {
    s = h.settings;
    key = h.bootstrap.PublicKey;
  });
  // The task outlives this view of the application; it keeps the application.
  App& app = app_;
  // The profile pointer leads into choice, which is gone once this method returns, so the task
  // copies the ID and the other values. BeforeInstall can refer to folder because the engine lives
  // within the task's own call.
  Status started = app.startTask([&app, op, folder, url, key, id = profile->ID, kind, s] {
    RateLimiter::shared().setRate(s.SpeedLimit * kBytesPerMB);
    Engine engine{.CacheDir = JoinPath(app.dataFolder(), "cache"),
                  .SignedDir = signedFolder(app),
                  .IndexFile = JoinPath(app.dataFolder(), "file-index.bin"),
                  .PartialDir = JoinPath(app.dataFolder(), "partial"),
                  .Limiter = &RateLimiter::shared(),
                  .Emit = app.emitter(),
                  .BeforeInstall = [&app, &folder] { return refuseWhileGameRuns(app, folder); }};
    Status st = engine.Run(op, folder, url, key, id, kind, s.Concurrent, s.Cache);
    // A finished run has dealt with whatever the start could not roll back.
    if (st) app.withHeld([](HeldRecords& h) { h.recoveryError.clear(); });
    app.end(st);
  });
  // A task that could not start ends the operation as a failed run would.
  if (!started) app.end(started);
  // The call answers success once the operation has begun; how the run or its start went is told
  // through end().
  return {};
}

}  // namespace kelvo
