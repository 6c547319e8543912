/*
 * Starts the game for the selected client and builds Windows command-line text from arguments.
 * Launch checks the folder and the executable, then startGame tries the normal start and turns to
 * the elevated one only when elevation is demanded. A GameRun follows the process through the
 * `ended` callback, and the window is minimised or closed only after a successful start.
 */
#include "app/launch.h"

#include <filesystem>

#include "app/methods.h"
#include "app/texts.h"
#include "app/update.h"
#include "platform/platform.h"
#include "updater/rules.h"

namespace kelvo {

void LaunchCommands::bind(MethodTable& t) {
  t.add("Launch", &LaunchCommands::Launch);
}

std::string gameArguments(const std::vector<std::string>& args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    const std::string& a = args[i];
    // An empty argument needs a pair of quotes, or it would vanish and shift the ones after it.
    if (a.empty()) {
      out += "\"\"";
      continue;
    }
    if (a.find_first_of(" \t\"\\") == std::string::npos) {
      out += a;
      continue;
    }
    bool wrap = a.find_first_of(" \t") != std::string::npos;
    if (wrap) out += '"';
    // Backslashes are held back until the next character shows their meaning: before a quote they
    // are doubled and one more escapes the quote, elsewhere they stay as they are.
    std::size_t slashes = 0;
    for (char c : a) {
      if (c == '\\') {
        ++slashes;
        continue;
      }
      if (c == '"') {
        out.append(slashes * 2 + 1, '\\');
      } else {
        out.append(slashes, '\\');
      }
      slashes = 0;
      out += c;
    }
    out.append(wrap ? slashes * 2 : slashes, '\\');
    if (wrap) out += '"';
  }
  return out;
}

Status startGame(const std::string& program, const std::vector<std::string>& args,
                 const GameStart& normal, const GameStart& elevated,
                 const std::function<void()>& ended) {
  Status st = normal(program, args, ended);
  // Success and every failure other than a demand for elevation are final, so the program is not
  // started a second time.
  if (st || !st.error().is(Code::ElevationRequired)) return st;
  Status up = elevated(program, args, ended);
  if (up) return {};
  if (up.error().is(Code::ElevationDeclined))
    return fail("Запуск игры отменён в запросе прав Windows");
  return fail(Error::wrap("Не удалось запустить игру с правами администратора: %w", up.error()));
}

Status normalGameStart(const std::string& program, const std::vector<std::string>& args,
                       const std::function<void()>& ended) {
  // Files installed by an update carry no execute permission; the start
  // itself reports any real problem with the program.
  (void)platform::makeExecutable(program);
  return platform::startTracked(program, args,
                                std::filesystem::path(program).parent_path().string(), ended);
}

Status elevatedGameStart(const std::string& program, const std::vector<std::string>& args,
                         const std::function<void()>& ended) {
  return platform::startElevated(program, args,
                                 std::filesystem::path(program).parent_path().string(), ended);
}

Result<LaunchResult> LaunchCommands::Launch() {
  if (app_.isBusy()) return fail("Дождитесь завершения обновления");
  ClientChoice choice = TRY(selectedClient(app_));
  const kelvo::Settings& s = choice.settings;
  const Profile* profile = &choice.profile;
  // A missing folder or executable is answered as a successful result with a message and the
  // profile's ID, not as an error.
  if (choice.folder.empty())
    return LaunchResult{.FolderProfile = profile->ID,
                        .Message = strf(texts::kChooseFolderFor, profile->Name)};
  const std::string& rel = s.Language == "en" && !profile->EnglishExecutable.empty()
                               ? profile->EnglishExecutable
                               : profile->Executable;
  TRY(ValidRelative(rel));
  std::string program = platform::joinNative(choice.folder, rel);

  std::error_code ec;
  auto st = std::filesystem::status(program, ec);
  // A path that does not exist or is not a regular file counts as missing; other failures, such as
  // denied access, are reported as errors below.
  bool missing =
      ec ? (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory)
         : !std::filesystem::is_regular_file(st);
  if (ec && !missing) return fail(sysError("stat", program, ec.value()));
  if (missing)
    return LaunchResult{
        .FolderProfile = profile->ID,
        .Message = strf("Файл запуска не найден: %s. Выберите папку клиента или выполните "
                        "проверку файлов",
                        rel)};

  // The game counts as running from its start until its process ends: an
  // update meanwhile would replace files under it.
  std::shared_ptr<GameRun> run = app_.followGame();
  // The callback shares ownership of the run, so it stays valid after Launch returns. A failed
  // start returns here, before started() is reached.
  TRY(startGame(program, profile->Arguments, app_.normalStart, app_.elevatedStart,
                [run] { run->ended(); }));
  run->started();
  if (AppWindow* w = app_.window()) {
    if (s.AfterLaunch == "minimize")
      w->minimise();
    else if (s.AfterLaunch == "close")
      w->quit();
  }
  return LaunchResult{};
}

}  // namespace kelvo
