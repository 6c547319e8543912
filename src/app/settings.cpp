// The player's settings, the cache, the pickers and links.
#include <filesystem>

#include "app/app.h"
#include "base/text.h"
#include "platform/platform.h"
#include "updater/rules.h"

namespace kelvo {

namespace {

constexpr char kWaitForOperation[] = "Дождитесь завершения операции";

bool knownProfile(std::string_view id) {
  return id == "interlude" || id == "classic";
}

}  // namespace

Status App::SaveSettings(kelvo::Settings s) {
  if (isBusy()) return fail(kWaitForOperation);
  if (!knownProfile(s.Selected)) return fail("Неизвестный клиент");
  if (s.Concurrent < 1 || s.Concurrent > 20) return fail("Количество загрузок: от 1 до 20");
  if (s.Language != "ru" && s.Language != "en") return fail("Язык клиента: RU или EN");
  if (s.AfterLaunch != "minimize" && s.AfterLaunch != "close" && s.AfterLaunch != "nothing")
    return fail("Некорректное действие после запуска");
  if (s.Folders.null()) s.Folders = Map<std::string>::emptyMap();
  for (const auto& [id, folder] : s.Folders) {
    if (!knownProfile(id)) return fail("Неизвестный профиль");
    if (!folder.empty() && !platform::isAbsolutePath(folder))
      return fail("Нужен абсолютный путь к папке клиента");
  }
  auto a = s.Folders.find("interlude");
  auto b = s.Folders.find("classic");
  if (a != s.Folders.end() && b != s.Folders.end() && !a->second.empty() && !b->second.empty() &&
      equalFold(platform::normalizePath(a->second), platform::normalizePath(b->second)))
    return fail("Interlude и Classic должны использовать разные папки");
  TRY(WriteJSON(JoinPath(dataDir, "settings.json"), s));
  std::lock_guard lock(mu);
  settings = std::move(s);
  return {};
}

Status App::ClearCache() {
  if (isBusy()) return fail(kWaitForOperation);
  std::string cache = JoinPath(dataDir, "cache");
  std::error_code ec;
  std::filesystem::remove_all(cache, ec);
  if (ec) return fail(sysError("remove", cache, ec.value()));
  return {};
}

Status App::OpenURL(const std::string& url) {
  TRY(CheckURL(url));
  AppWindow* w = ctx.load();
  if (!w) return fail("Окно программы ещё не открыто");
  return w->openBrowser(url);
}

Result<std::string> App::ChooseFolder() {
  AppWindow* w = ctx.load();
  if (!w) return fail("Окно программы ещё не открыто");
  return w->chooseFolder("Выберите папку");
}

Result<std::string> App::ChooseExe() {
  AppWindow* w = ctx.load();
  if (!w) return fail("Окно программы ещё не открыто");
  return w->chooseFile("Новая версия Kelvo Updater", "Программы Windows", "*.exe");
}

}  // namespace kelvo
