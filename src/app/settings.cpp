/*
 * Checks and stores the player's settings, removes the download folders, and passes links and
 * pickers to the window. SaveSettings checks the whole record first, writes settings.json next and
 * replaces the held copy last, so a refused or unwritten record leaves the held settings as they
 * were. Saving and clearing refuse to run during an operation, while links and pickers depend on a
 * window instead.
 */
#include "app/settings.h"

#include <filesystem>

#include "app/methods.h"
#include "app/texts.h"
#include "base/text.h"
#include "platform/platform.h"
#include "updater/rate_limit.h"
#include "updater/rules.h"

namespace kelvo {

namespace {

// The page shows the same text for a value it cannot send as a whole number.
constexpr char kBadSpeedLimit[] =
    "Ограничение скорости: целое число МБ/с от 0 до 1000 (0 — без ограничения)";

// The ids must match the profiles in defaultConfig, because both the selection and the folder keys
// are checked against them.
bool knownProfile(std::string_view id) {
  return id == "interlude" || id == "classic";
}

}  // namespace

void SettingsCommands::bind(MethodTable& t) {
  t.add("OpenURL", &SettingsCommands::OpenURL);
  t.add("SaveSettings", &SettingsCommands::SaveSettings);
  t.add("ChooseFolder", &SettingsCommands::ChooseFolder);
  t.add("ChooseExe", &SettingsCommands::ChooseExe);
  t.add("ClearCache", &SettingsCommands::ClearCache);
}

Status SettingsCommands::SaveSettings(kelvo::Settings s) {
  if (app_.isBusy()) return fail(texts::kWaitForOperation);
  if (!knownProfile(s.Selected)) return fail("Неизвестный клиент");
  if (s.Concurrent < 1 || s.Concurrent > 20) return fail("Количество загрузок: от 1 до 20");
  if (s.Language != "ru" && s.Language != "en") return fail("Язык клиента: RU или EN");
  if (s.AfterLaunch != "minimize" && s.AfterLaunch != "close" && s.AfterLaunch != "nothing")
    return fail("Некорректное действие после запуска");
  if (s.SpeedLimit < 0 || s.SpeedLimit > kMaxSpeedLimitMB) return fail(kBadSpeedLimit);
  // A null map becomes an empty one before it is walked and stored, as newApp does after reading
  // the file.
  if (s.Folders.null()) s.Folders = Map<std::string>::emptyMap();
  for (const auto& [id, folder] : s.Folders) {
    if (!knownProfile(id)) return fail("Неизвестный профиль");
    // An empty folder is allowed and means that none is set for the profile; newApp skips such
    // entries in its recovery.
    if (!folder.empty() && !platform::isAbsolutePath(folder))
      return fail("Нужен абсолютный путь к папке клиента");
  }
  auto a = s.Folders.find("interlude");
  auto b = s.Folders.find("classic");
  // Paths are normalized and compared without regard to case, so C:\Games\L2 and c:\games\l2 count
  // as one folder. Two unset folders do not clash.
  if (a != s.Folders.end() && b != s.Folders.end() && !a->second.empty() && !b->second.empty() &&
      equalFold(platform::normalizePath(a->second), platform::normalizePath(b->second)))
    return fail("Interlude и Classic должны использовать разные папки");
  TRY(WriteJSON(JoinPath(app_.dataFolder(), "settings.json"), s));
  app_.withHeld([&](HeldRecords& h) { h.settings = std::move(s); });
  return {};
}

Status SettingsCommands::ClearCache() {
  if (app_.isBusy()) return fail(texts::kWaitForOperation);
  // Partial downloads are kept archives too.
  for (const char* name : {"cache", "partial"}) {
    std::string folder = JoinPath(app_.dataFolder(), name);
    std::error_code ec;
    // A folder that does not exist is no error for remove_all, so clearing twice succeeds. A
    // failure on the first folder leaves the second untouched.
    std::filesystem::remove_all(folder, ec);
    if (ec) return fail(sysError("remove", folder, ec.value()));
  }
  return {};
}

Status SettingsCommands::OpenURL(const std::string& url) {
  TRY(CheckURL(url));
  AppWindow* w = app_.window();
  if (!w) return fail(texts::kNoWindow);
  return w->openBrowser(url);
}

Result<std::string> SettingsCommands::ChooseFolder() {
  AppWindow* w = app_.window();
  if (!w) return fail(texts::kNoWindow);
  return w->chooseFolder("Выберите папку");
}

Result<std::string> SettingsCommands::ChooseExe() {
  AppWindow* w = app_.window();
  if (!w) return fail(texts::kNoWindow);
  return w->chooseFile("Новая версия Kelvo Updater", "Программы Windows", "*.exe");
}

}  // namespace kelvo
