// The configuration refresh and the update command against a loopback
// publisher.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "app/app_fixture.h"
#include "app/launch.h"
#include "app/publisher.h"
#include "app/settings.h"
#include "app/start.h"
#include "app/update.h"

namespace kelvo::testing {
namespace {

using namespace std::chrono_literals;

// A player whose executable carries no settings and finds the publisher's
// source in kelvo-bootstrap.json beside it.
struct Player {
  AppSetup setup;
  std::unique_ptr<App> app;
  RecordingWindow window;

  // `prepare` sees the folders before the application starts.
  explicit Player(const Bootstrap& source, std::string_view kind = "player",
                  const std::function<void(const AppSetup&)>& prepare = nullptr) {
    if (prepare) prepare(setup);
    setup.placeExe();
    setup.root.write("game/kelvo-bootstrap.json", json::indented(source));
    app = newApp(setup.env(kind));
    window.attach(app.get());
    app->startup(&window);
  }
  void chooseFolders(std::string interlude, std::string classic, std::string selected) {
    Settings s = app->State().Settings;
    s.Selected = std::move(selected);
    s.Folders = Map<std::string>::emptyMap();
    s.Folders["interlude"] = std::move(interlude);
    s.Folders["classic"] = std::move(classic);
    ASSERT_TRUE(SettingsCommands(*app).SaveSettings(s));
  }
};

TEST(Refresh, PutsAVerifiedConfigurationInForce) {
  Publisher pub;
  Config published = configWith(pub.url("il/patch.manifest.json"), "", "", "");
  published.Launcher.Version = "0.1.16";
  pub.publish(published);
  Player p(pub.bootstrap());
  ASSERT_TRUE(UpdateCommands(*p.app).Refresh());
  EXPECT_EQ(p.app->State().Config, published);
  EXPECT_EQ(p.window.phases(), std::vector<std::string>{"idle"});
}

TEST(Refresh, FailuresKeepTheConfigurationInForce) {
  Publisher pub;
  Config before = defaultConfig();

  // Signed with another key.
  KeyPair other = NewKeys().value();
  pub.files.write("launcher.json", Sign(configWith("", "", "", ""), other.Private).value());
  Player wrongKey(pub.bootstrap());
  ASSERT_FALSE(UpdateCommands(*wrongKey.app).Refresh());
  EXPECT_EQ(wrongKey.app->State().Config, before);
  EXPECT_EQ(wrongKey.window.phases(), (std::vector<std::string>{"error", "idle"}));

  // Correctly signed, but not a valid configuration.
  Config invalid = configWith("", "", "", "");
  invalid.Schema = 7;
  pub.publish(invalid);
  Player badConfig(pub.bootstrap());
  ASSERT_FALSE(UpdateCommands(*badConfig.app).Refresh());
  EXPECT_EQ(badConfig.app->State().Config, before);
  EXPECT_EQ(badConfig.window.phases(), (std::vector<std::string>{"error", "idle"}));
}

TEST(Refresh, StartupAttemptGivesUpAfterThreeSeconds) {
  HttpServer slow;
  slow.route("/launcher.json", HttpServer::stallBeforeHeaders());
  KeyPair keys = NewKeys().value();
  Player p(Bootstrap{.ConfigURL = slow.url("/launcher.json"), .PublicKey = keys.Public});
  auto started = std::chrono::steady_clock::now();
  Status st = UpdateCommands(*p.app).RefreshStartup();
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(Code::DeadlineExceeded)) << st.error().message();
  EXPECT_GE(took, 2900ms);
  EXPECT_EQ(p.app->State().Config, defaultConfig());
  auto events = p.window.events();
  ASSERT_EQ(p.window.phases(), (std::vector<std::string>{"error", "idle"}));
  EXPECT_EQ(events[0].progress().Message, st.error().message());
}

TEST(Refresh, CancelIsReportedAsCancelled) {
  HttpServer slow;
  slow.route("/launcher.json", HttpServer::stallBeforeHeaders());
  KeyPair keys = NewKeys().value();
  Player p(Bootstrap{.ConfigURL = slow.url("/launcher.json"), .PublicKey = keys.Public});
  std::thread canceller([&] {
    ASSERT_TRUE(slow.waitForRequests("/launcher.json", 1));
    p.app->Cancel();
  });
  Status st = UpdateCommands(*p.app).Refresh();
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(Code::Canceled));
  EXPECT_EQ(p.window.phases(), (std::vector<std::string>{"cancelled", "idle"}));
}

TEST(Refresh, WithoutAUsableSourceFailsAtOnceAndQuietly) {
  // No source at all.
  AppSetup none;
  none.placeExe();
  auto app = newApp(none.env());
  RecordingWindow w(app.get());
  app->startup(&w);
  auto st = UpdateCommands(*app).Refresh();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "Откройте Kelvo Admin и нажмите «Сохранить EXE для игроков» с настроенным адресом "
            "публикации");

  // A source that failed to resolve at start.
  Player broken(Bootstrap{.ConfigURL = "ftp://example.com/launcher.json", .PublicKey = "x"});
  auto st2 = UpdateCommands(*broken.app).RefreshStartup();
  ASSERT_FALSE(st2);
  EXPECT_EQ(st2.error().message(), broken.app->bootstrapProblem());
  EXPECT_TRUE(w.events().empty());
  EXPECT_TRUE(broken.window.events().empty());

  // Another operation running.
  Publisher pub;
  pub.publish(configWith("", "", "", ""));
  Player busy(pub.bootstrap());
  Ctx op = busy.app->begin().value();
  auto st3 = UpdateCommands(*busy.app).Refresh();
  ASSERT_FALSE(st3);
  EXPECT_EQ(st3.error().message(), "Операция уже выполняется");
  EXPECT_FALSE(op.done());
  busy.app->end({});
}

TEST(StartUpdate, ChoosesTheManifestByModeAndAvailability) {
  Publisher pub;
  std::string ilPatch = pub.url("il/patch.manifest.json"),
              clFull = pub.url("cl/full.manifest.json");
  std::string bothPatch = pub.url("both/patch.manifest.json"),
              bothFull = pub.url("both/full.manifest.json");
  struct Case {
    const char* name;
    Config config;
    std::string selected;
    std::string mode;
    std::string requested;  // the manifest address the run fetches, "" for none
    std::string error;
  };
  const Case cases[] = {
      {"full falls back to patch", configWith(ilPatch, "", "", ""), "interlude", "full", ilPatch,
       ""},
      {"patch falls back to full", configWith("", "", "", clFull), "classic", "patch", clFull, ""},
      {"full", configWith(bothPatch, bothFull, "", ""), "interlude", "full", bothFull, ""},
      {"patch", configWith(bothPatch, bothFull, "", ""), "interlude", "patch", bothPatch, ""},
      {"nothing published", configWith("", "", "", ""), "interlude", "patch", "",
       "Сейчас эта функция не доступна"},
      {"unknown mode", configWith(ilPatch, "", "", ""), "interlude", "quick", "",
       "Неизвестный режим"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pub.publish(c.config);
    Player p(pub.bootstrap());
    ASSERT_TRUE(UpdateCommands(*p.app).Refresh());
    p.chooseFolders(p.setup.root.file("il"), p.setup.root.file("cl"), c.selected);
    int before = static_cast<int>(pub.server.requests().size());
    Status st = UpdateCommands(*p.app).StartUpdate(c.mode);
    if (!c.error.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
      EXPECT_FALSE(p.app->isBusy());
      continue;
    }
    ASSERT_TRUE(st) << st.error().message();
    ASSERT_TRUE(p.window.waitForIdle(2));  // the refresh's, then the run's
    auto requests = pub.server.requests();
    ASSERT_GT(static_cast<int>(requests.size()), before);
    EXPECT_EQ(pub.server.url(requests[before].path), c.requested);
    // Nothing is published there, so the run ends with an error record.
    EXPECT_EQ(p.window.phases().back(), "idle");
  }
}

TEST(StartUpdate, RefusesWithoutFolderAndInTheAdministratorEdition) {
  Publisher pub;
  pub.publish(configWith(pub.url("il/patch.manifest.json"), "", "", ""));

  Player p(pub.bootstrap());
  p.chooseFolders(p.setup.root.file("il"), "", "classic");
  auto noFolder = UpdateCommands(*p.app).StartUpdate("quick");
  ASSERT_FALSE(noFolder);
  EXPECT_EQ(noFolder.error().message(), "Выберите папку для Classic в настройках")
      << "the folder check comes before the mode check";
  EXPECT_FALSE(p.app->isBusy());

  Player admin(pub.bootstrap(), "admin");
  auto refused = UpdateCommands(*admin.app).StartUpdate("patch");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Откройте Kelvo Updater");
}

TEST(StartUpdate, BringsTheClientFolderUpToDateInTheBackground) {
  Publisher pub;
  TempDir source;
  source.write("system/l2.exe", std::string(200000, 'x'));
  source.write("maps/a.unr", "map data");
  Config c = configWith(pub.pack(source.str(), "interlude", "patch"), "", "", "");
  pub.publish(c);

  Player p(pub.bootstrap());
  ASSERT_TRUE(UpdateCommands(*p.app).Refresh());
  std::string client = p.setup.root.file("client");
  p.chooseFolders(client, "", "interlude");
  ASSERT_TRUE(UpdateCommands(*p.app).StartUpdate("patch"));
  // Saving and launching wait for the run.
  ASSERT_TRUE(p.window.waitForIdle(2));
  auto phases = p.window.phases();
  EXPECT_EQ(phases.back(), "idle");
  EXPECT_EQ(phases[phases.size() - 2], "complete");
  EXPECT_EQ(slurp(client + "/maps/a.unr"), "map data");
  EXPECT_EQ(p.app->State().Progress.Phase, "complete");
  EXPECT_TRUE(std::filesystem::is_directory(p.app->dataFolder() + "/cache"));

  // A second check finds everything current.
  ASSERT_TRUE(UpdateCommands(*p.app).StartUpdate("full"));
  ASSERT_TRUE(p.window.waitForIdle(3));
  EXPECT_EQ(p.app->State().Progress.Message, "Все файлы актуальны");
}

TEST(StartUpdate, WhileRunningOtherCommandsWait) {
  Publisher pub;
  HttpServer slow;
  slow.route("/manifest.json", HttpServer::stallBeforeHeaders());
  pub.publish(configWith(slow.url("/manifest.json"), "", "", ""));
  Player p(pub.bootstrap());
  ASSERT_TRUE(UpdateCommands(*p.app).Refresh());
  p.chooseFolders(p.setup.root.file("client"), "", "interlude");
  ASSERT_TRUE(UpdateCommands(*p.app).StartUpdate("patch"));
  ASSERT_TRUE(slow.waitForRequests("/manifest.json", 1));

  EXPECT_EQ(UpdateCommands(*p.app).Refresh().error().message(), "Операция уже выполняется");
  EXPECT_EQ(LaunchCommands(*p.app).Launch().error().message(), "Дождитесь завершения обновления");
  EXPECT_EQ(SettingsCommands(*p.app).ClearCache().error().message(),
            "Дождитесь завершения операции");
  EXPECT_EQ(p.app->WindowClose().error().message(), "Сначала отмените текущую операцию");

  p.app->Cancel();
  ASSERT_TRUE(p.window.waitForIdle(2));
  auto phases = p.window.phases();
  EXPECT_EQ(phases[phases.size() - 2], "cancelled");
  EXPECT_FALSE(p.app->isBusy());
}

TEST(StartUpdate, AStartupRecoveryFailureShowsUntilAnUpdateCompletes) {
  Publisher pub;
  TempDir source;
  source.write("system/l2.exe", "new exe");
  pub.publish(configWith(pub.pack(source.str(), "interlude", "patch"), "", "", ""));
  // The client is the executable's folder. An installation there was cut
  // short, and the file it replaced has been replaced by the player since:
  // the old one cannot go back.
  Player p(pub.bootstrap(), "player", [](const AppSetup& s) {
    s.root.write("game/system/l2.exe", "player's exe");
    s.root.write("game/.kelvo-stage-7/backup/system/l2.exe", "old exe");
    s.root.write(
        "game/.kelvo-stage-7/journal.json",
        R"({"state": "installing", "files": [{"path": "system/l2.exe", "existed": true}]})");
  });
  std::string game = p.setup.root.file("game");
  std::vector<std::string> kept;
  for (const auto& e : std::filesystem::directory_iterator(game))
    if (e.path().filename().string().starts_with(".kelvo-kept-")) kept.push_back(e.path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(p.app->State().Message,
            "Прерванное обновление не удалось откатить; резервная копия сохранена в " + kept[0] +
                " (файл изменён после установки: system/l2.exe)");
  EXPECT_EQ(slurp(game + "/system/l2.exe"), "player's exe");

  ASSERT_TRUE(UpdateCommands(*p.app).Refresh());
  ASSERT_TRUE(UpdateCommands(*p.app).StartUpdate("patch"));
  ASSERT_TRUE(p.window.waitForIdle(2));
  EXPECT_EQ(p.app->State().Progress.Phase, "complete");
  EXPECT_EQ(slurp(game + "/system/l2.exe"), "new exe");
  EXPECT_EQ(p.app->State().Message, "Готов к работе");
}

}  // namespace
}  // namespace kelvo::testing
