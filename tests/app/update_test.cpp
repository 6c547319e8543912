// The configuration refresh and the update command against a loopback
// publisher.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "app/app_fixture.h"
#include "app/launch.h"
#include "app/publisher.h"
#include "app/settings.h"
#include "app/start.h"
#include "app/update.h"
#include "platform/platform.h"

namespace kelvo::testing {
namespace {

using namespace std::chrono_literals;

// A player whose executable carries no settings and finds the publisher's
// source in kelvo-bootstrap.json beside it.
struct Player {
  // Declared first and so destroyed last: the folders outlive the application that works in them.
  AppSetup setup;
  std::unique_ptr<App> app;
  RecordingWindow window;

  // `prepare` sees the folders before the application starts.
  explicit Player(const Bootstrap& source, std::string_view kind = "player",
                  const std::function<void(const AppSetup&)>& prepare = nullptr) {
    if (prepare) prepare(setup);
    setup.placeExe();
    // Must be in place before newApp, because the source is resolved once at start and a file
    // added later would not be seen.
    setup.root.write("game/kelvo-bootstrap.json", json::indented(source));
    app = newApp(setup.env(kind));
    // The window is a member and exists before there is an application, so it gets its application
    // here. startup() then hands the window over, and events can be recorded from that point.
    window.attach(app.get());
    app->startup(&window);
  }
  // Goes through SaveSettings and so has to meet its checks: absolute paths, and two different
  // folders unless one is empty. An empty string leaves that profile without a folder. The other
  // settings stay as they are.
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
  // A successful refresh sends a single "idle" and nothing before it. Tests that refresh and then
  // update therefore wait for the second "idle".
  EXPECT_EQ(p.window.phases(), std::vector<std::string>{"idle"});
}

TEST(Refresh, FailuresKeepTheConfigurationInForce) {
  Publisher pub;
  Config before = defaultConfig();

  // Signed with another key.
  KeyPair other = NewKeys().value();
  // Written by hand, since publish() would sign with the publisher's own key. The player knows
  // that key alone, so the signature cannot match.
  pub.files.write("launcher.json", Sign(configWith("", "", "", ""), other.Private).value());
  Player wrongKey(pub.bootstrap());
  ASSERT_FALSE(UpdateCommands(*wrongKey.app).Refresh());
  EXPECT_EQ(wrongKey.app->State().Config, before);
  // A failure sends "error" first and "idle" after it, so the page sees the reason before the
  // launcher is free again.
  EXPECT_EQ(wrongKey.window.phases(), (std::vector<std::string>{"error", "idle"}));

  // Correctly signed, but not a valid configuration.
  Config invalid = configWith("", "", "", "");
  // The signature is good this time, so the refusal can come only from checking the contents. A
  // valid signature alone must not put a configuration in force.
  invalid.Schema = 7;
  pub.publish(invalid);
  Player badConfig(pub.bootstrap());
  ASSERT_FALSE(UpdateCommands(*badConfig.app).Refresh());
  EXPECT_EQ(badConfig.app->State().Config, before);
  EXPECT_EQ(badConfig.window.phases(), (std::vector<std::string>{"error", "idle"}));
}

TEST(Refresh, StartupAttemptGivesUpAfterThreeSeconds) {
  HttpServer slow;
  // The server takes the request and sends no headers, so nothing but the launcher's own time
  // limit can end the wait.
  slow.route("/launcher.json", HttpServer::stallBeforeHeaders());
  KeyPair keys = NewKeys().value();
  Player p(Bootstrap{.ConfigURL = slow.url("/launcher.json"), .PublicKey = keys.Public});
  auto started = std::chrono::steady_clock::now();
  Status st = UpdateCommands(*p.app).RefreshStartup();
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(st);
  // Running out of time has its own code, apart from Canceled, which is kept for the player's
  // Cancel.
  EXPECT_TRUE(st.error().is(Code::DeadlineExceeded)) << st.error().message();
  // A little under three seconds to allow for timer rounding. There is no upper bound, as a busy
  // machine may return late.
  EXPECT_GE(took, 2900ms);
  EXPECT_EQ(p.app->State().Config, defaultConfig());
  auto events = p.window.events();
  ASSERT_EQ(p.window.phases(), (std::vector<std::string>{"error", "idle"}));
  // The page gets the same text as the caller of the command.
  EXPECT_EQ(events[0].progress().Message, st.error().message());
}

TEST(Refresh, CancelIsReportedAsCancelled) {
  HttpServer slow;
  slow.route("/launcher.json", HttpServer::stallBeforeHeaders());
  KeyPair keys = NewKeys().value();
  Player p(Bootstrap{.ConfigURL = slow.url("/launcher.json"), .PublicKey = keys.Public});
  // Refresh blocks the thread that calls it, so the cancel has to come from another. It waits
  // until the server has the request; an earlier Cancel could find no operation to stop and leave
  // Refresh hanging.
  std::thread canceller([&] {
    ASSERT_TRUE(slow.waitForRequests("/launcher.json", 1));
    p.app->Cancel();
  });
  Status st = UpdateCommands(*p.app).Refresh();
  // Joined before the first ASSERT, because leaving the test with the thread still joinable would
  // terminate the program.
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
  // The address has a scheme that is not accepted and the key is malformed. The problem was found
  // at start and kept, and the refresh repeats it without trying the network.
  auto st2 = UpdateCommands(*broken.app).RefreshStartup();
  ASSERT_FALSE(st2);
  EXPECT_EQ(st2.error().message(), broken.app->bootstrapProblem());
  // Neither refusal sends an event, not even "idle". The failures above did send them because an
  // operation had begun there.
  EXPECT_TRUE(w.events().empty());
  EXPECT_TRUE(broken.window.events().empty());

  // Another operation running.
  Publisher pub;
  pub.publish(configWith("", "", "", ""));
  Player busy(pub.bootstrap());
  // Holds the operation slot by hand, so that Refresh finds the application busy.
  Ctx op = busy.app->begin().value();
  auto st3 = UpdateCommands(*busy.app).Refresh();
  ASSERT_FALSE(st3);
  EXPECT_EQ(st3.error().message(), "Операция уже выполняется");
  // The refused command must not cancel the operation that was already running or take its slot.
  EXPECT_FALSE(op.done());
  busy.app->end({});
}

TEST(StartUpdate, ChoosesTheManifestByModeAndAvailability) {
  Publisher pub;
  // None of these manifests exists on the publisher. The address that gets asked for is what
  // counts, not the outcome of the run.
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
    // StartUpdate picks its address from the configuration in force, so the row's configuration
    // has to be fetched first.
    ASSERT_TRUE(UpdateCommands(*p.app).Refresh());
    p.chooseFolders(p.setup.root.file("il"), p.setup.root.file("cl"), c.selected);
    // The server's log grows through all rows and already holds this row's refresh. With n entries
    // now, requests[n] is the first one the update makes.
    int before = static_cast<int>(pub.server.requests().size());
    Status st = UpdateCommands(*p.app).StartUpdate(c.mode);
    // These errors come straight from the call. No background run starts, so there is no "idle" to
    // wait for.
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
    // The log holds paths only, so the full address is rebuilt before it is compared with the one
    // in the configuration.
    EXPECT_EQ(pub.server.url(requests[before].path), c.requested);
    // Nothing is published there, so the run ends with an error record.
    EXPECT_EQ(p.window.phases().back(), "idle");
  }
}

TEST(StartUpdate, RefusesWithoutFolderAndInTheAdministratorEdition) {
  Publisher pub;
  pub.publish(configWith(pub.url("il/patch.manifest.json"), "", "", ""));

  Player p(pub.bootstrap());
  // Interlude has a folder, but Classic is the selected profile, and the check looks at that one.
  p.chooseFolders(p.setup.root.file("il"), "", "classic");
  auto noFolder = UpdateCommands(*p.app).StartUpdate("quick");
  ASSERT_FALSE(noFolder);
  EXPECT_EQ(noFolder.error().message(), "Выберите папку для Classic в настройках")
      << "the folder check comes before the mode check";
  EXPECT_FALSE(p.app->isBusy());

  // The mode is a valid one here, so the refusal is due to the edition.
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
  // Just a path: nothing has been put there, so the run has to create the folder and its files.
  std::string client = p.setup.root.file("client");
  p.chooseFolders(client, "", "interlude");
  // Success means that the run was accepted, not that it is finished. The files may be read only
  // after the wait below.
  ASSERT_TRUE(UpdateCommands(*p.app).StartUpdate("patch"));
  // Saving and launching wait for the run.
  ASSERT_TRUE(p.window.waitForIdle(2));
  auto phases = p.window.phases();
  EXPECT_EQ(phases.back(), "idle");
  // A run may send any number of progress events, so the outcome is looked up from the end: the
  // last is "idle" and the one before it tells how the run went.
  EXPECT_EQ(phases[phases.size() - 2], "complete");
  EXPECT_EQ(slurp(client + "/maps/a.unr"), "map data");
  // The closing "idle" event does not overwrite the stored progress, so a page that asks later
  // still learns the outcome.
  EXPECT_EQ(p.app->State().Progress.Phase, "complete");
  EXPECT_TRUE(std::filesystem::is_directory(p.app->dataFolder() + "/cache"));

  // A second check finds everything current.
  ASSERT_TRUE(UpdateCommands(*p.app).StartUpdate("full"));
  // The third "idle": one from the refresh, one from the first run and one from this.
  ASSERT_TRUE(p.window.waitForIdle(3));
  EXPECT_EQ(p.app->State().Progress.Message, "Все файлы актуальны");
}

TEST(StartUpdate, WhileRunningOtherCommandsWait) {
  Publisher pub;
  HttpServer slow;
  slow.route("/manifest.json", HttpServer::stallBeforeHeaders());
  // The configuration comes from the publisher and the manifest from the stalled server, so the
  // refresh finishes and the update hangs.
  pub.publish(configWith(slow.url("/manifest.json"), "", "", ""));
  Player p(pub.bootstrap());
  ASSERT_TRUE(UpdateCommands(*p.app).Refresh());
  p.chooseFolders(p.setup.root.file("client"), "", "interlude");
  ASSERT_TRUE(UpdateCommands(*p.app).StartUpdate("patch"));
  // Once the request has arrived, the run is known to be in the middle of its fetch while the
  // commands below are tried.
  ASSERT_TRUE(slow.waitForRequests("/manifest.json", 1));

  // Each of the four commands is refused with a text of its own or of its kind, and none of them
  // may disturb the run.
  EXPECT_EQ(UpdateCommands(*p.app).Refresh().error().message(), "Операция уже выполняется");
  EXPECT_EQ(LaunchCommands(*p.app).Launch().error().message(), "Дождитесь завершения обновления");
  EXPECT_EQ(SettingsCommands(*p.app).ClearCache().error().message(),
            "Дождитесь завершения операции");
  EXPECT_EQ(p.app->WindowClose().error().message(), "Сначала отмените текущую операцию");

  // Cancel has to break off the stalled fetch itself, since the server will not answer.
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
    // Planted before the start, because recovery belongs to starting up. The journal's state
    // "installing" marks the installation as unfinished, and the backup holds the file that would
    // normally go back.
    s.root.write("game/system/l2.exe", "player's exe");
    s.root.write("game/.kelvo-stage-7/backup/system/l2.exe", "old exe");
    s.root.write(
        "game/.kelvo-stage-7/journal.json",
        R"({"state": "installing", "files": [{"path": "system/l2.exe", "existed": true}]})");
  });
  std::string game = p.setup.root.file("game");
  std::vector<std::string> kept;
  // The end of the folder's name is not known in advance, so it is searched for by its prefix.
  // Exactly one must be there, holding the backup that could not be put back.
  for (const auto& e : std::filesystem::directory_iterator(game))
    if (e.path().filename().string().starts_with(".kelvo-kept-")) kept.push_back(e.path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(p.app->State().Message,
            "Прерванное обновление не удалось откатить; резервная копия сохранена в " + kept[0] +
                " (файл изменён после установки: system/l2.exe)");
  // Recovery must not overwrite what the player put there; the older file is kept aside instead.
  EXPECT_EQ(slurp(game + "/system/l2.exe"), "player's exe");

  ASSERT_TRUE(UpdateCommands(*p.app).Refresh());
  // No folders are chosen in this test. The default is the executable's own folder with Interlude
  // selected, which is where the interrupted installation lies.
  ASSERT_TRUE(UpdateCommands(*p.app).StartUpdate("patch"));
  ASSERT_TRUE(p.window.waitForIdle(2));
  EXPECT_EQ(p.app->State().Progress.Phase, "complete");
  EXPECT_EQ(slurp(game + "/system/l2.exe"), "new exe");
  // The completed update has made the client whole again, so the warning gives way to the normal
  // message.
  EXPECT_EQ(p.app->State().Message, "Готов к работе");
}

// A client folder one update behind a publisher, with the stand-in game's
// program in it.
struct GameAndUpdate : ::testing::Test {
  Publisher pub;
  TempDir source;
  // A pointer, because the player can be built only after SetUp has published the configuration.
  std::unique_ptr<Player> p;
  std::string client;
  std::string stop;

  // Leaves the configuration in force, version 1 of the map in the client folder and version 2
  // published. One "idle" has been sent by then, so the tests wait for the second.
  void SetUp() override {
    source.write("maps/a.unr", "map data v2");
    pub.publish(configWith(pub.pack(source.str(), "interlude", "patch"), "", "", ""));
    p = std::make_unique<Player>(pub.bootstrap());
    ASSERT_TRUE(UpdateCommands(*p->app).Refresh());
    client = p->setup.root.file("client");
    stop = p->setup.root.file("stop");
    p->setup.root.write("client/maps/a.unr", "map data v1");
    p->chooseFolders(client, "", "interlude");
  }
  // The update is refused, and nothing changed: no operation, no request
  // for the manifest, the old file in place.
  void expectRefused(const std::string& because) {
    // Taken before the call, so that an equal count afterwards proves the refusal came before any
    // network access.
    int before = static_cast<int>(pub.server.requests().size());
    Status st = UpdateCommands(*p->app).StartUpdate("patch");
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with("Закройте игру")) << st.error().message();
    // The opening words are shared by all refusals of this kind; `because` is the part that says
    // who holds the game.
    EXPECT_NE(st.error().message().find(because), std::string::npos) << st.error().message();
    EXPECT_FALSE(p->app->isBusy());
    EXPECT_EQ(static_cast<int>(pub.server.requests().size()), before);
    EXPECT_EQ(slurp(client + "/maps/a.unr"), "map data v1");
  }
  void expectUpdated() {
    ASSERT_TRUE(UpdateCommands(*p->app).StartUpdate("patch"));
    // Refused attempts send no "idle", so the second one belongs to this run however many refusals
    // came before it.
    ASSERT_TRUE(p->window.waitForIdle(2));
    EXPECT_EQ(p->app->State().Progress.Phase, "complete") << p->app->State().Progress.Message;
    EXPECT_EQ(slurp(client + "/maps/a.unr"), "map data v2");
  }
  // Looks up to 500 times with 20 ms between, about 10 seconds. On failure the ASSERT leaves this
  // helper only, not the calling test.
  void waitFor(const std::string& path) {
    for (int i = 0; i < 500 && !std::filesystem::exists(path); ++i)
      std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(std::filesystem::exists(path)) << path;
  }
};

TEST_F(GameAndUpdate, RefusedWhileTheGameTheLauncherStartedRuns) {
  // The stand-in game leaves its program for a process that holds nothing
  // of the client folder: only the launcher knows the game still runs.
  std::string ready = p->setup.root.file("ready");
  // The script replaces itself through exec, so its own file is no longer open. In the new shell
  // $0 is the `ready` path and $1 the `stop` path: it creates the first, then sleeps in short
  // steps until the second exists.
  p->setup.root.write("client/system/l2.exe",
                      "#!/bin/sh\nexec sh -c 'touch \"$0\"; while [ ! -e \"$1\" ]; do sleep 0.05; "
                      "done' '" +
                          ready + "' '" + stop + "'\n");
  ASSERT_TRUE(LaunchCommands(*p->app).Launch());
  // The file appears only after the exec, so from here on no process is using the client folder.
  waitFor(ready);
  expectRefused("запущена из лаунчера");

  p->setup.root.write("stop", "");
  // The loop in the game notices the stop file a moment later, and the launcher has to notice the
  // exit after that, so the state is polled.
  for (int i = 0; i < 500 && p->app->gameRunning(); ++i)
    std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(p->app->gameRunning());
  expectUpdated();
}

TEST_F(GameAndUpdate, RefusedWhileAnotherProgramUsesTheClientFiles) {
  std::string ready = p->setup.root.file("ready");
  std::filesystem::create_directories(client + "/tools");
  // A copy inside the client folder, so that running it makes the program file itself the one in
  // use.
  std::filesystem::copy_file("/bin/sleep", client + "/tools/sleep");
  std::filesystem::permissions(client + "/tools/sleep", std::filesystem::perms::owner_all);
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> args;
  };
  // Three ways to hold a client file: an open descriptor, a mapping whose descriptor is closed,
  // and a running program. Looking at open descriptors alone would miss the last two. In the first
  // row exec keeps both descriptor 3 and the process number, so the number in the message matches
  // the child that was started.
  const Case cases[] = {
      {"an open file",
       "sh",
       {"-c", "exec 3<\"$1\"; touch \"$2\"; exec sleep 600", "sh", client + "/maps/a.unr", ready}},
      {"a mapped file, closed after mapping",
       "/usr/bin/python3",
       {"-c",
        "import mmap, os, sys, time\n"
        "f = open(sys.argv[1], 'rb')\n"
        "m = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)\n"
        "f.close()\n"
        "open(sys.argv[2], 'w').close()\n"
        "time.sleep(600)\n",
        client + "/maps/a.unr", ready}},
      {"its program", client + "/tools/sleep", {"600"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Left in place, the file from the row before would end the wait before the new process has
    // its hold.
    std::filesystem::remove(ready);
    auto other = platform::ChildProcess::start(c.program, c.args);
    ASSERT_TRUE(other) << other.error().message();
    // The plain sleep has one argument and creates no file. It needs no signal, as it holds its
    // program from the moment it runs.
    if (c.args.size() > 1) waitFor(ready);
    expectRefused("(процесс " + std::to_string(other->id()) + ")");
    // Killed and then waited for, so the hold is gone before the next row or the final update
    // begins.
    other->kill();
    (void)other->wait();
  }
  expectUpdated();
}

TEST_F(GameAndUpdate, RefusedBeforeInstallingWhenTheGameStartedDuringTheDownload) {
  // The client's objects are held back until the game is up.
  std::mutex m;
  std::condition_variable cv;
  // Both flags are guarded by `m` and share `cv`: the handler sets the first for the test, and the
  // test sets the second for the handler.
  bool asked = false, released = false;
  // Runs twice in a normal pass, once by hand and once from the guard; the second call changes
  // nothing.
  auto release = [&] {
    {
      std::lock_guard lock(m);
      released = true;
    }
    cv.notify_all();
  };
  // A failed step must not leave the server's handler waiting.
  struct Guard {
    std::function<void()> f;
    ~Guard() { f(); }
  } guard{release};
  std::string root = pub.files.str();
  pub.server.route("/pub/interlude/*", [&, root](HttpExchange& ex) {
    const std::string& path = ex.request().path;
    // Manifests go through at once, so the run gets past its first look for a running game and
    // into the download. Other files wait.
    if (!path.ends_with(".manifest.json")) {
      std::unique_lock lock(m);
      asked = true;
      cv.notify_all();
      // The condition also covers requests that come after the release: they find the flag set and
      // go straight on.
      cv.wait(lock, [&] { return released; });
    }
    // Cuts the five characters of "/pub/", so "/pub/interlude/x" is read from "interlude/x" under
    // the publisher's folder.
    ex.respond(200, slurp(root + "/" + path.substr(5)));
  });
  // Accepted, because nothing is using the client yet.
  ASSERT_TRUE(UpdateCommands(*p->app).StartUpdate("patch"));
  {
    std::unique_lock lock(m);
    // Waits for the first object request, the proof that the run is downloading. The limit turns a
    // run that never gets there into a failure instead of a hang.
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return asked; }));
  }
  std::string ready = p->setup.root.file("ready");
  auto game = platform::ChildProcess::start(
      "sh",
      {"-c", "exec 3<\"$1\"; touch \"$2\"; exec sleep 600", "sh", client + "/maps/a.unr", ready});
  ASSERT_TRUE(game);
  // The game must have the map open before the download may go on, or the second check could come
  // too early and find nothing.
  waitFor(ready);
  release();
  ASSERT_TRUE(p->window.waitForIdle(2));
  Progress last = p->app->State().Progress;
  // The call itself succeeded, so the refusal arrives as the outcome of the run.
  EXPECT_EQ(last.Phase, "error");
  EXPECT_TRUE(last.Message.starts_with("Закройте игру")) << last.Message;
  // The new version was downloaded but not installed, so the file the game has open is unchanged.
  EXPECT_EQ(slurp(client + "/maps/a.unr"), "map data v1");
  game->kill();
  (void)game->wait();
}

}  // namespace
}  // namespace kelvo::testing
