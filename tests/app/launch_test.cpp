// Starting the game: program choice, the not-found answers, the elevation
// fallback, after-launch actions and the command-line quoting.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "app/app_fixture.h"
#include "app/launch.h"
#include "app/publisher.h"
#include "app/settings.h"
#include "app/update.h"
#include "platform/platform.h"

namespace kelvo::testing {
namespace {

using namespace std::chrono_literals;

// Splits a command-line tail the way the Windows C runtime does.
std::vector<std::string> parseWindowsArgs(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (true) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
      ++i;
    // Checked after skipping blanks, so trailing blanks do not produce an extra empty argument.
    if (i >= s.size()) return out;
    std::string arg;
    bool quoted = false;
    // A blank ends the argument only outside quotes. The quotes may open or close in the middle of
    // an argument.
    while (i < s.size() && (quoted || (s[i] != ' ' && s[i] != '\t'))) {
      // Backslashes are counted first because their meaning depends on what follows: they are
      // special only directly before a quote.
      std::size_t slashes = 0;
      while (i < s.size() && s[i] == '\\') {
        ++slashes;
        ++i;
      }
      if (i < s.size() && s[i] == '"') {
        // Each pair before a quote stands for one backslash, and an odd one left over makes the
        // quote literal. In a\\\"b the three backslashes give one backslash and a literal quote,
        // so the result is a\"b.
        arg.append(slashes / 2, '\\');
        if (slashes % 2) {
          arg += '"';
        } else if (quoted && i + 1 < s.size() && s[i + 1] == '"') {
          // Inside quotes a doubled quote is one literal quote and the quoted part goes on. The
          // index moves here past the first and below past the second.
          arg += '"';
          ++i;
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        // No quote follows, so the backslashes are ordinary characters, as in \\server\share.
        arg.append(slashes, '\\');
        // The run of backslashes may have reached the end or a blank. An unquoted blank is left in
        // place, so that the loop condition ends the argument there.
        if (i < s.size() && (quoted || (s[i] != ' ' && s[i] != '\t'))) arg += s[i++];
      }
    }
    // Reached for an argument of two quotes alone as well, which is how an empty argument survives
    // the round trip.
    out.push_back(std::move(arg));
  }
}

TEST(GameArguments, QuotesSoThatTheListParsesBack) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const Case cases[] = {
      {{"plain", "", "with space"}, R"(plain "" "with space")"},
      {{R"(C:\Games\l2.exe)"}, R"(C:\Games\l2.exe)"},
      {{R"(a"b)"}, R"(a\"b)"},
      {{R"(a\"b)"}, R"(a\\\"b)"},
      {{R"(C:\Program Files\)"}, R"("C:\Program Files\\")"},
      {{"tab\there"}, "\"tab\there\""},
      {{R"(say "hi" now)"}, R"("say \"hi\" now")"},
      {{R"(\\server\share)"}, R"(\\server\share)"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string line = gameArguments(c.args);
    EXPECT_EQ(line, c.line);
    // The exact text alone could repeat a mistake in the table. Parsing it back shows that the
    // program would receive the same list.
    EXPECT_EQ(parseWindowsArgs(line), c.args);
  }
}

TEST(StartGame, FallsBackToElevationOnlyWhenRequired) {
  // The code is captured by value because the returned function outlives this call.
  auto failWith = [](Code code) -> GameStart {
    return [code](const std::string&, const std::vector<std::string>&,
                  const std::function<void()>&) -> Status {
      return fail(Error("system error", code));
    };
  };
  GameStart ok = [](const std::string&, const std::vector<std::string>&,
                    const std::function<void()>&) -> Status { return {}; };
  int elevated = 0;
  GameStart countElevated = [&](const std::string&, const std::vector<std::string>&,
                                const std::function<void()>&) -> Status {
    ++elevated;
    return {};
  };

  EXPECT_TRUE(startGame("/g/l2.exe", {}, ok, countElevated));
  EXPECT_EQ(elevated, 0);
  // An ordinary failure passes through with its own message, and the counter shows that no
  // elevation prompt was tried.
  auto other = startGame("/g/l2.exe", {}, failWith(Code::NotFound), countElevated);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "system error");
  EXPECT_EQ(elevated, 0);
  EXPECT_TRUE(startGame("/g/l2.exe", {}, failWith(Code::ElevationRequired), countElevated));
  EXPECT_EQ(elevated, 1);

  // A refusal in the prompt gets a message of its own. Any other failure of the elevated start, as
  // in the next call, keeps the system's text after a prefix.
  auto declined = startGame("/g/l2.exe", {}, failWith(Code::ElevationRequired),
                            failWith(Code::ElevationDeclined));
  ASSERT_FALSE(declined);
  EXPECT_EQ(declined.error().message(), "Запуск игры отменён в запросе прав Windows");
  auto broken = startGame("/g/l2.exe", {}, failWith(Code::ElevationRequired), failWith(Code::None));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(),
            "Не удалось запустить игру с правами администратора: system error");
}

// A stand-in for pkexec, first in PATH while it lives: it records its
// arguments, then runs `body`.
class StandInPkexec {
 public:
  explicit StandInPkexec(const std::string& body) {
    // The arguments are recorded before the body runs, so they can be read even when the body
    // refuses. echo joins them with single spaces, so the record does not show where one argument
    // ends.
    std::string program = dir.write(
        "bin/pkexec", "#!/bin/sh\necho \"$@\" > '" + dir.file("args") + "'\n" + body + "\n");
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    oldPath_ = path ? path : "/usr/bin:/bin";
    ::setenv("PATH", (dir.file("bin") + ":" + oldPath_).c_str(), 1);
  }
  ~StandInPkexec() { ::setenv("PATH", oldPath_.c_str(), 1); }
  std::string args() const { return slurp(dir.file("args")); }

  TempDir dir;

 private:
  std::string oldPath_;
};

// The real pkexec closes the descriptors it inherited when it becomes the
// program; the stand-in does the same before running it.
constexpr char kAuthorised[] = "exec 3>&-\nexec \"$@\"";

TEST(ElevatedStart, PkexecRefusalsReadAsDeclinedAndAnAuthorisedStartAsStarted) {
  TempDir game;
  // The program leaves a file called ran. Its presence shows that the program was started, and its
  // text shows with which arguments.
  std::string program =
      game.write("l2.exe", "#!/bin/sh\necho \"$@\" > '" + game.file("ran") + "'\nexit 0\n");
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  struct Case {
    const char* name;
    std::string body;
    bool declined;
  };
  // pkexec itself exits with 126 when the prompt is dismissed and with 127 when authorisation
  // fails. These codes must not be taken for the game's own result.
  const Case cases[] = {
      {"prompt dismissed", "exit 126", true},
      // The player took a while before the authorisation failed.
      {"not authorised", "sleep 1\nexit 127", true},
      {"authorised, the program ends at once", kAuthorised, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the trace of an earlier case, since a refused case checks that the file does not
    // exist.
    std::filesystem::remove(game.file("ran"));
    StandInPkexec pkexec(c.body);
    Status st = platform::startElevated(program, {"-lang", "ru ru"}, game.str());
    EXPECT_EQ(pkexec.args(), program + " -lang ru ru\n");
    if (c.declined) {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().is(Code::ElevationDeclined)) << st.error().message();
      auto launched = startGame(
          program, {},
          [](const std::string&, const std::vector<std::string>&, const std::function<void()>&)
              -> Status { return fail(Error("refused", Code::ElevationRequired)); },
          elevatedGameStart);
      ASSERT_FALSE(launched);
      EXPECT_EQ(launched.error().message(), "Запуск игры отменён в запросе прав Windows");
      EXPECT_FALSE(std::filesystem::exists(game.file("ran")));
    } else {
      EXPECT_TRUE(st) << st.error().message();
      // Read without polling, so the test depends on a program this short having finished by the
      // time the start returns.
      EXPECT_EQ(slurp(game.file("ran")), "-lang ru ru\n");
    }
  }
}

TEST(ElevatedStart, ARunningProgramIsNotWaitedFor) {
  TempDir game;
  // It runs until told to stop (or a while passed), then says it ended.
  std::string program = game.write(
      "l2.exe", "#!/bin/sh\necho started > '" + game.file("state") + "'\nfor i in $(seq 200); do " +
                    "[ -e '" + game.file("stop") + "' ] && break; sleep 0.1; done\necho ended > '" +
                    game.file("state") + "'\n");
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  StandInPkexec pkexec(kAuthorised);
  ASSERT_TRUE(platform::startElevated(program, {}, game.str()));
  // Waits up to about 500 x 20 ms = 10 seconds for the first sign of life. The program itself
  // gives up after 200 x 0.1 s = 20 seconds, so it is still running when the state is checked.
  for (int i = 0; i < 500 && slurp(game.file("state")).empty(); ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(slurp(game.file("state")), "started\n") << "the start returned while the game runs";
  game.write("stop", "");
  // Waits for the program to finish, so that it does not write into the folder while the folder is
  // being removed.
  for (int i = 0; i < 500 && slurp(game.file("state")) != "ended\n"; ++i)
    std::this_thread::sleep_for(20ms);
}

// A program this user may not run but the administrator may starts through
// the elevation prompt; one nobody may run fails plainly. Run as another
// user in a child process, since the administrator is never refused.
TEST(NormalStart, FallsBackToElevationForAProgramOnlyTheAdministratorMayRun) {
  if (!platform::isSuperUser()) GTEST_SKIP() << "needs a program owned by another user";
  TempDir dir;
  // Others need to enter and read the folder. Otherwise the other user would be stopped at the
  // folder, and the modes of the two programs would not matter.
  std::filesystem::permissions(
      dir.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                      std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                      std::filesystem::perms::others_exec);
  if (!platform::folderAllowsPrograms(dir.str()))
    GTEST_SKIP() << "programs may not run from the temporary folder";
  std::string ownerOnly = dir.write("owner-only.exe", "#!/bin/sh\nexit 0\n");
  std::filesystem::permissions(ownerOnly, std::filesystem::perms::owner_all);
  std::string data = dir.write("data.exe", "#!/bin/sh\nexit 0\n");
  // Others may read the file, but it has no execute bit at all, not even for its owner.
  std::filesystem::permissions(data, std::filesystem::perms::owner_read |
                                         std::filesystem::perms::owner_write |
                                         std::filesystem::perms::others_read);

  // The body runs in a child process, where a failed expectation would not reach this test's
  // report. The outcome therefore travels back as the exit code.
  Result<int> code = platform::runAsUser(65534, [&]() -> int {
    int elevated = 0;
    GameStart elevate = [&](const std::string&, const std::vector<std::string>&,
                            const std::function<void()>&) -> Status {
      ++elevated;
      return {};
    };
    // Falls back, and the elevated start is what runs it.
    if (!startGame(ownerOnly, {}, normalGameStart, elevate) || elevated != 1) return 11;
    // Marked executable for no one: the administrator could not run it either.
    Status plain = startGame(data, {}, normalGameStart, elevate);
    // The counter must still be 1 from the first start. The failure must not ask for elevation
    // either, because elevation could not help.
    if (plain || plain.error().is(Code::ElevationRequired) || elevated != 1) return 12;
    return 0;
  });
  ASSERT_TRUE(code) << code.error().message();
  EXPECT_EQ(*code, 0) << "125: no other user; 11: no fallback; 12: a wrong fallback";
}

struct LaunchFixture : ::testing::Test {
  Publisher pub;
  AppSetup setup;
  std::unique_ptr<App> app;
  RecordingWindow window;
  std::vector<std::pair<std::string, std::vector<std::string>>> started;
  Status normalResult;

  // The bootstrap file has to lie beside the executable before the application is made, since the
  // executable carries no settings of its own. Refresh then loads the published configuration,
  // which the tests need for their profiles.
  void SetUp() override {
    Config c = configWith("", "", "", "");
    c.Profiles[0].Arguments = {"-lang", "ru ru"};
    pub.publish(c);
    setup.placeExe();
    setup.root.write("game/kelvo-bootstrap.json", json::indented(pub.bootstrap()));
    app = newApp(setup.env());
    window.attach(app.get());
    app->startup(&window);
    ASSERT_TRUE(UpdateCommands(*app).Refresh());
    // Records the call and returns normalResult, so a test chooses the outcome by setting that
    // member. No program is run unless a test installs a real start.
    app->normalStart = [this](const std::string& p, const std::vector<std::string>& a,
                              const std::function<void()>&) {
      started.emplace_back(p, a);
      return normalResult;
    };
    app->elevatedStart = [this](const std::string& p, const std::vector<std::string>& a,
                                const std::function<void()>&) {
      // The prefix tells the two kinds of start apart in the one list, which also keeps their
      // order.
      started.emplace_back("elevated:" + p, a);
      return Status{};
    };
  }
  void settings(std::string selected, std::string folder, std::string language, std::string after) {
    Settings s = app->State().Settings;
    s.Selected = selected;
    // Drops the folders of earlier calls, so only the selected profile has one. The remaining
    // settings are carried over from the application's current state.
    s.Folders = Map<std::string>::emptyMap();
    s.Folders[selected] = std::move(folder);
    s.Language = std::move(language);
    s.AfterLaunch = std::move(after);
    ASSERT_TRUE(SettingsCommands(*app).SaveSettings(s));
  }
};

TEST_F(LaunchFixture, AnswersThatSendThePlayerToTheSettings) {
  settings("classic", "", "ru", "nothing");
  // A missing folder is a successful result that carries a profile and a message, not an error, so
  // value() is valid here.
  LaunchResult noFolder = LaunchCommands(*app).Launch().value();
  EXPECT_EQ(noFolder.FolderProfile, "classic");
  EXPECT_EQ(noFolder.Message, "Выберите папку для Classic в настройках");

  std::string client = setup.root.file("client");
  // Writing a file beneath it turns l2.exe into a folder. A check for mere existence would accept
  // it.
  setup.root.write("client/system_ru/l2.exe/readme", "a folder, not a program");
  settings("classic", client, "ru", "nothing");
  LaunchResult missing = LaunchCommands(*app).Launch().value();
  EXPECT_EQ(missing.FolderProfile, "classic");
  EXPECT_EQ(missing.Message,
            "Файл запуска не найден: system_ru/l2.exe. Выберите папку клиента или выполните "
            "проверку файлов");
  EXPECT_TRUE(started.empty());
  EXPECT_TRUE(window.calls().empty());
}

TEST_F(LaunchFixture, StartsTheChosenProgramAndThenFollowsTheSetting) {
  std::string client = setup.root.file("client");
  setup.root.write("client/system/l2.exe", "game");
  setup.root.write("client/system_en/l2.exe", "game");
  setup.root.write("client/system_ru/l2.exe", "game");

  // English with no English program: the usual one.
  settings("interlude", client, "en", "minimize");
  LaunchResult r = LaunchCommands(*app).Launch().value();
  EXPECT_EQ(r.FolderProfile, "");
  EXPECT_EQ(r.Message, "");
  ASSERT_EQ(started.size(), 1u);
  // system_en/l2.exe does exist, yet it is not chosen: the profile decides which languages have a
  // program of their own, not the files on disk.
  EXPECT_EQ(started[0].first, client + "/system/l2.exe");
  EXPECT_EQ(started[0].second, (std::vector<std::string>{"-lang", "ru ru"}));
  EXPECT_EQ(window.calls(), std::vector<std::string>{"minimise"});

  settings("classic", client, "en", "close");
  ASSERT_TRUE(LaunchCommands(*app).Launch());
  EXPECT_EQ(started.back().first, client + "/system_en/l2.exe");
  // RecordingWindow writes "quit" only if the application does not refuse to close; otherwise the
  // entry would be "quit refused".
  EXPECT_EQ(window.calls().back(), "quit");

  // Elevation demanded: the elevated start runs; "nothing" leaves the window.
  settings("classic", client, "ru", "nothing");
  normalResult = fail(Error("requires elevation", Code::ElevationRequired));
  ASSERT_TRUE(LaunchCommands(*app).Launch());
  EXPECT_EQ(started.back().first, "elevated:" + client + "/system_ru/l2.exe");
  // Still the two calls from before, minimise and quit.
  EXPECT_EQ(window.calls().size(), 2u);

  // A failed start neither minimises nor closes.
  settings("classic", client, "ru", "close");
  normalResult = fail("start failed");
  auto failed = LaunchCommands(*app).Launch();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "start failed");
  EXPECT_EQ(window.calls().size(), 2u);
}

TEST_F(LaunchFixture, RealStartRunsTheProgramInItsFolder) {
  std::string client = setup.root.file("client");
  // The script writes to a relative path, so started.txt appears beside the program only if the
  // start made that folder the working directory.
  std::string program = setup.root.write(
      "client/system/l2.exe", "#!/bin/sh\npwd > started.txt\necho \"$@\" >> started.txt\n");
  // Installed by an update: readable, not executable.
  std::filesystem::permissions(
      program, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  settings("interlude", client, "ru", "nothing");
  app->normalStart = normalGameStart;
  ASSERT_TRUE(LaunchCommands(*app).Launch());
  std::string marker = client + "/system/started.txt";
  // Waits for the second line end, because the script writes its two lines separately. While there
  // is no line end at all, npos + 1 wraps to 0 and the search again finds nothing, so the loop
  // goes on. The limit is about 200 x 20 ms = 4 seconds.
  for (int i = 0;
       i < 200 && slurp(marker).find('\n', slurp(marker).find('\n') + 1) == std::string::npos; ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(slurp(marker), client + "/system\n-lang ru ru\n");
}

// The "game" events the page received, as their running flags.
std::vector<bool> gameEvents(RecordingWindow& w) {
  std::vector<bool> out;
  // events() returns a copy made under the window's lock, so an event that arrives meanwhile does
  // not disturb the loop.
  for (const RecordedEvent& e : w.events()) {
    if (e.name != "game") continue;
    EXPECT_TRUE(e.payload == R"({"running":true})" || e.payload == R"({"running":false})")
        << e.payload;
    out.push_back(e.payload == R"({"running":true})");
  }
  return out;
}

TEST_F(LaunchFixture, TheStartedGameCountsAsRunningUntilItsProcessEnds) {
  std::string client = setup.root.file("client");
  std::string stop = setup.root.file("stop");
  // A stand-in game that stays up until told to stop.
  setup.root.write("client/system/l2.exe",
                   "#!/bin/sh\nwhile [ ! -e '" + stop + "' ]; do sleep 0.05; done\n");
  settings("interlude", client, "ru", "nothing");
  app->normalStart = normalGameStart;
  EXPECT_FALSE(app->gameRunning());

  ASSERT_TRUE(LaunchCommands(*app).Launch());
  EXPECT_TRUE(app->gameRunning());
  // Checked at once: the event must have been sent by the time Launch returns.
  EXPECT_EQ(gameEvents(window), std::vector<bool>{true});
  // A second game while the first runs changes nothing the page sees.
  ASSERT_TRUE(LaunchCommands(*app).Launch());
  EXPECT_EQ(gameEvents(window), std::vector<bool>{true});

  // Both games watch the same file, so one write ends them both. The page must still receive a
  // single false.
  setup.root.write("stop", "");
  for (int i = 0; i < 500 && gameEvents(window).size() < 2; ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(gameEvents(window), (std::vector<bool>{true, false}));
  EXPECT_FALSE(app->gameRunning());

  // A start that fails, and one of a game that ends before the start has
  // returned, leave it not running.
  normalResult = fail("start failed");
  // The real start was installed above, so the controllable one has to be put back before
  // normalResult has an effect.
  app->normalStart = [this](const std::string&, const std::vector<std::string>&,
                            const std::function<void()>&) { return normalResult; };
  EXPECT_FALSE(LaunchCommands(*app).Launch());
  app->normalStart = [](const std::string&, const std::vector<std::string>&,
                        const std::function<void()>& ended) -> Status {
    // Reports the end while the start is still in progress. If the application marked the game as
    // running only after the start returned, without regard to this call, it would stay running
    // for good.
    ended();
    return {};
  };
  ASSERT_TRUE(LaunchCommands(*app).Launch());
  EXPECT_FALSE(app->gameRunning());
  // The list has not grown, so neither the failed start nor the one that ended early sent the page
  // anything.
  EXPECT_EQ(gameEvents(window), (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace kelvo::testing
