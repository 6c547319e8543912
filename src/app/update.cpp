// The configuration refresh and the update command.
#include <chrono>

#include "app/app.h"
#include "updater/install.h"
#include "updater/network.h"
#include "updater/rules.h"

namespace kelvo {

using namespace std::chrono_literals;

Status App::refresh(Ctx::Clock::duration limit) {
  if (!bootstrapError.empty()) return fail(Error(bootstrapError));
  Bootstrap source = bootstrap;
  if (source.ConfigURL.empty())
    return fail(
        "Откройте Kelvo Admin и нажмите «Сохранить EXE для игроков» с настроенным адресом "
        "публикации");
  Ctx op = TRY(begin());
  Ctx limited = Ctx::withTimeout(op, limit);
  Config fresh;
  Status st = GetSigned(limited, source.ConfigURL, source.PublicKey, fresh);
  if (st) st = ValidateConfig(fresh);
  if (st) {
    std::lock_guard lock(mu);
    config = std::move(fresh);
  }
  end(st);
  return st;
}

Status App::Refresh() {
  return refresh(45s);
}

Status App::RefreshStartup() {
  return refresh(3s);
}

Status App::StartUpdate(const std::string& mode) {
  if (!isPlayer()) return fail("Откройте Kelvo Updater");
  ClientChoice choice = TRY(selectedClient());
  const Profile* profile = &choice.profile;
  if (choice.folder.empty()) return fail("Выберите папку для %s в настройках", profile->Name);
  std::string folder = choice.folder;
  kelvo::Settings s;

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

  Ctx op = TRY(begin());
  {
    std::lock_guard lock(mu);
    s = settings;
  }
  go([this, op, folder, url, key = bootstrap.PublicKey, id = profile->ID, kind, s] {
    Engine engine{.CacheDir = JoinPath(dataDir, "cache"), .Emit = emitter()};
    Status st = engine.Run(op, folder, url, key, id, kind, s.Concurrent, s.Cache);
    end(st);
  });
  return {};
}

}  // namespace kelvo
