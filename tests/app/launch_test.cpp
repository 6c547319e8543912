// Starting the game: program choice, the not-found answers, the elevation
// fallback, after-launch actions and the command-line quoting.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "app/app_fixture.h"
#include "app/launch.h"
#include "app/publisher.h"
#include "app/settings.h"
#include "app/update.h"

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
    if (i >= s.size()) return out;
    std::string arg;
    bool quoted = false;
    while (i < s.size() && (quoted || (s[i] != ' ' && s[i] != '\t'))) {
      std::size_t slashes = 0;
      while (i < s.size() && s[i] == '\\') {
        ++slashes;
        ++i;
      }
      if (i < s.size() && s[i] == '"') {
        arg.append(slashes / 2, '\\');
        if (slashes % 2) {
          arg += '"';
        } else if (quoted && i + 1 < s.size() && s[i + 1] == '"') {
          arg += '"';
          ++i;
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        arg.append(slashes, '\\');
        if (i < s.size() && (quoted || (s[i] != ' ' && s[i] != '\t'))) arg += s[i++];
      }
    }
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
    EXPECT_EQ(parseWindowsArgs(line), c.args);
  }
}

TEST(StartGame, FallsBackToElevationOnlyWhenRequired) {
  auto failWith = [](Code code) -> GameStart {
    return [code](const std::string&, const std::vector<std::string>&) -> Status {
      return fail(Error("system error", code));
    };
  };
  GameStart ok = [](const std::string&, const std::vector<std::string>&) -> Status { return {}; };
  int elevated = 0;
  GameStart countElevated = [&](const std::string&, const std::vector<std::string>&) -> Status {
    ++elevated;
    return {};
  };

  EXPECT_TRUE(startGame("/g/l2.exe", {}, ok, countElevated));
  EXPECT_EQ(elevated, 0);
  auto other = startGame("/g/l2.exe", {}, failWith(Code::NotFound), countElevated);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "system error");
  EXPECT_EQ(elevated, 0);
  EXPECT_TRUE(startGame("/g/l2.exe", {}, failWith(Code::ElevationRequired), countElevated));
  EXPECT_EQ(elevated, 1);

  auto declined = startGame("/g/l2.exe", {}, failWith(Code::ElevationRequired),
                            failWith(Code::ElevationDeclined));
  ASSERT_FALSE(declined);
  EXPECT_EQ(declined.error().message(), "Запуск игры отменён в запросе прав Windows");
  auto broken = startGame("/g/l2.exe", {}, failWith(Code::ElevationRequired), failWith(Code::None));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(),
            "Не удалось запустить игру с правами администратора: system error");
}

struct LaunchFixture : ::testing::Test {
  Publisher pub;
  AppSetup setup;
  std::unique_ptr<App> app;
  RecordingWindow window;
  std::vector<std::pair<std::string, std::vector<std::string>>> started;
  Status normalResult;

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
    app->normalStart = [this](const std::string& p, const std::vector<std::string>& a) {
      started.emplace_back(p, a);
      return normalResult;
    };
    app->elevatedStart = [this](const std::string& p, const std::vector<std::string>& a) {
      started.emplace_back("elevated:" + p, a);
      return Status{};
    };
  }
  void settings(std::string selected, std::string folder, std::string language, std::string after) {
    Settings s = app->State().Settings;
    s.Selected = selected;
    s.Folders = Map<std::string>::emptyMap();
    s.Folders[selected] = std::move(folder);
    s.Language = std::move(language);
    s.AfterLaunch = std::move(after);
    ASSERT_TRUE(SettingsCommands(*app).SaveSettings(s));
  }
};

TEST_F(LaunchFixture, AnswersThatSendThePlayerToTheSettings) {
  settings("classic", "", "ru", "nothing");
  LaunchResult noFolder = LaunchCommands(*app).Launch().value();
  EXPECT_EQ(noFolder.FolderProfile, "classic");
  EXPECT_EQ(noFolder.Message, "Выберите папку для Classic в настройках");

  std::string client = setup.root.file("client");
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
  EXPECT_EQ(started[0].first, client + "/system/l2.exe");
  EXPECT_EQ(started[0].second, (std::vector<std::string>{"-lang", "ru ru"}));
  EXPECT_EQ(window.calls(), std::vector<std::string>{"minimise"});

  settings("classic", client, "en", "close");
  ASSERT_TRUE(LaunchCommands(*app).Launch());
  EXPECT_EQ(started.back().first, client + "/system_en/l2.exe");
  EXPECT_EQ(window.calls().back(), "quit");

  // Elevation demanded: the elevated start runs; "nothing" leaves the window.
  settings("classic", client, "ru", "nothing");
  normalResult = fail(Error("requires elevation", Code::ElevationRequired));
  ASSERT_TRUE(LaunchCommands(*app).Launch());
  EXPECT_EQ(started.back().first, "elevated:" + client + "/system_ru/l2.exe");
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
  std::string program = setup.root.write(
      "client/system/l2.exe", "#!/bin/sh\npwd > started.txt\necho \"$@\" >> started.txt\n");
  // Installed by an update: readable, not executable.
  std::filesystem::permissions(
      program, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  settings("interlude", client, "ru", "nothing");
  app->normalStart = normalGameStart;
  ASSERT_TRUE(LaunchCommands(*app).Launch());
  std::string marker = client + "/system/started.txt";
  for (int i = 0;
       i < 200 && slurp(marker).find('\n', slurp(marker).find('\n') + 1) == std::string::npos; ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(slurp(marker), client + "/system\n-lang ru ru\n");
}

}  // namespace
}  // namespace kelvo::testing
