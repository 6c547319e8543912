// The launcher's self-update: the checks, the download and its failures, the
// replacer, and the whole hand-over with built executables.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/app_fixture.h"
#include "app/publisher.h"
#include "app/selfupdate.h"
#include "app/update.h"
#include "base/sha256.h"
#include "launcherfile/trailer.h"
#include "platform/platform.h"
#include "support/post.h"
#include "updater/version.h"

namespace kelvo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Returns the full paths of the entries directly in `dir` whose names start with ".kelvo-self-",
// the folders an update try works in. The iterator gives no fixed order, so a caller checks the
// count before it uses an index.
std::vector<std::string> stagingFolders(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(".kelvo-self-")) out.push_back(e.path());
  }
  return out;
}

// A player whose configuration in force announces `launcher`.
struct SelfUpdating {
  Publisher pub;
  AppSetup setup;
  std::unique_ptr<App> app;
  RecordingWindow window;
  // Each entry is one hand-over: the program first, then its arguments in order. Tests compare the
  // whole command line, or check that the list stayed empty.
  std::vector<std::vector<std::string>> handovers;

  // Order matters: the configuration, the executable and the bootstrap file beside it must exist
  // before the App is made and started. A player then refreshes once, which leaves one "idle"
  // phase in the window; later counts of phases build on that. The function returns void because
  // ASSERT_TRUE needs it.
  void start(const LauncherUpdate& launcher, std::string_view kind = "player") {
    Config c = configWith("", "", "", "");
    c.Launcher = launcher;
    pub.publish(c);
    setup.placeExe();
    // The hand-over accepts only an executable target, so the placed file gets the owner's execute
    // bit. Without it an update would end in the refusal that the last test provokes on purpose.
    fs::permissions(setup.exePath, fs::perms::owner_all);
    setup.root.write("game/kelvo-bootstrap.json", json::indented(pub.bootstrap()));
    app = newApp(setup.env(kind));
    window.attach(app.get());
    app->startup(&window);
    if (kind == "player") {
      ASSERT_TRUE(UpdateCommands(*app).Refresh());
    }
    // Stands in for the real process start: it records the command line and reports success, so an
    // update can run to its end without a replacer touching the test's files. It captures `this`,
    // so the fixture must stay in place while the App lives.
    app->detachedStart = [this](const std::string& program, const std::vector<std::string>& args,
                                const std::string&) -> Status {
      std::vector<std::string> all{program};
      all.insert(all.end(), args.begin(), args.end());
      handovers.push_back(all);
      return {};
    };
  }
  // Publishes `body` as the new launcher and announces it.
  LauncherUpdate publishBody(const std::string& body, const std::string& version = "0.1.17") {
    // This only serves the bytes and returns the announcement that matches them. The caller still
    // has to put it into a Config, publish that and refresh; in between, a test can falsify one
    // field and leave the others right.
    pub.serveBytes("Kelvo-Updater-" + version + ".exe", body);
    return LauncherUpdate{.Version = version,
                          .URL = pub.url("Kelvo-Updater-" + version + ".exe"),
                          .SHA256 = Sha256::hexOf(body),
                          .Size = static_cast<std::int64_t>(body.size())};
  }
};

// Calls both entry points on announcements that have to be turned down from the configuration
// alone. SelfUpdate reports "nothing newer" as an error, while AutoUpdateStartup returns false for
// it, because at startup that is the ordinary case; a malformed package is an error from both.
TEST(SelfUpdate, ChecksBeforeAnyDownload) {
  // Has the length of a SHA-256 in hex. Its value doesn't matter, since no download gets far
  // enough to be hashed.
  std::string sha(64, 'a');
  struct Case {
    const char* name;
    LauncherUpdate launcher;
    const char* selfError;  // SelfUpdate's refusal
    const char* autoError;  // AutoUpdateStartup's, nullptr: false without error
  };
  // Versions compare by number: 0.1.9 is older than 0.1.16 because 9 < 16, although as text it
  // would sort later. The size cases sit at the edges: 0 bytes, and 536870913, which is 512 MiB
  // plus one byte. The short digest has 63 characters instead of 64.
  const Case cases[] = {
      {"same version",
       {"0.1.16", "https://cdn.example/k.exe", sha, 10},
       "Новая версия лаунчера не опубликована",
       nullptr},
      {"older by number",
       {"0.1.9", "https://cdn.example/k.exe", sha, 10},
       "Новая версия лаунчера не опубликована",
       nullptr},
      {"not a version",
       {"0.2", "https://cdn.example/k.exe", sha, 10},
       "Новая версия лаунчера не опубликована",
       nullptr},
      {"remote plain HTTP", {"0.1.17", "http://cdn.example/k.exe", sha, 10}, "", ""},
      {"empty size",
       {"0.2.0", "https://cdn.example/k.exe", sha, 0},
       "Некорректный пакет лаунчера",
       "Некорректный пакет лаунчера"},
      {"too large",
       {"1.0.0", "https://cdn.example/k.exe", sha, 536870913},
       "Некорректный пакет лаунчера",
       "Некорректный пакет лаунчера"},
      {"short digest",
       {"1.0.0", "https://cdn.example/k.exe", sha.substr(1), 10},
       "Некорректный пакет лаунчера",
       "Некорректный пакет лаунчера"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture for each case, so the window's phases start empty and the announcement is
    // already in force after start().
    SelfUpdating s;
    s.start(c.launcher);
    auto self = SelfUpdateCommands(*s.app).SelfUpdate();
    ASSERT_FALSE(self);
    // Looks at the first character: with an empty text only the refusal itself is checked, not its
    // wording.
    if (*c.selfError) {
      EXPECT_EQ(self.error().message(), c.selfError);
    }
    auto autoUpdate = SelfUpdateCommands(*s.app).AutoUpdateStartup();
    // The null pointer has to be sorted out first, because the other branch dereferences it.
    if (!c.autoError) {
      ASSERT_TRUE(autoUpdate);
      EXPECT_FALSE(*autoUpdate);
    } else {
      ASSERT_FALSE(autoUpdate);
      if (*c.autoError) {
        EXPECT_EQ(autoUpdate.error().message(), c.autoError);
      }
    }
    // One more phase here would mean that one of the two calls had begun work before it refused.
    EXPECT_EQ(s.window.phases(), std::vector<std::string>{"idle"}) << "only the refresh's";
  }

  // The announcement has a higher version, a valid size and a digest of full length, so the
  // expected messages are about the kind of the application and not about the package.
  SelfUpdating admin;
  admin.start({"9.9.9", "https://cdn.example/k.exe", sha, 10}, "admin");
  EXPECT_EQ(SelfUpdateCommands(*admin.app).SelfUpdate().error().message(),
            "Самообновление предназначено для игрового лаунчера");
  EXPECT_EQ(SelfUpdateCommands(*admin.app).AutoUpdateStartup().error().message(),
            "Обновление доступно только в лаунчере");
}

// Every case goes through AutoUpdateStartup, which returns the failure directly. Whatever went
// wrong, the same state must follow: no staging folder, "error" then "idle" in the window, no
// hand-over, and an App that is no longer busy.
TEST(SelfUpdate, DownloadFailuresLeaveNothingBehind) {
  std::string next = slurp(KELVO_PLAYER_NEXT_EXE);  // a build whose version is 0.1.17
  struct Case {
    const char* name;
    // A function rather than a ready value, because the URLs belong to the server of the fixture
    // that each case creates anew.
    std::function<LauncherUpdate(SelfUpdating&)> publish;
    std::string error;
  };
  // The cases fail at successive stages. "0.01.17" equals 0.1.17 by number and so counts as newer,
  // but the version inside the EXE must match the announced text exactly. "just bytes" has the
  // right size and digest, so it is refused only when the version is looked for.
  const Case cases[] = {
      {"not found",
       [](SelfUpdating& s) {
         LauncherUpdate l = s.publishBody("x");
         l.URL = s.pub.url("missing.exe");
         return l;
       },
       "HTTP 404"},
      {"one byte longer",
       [&](SelfUpdating& s) {
         // The digest covers the longer body and is right; only the announced size is one byte
         // less than what the server sends. This shows that the length is checked in its own
         // right.
         LauncherUpdate l = s.publishBody(next + "!");
         l.Size -= 1;
         return l;
       },
       "Проверка новой версии не пройдена"},
      {"one byte shorter",
       [&](SelfUpdating& s) {
         // The reverse: the body ends one byte before the announced size, again with a correct
         // digest.
         LauncherUpdate l = s.publishBody(next);
         l.Size += 1;
         return l;
       },
       "Проверка новой версии не пройдена"},
      {"upper-case digest",
       [&](SelfUpdating& s) {
         // The digest is right but for its letter case, so this pins that the comparison is exact
         // and expects lower-case hex.
         LauncherUpdate l = s.publishBody(next);
         for (char& c : l.SHA256)
           c = static_cast<char>(std::toupper(c));
         return l;
       },
       "Проверка новой версии не пройдена"},
      {"version written differently",
       [&](SelfUpdating& s) { return s.publishBody(next, "0.01.17"); },
       "Версия внутри EXE не совпадает с опубликованной"},
      {"no version inside", [](SelfUpdating& s) { return s.publishBody("just bytes"); },
       "EXE не содержит версии сборки Kelvo"},
      {"six redirects",
       [&](SelfUpdating& s) {
         // Builds /hop0 to /hop1 and on to /hop5, which leads to the file: six redirects, one more
         // than the five that the successful test below follows. The loop has to run before l.URL
         // is replaced, or the last hop would lead back to /hop0.
         LauncherUpdate l = s.publishBody(next);
         for (int i = 0; i < 6; ++i)
           s.pub.server.route(
               "/hop" + std::to_string(i),
               HttpServer::redirect(302, i == 5 ? l.URL : "/hop" + std::to_string(i + 1)));
         l.URL = s.pub.server.url("/hop0");
         return l;
       },
       "Слишком много перенаправлений"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SelfUpdating s;
    // Starts with an empty announcement, since the real one can be built only once the fixture
    // exists. It is published afterwards and needs the second Refresh to come into force.
    s.start({});
    LauncherUpdate l = c.publish(s);
    s.pub.publish([&] {
      Config cfg = configWith("", "", "", "");
      cfg.Launcher = l;
      return cfg;
    }());
    ASSERT_TRUE(UpdateCommands(*s.app).Refresh());
    auto r = SelfUpdateCommands(*s.app).AutoUpdateStartup();
    ASSERT_FALSE(r);
    // Searches within the message, so the expected text may be just a part of it, as with "HTTP
    // 404".
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
    EXPECT_TRUE(stagingFolders(s.setup.root.file("game")).empty());
    auto phases = s.window.phases();
    // The two refreshes account for two "idle" phases, so a third shows that the update reported
    // something. It also keeps the size() - 2 index valid.
    ASSERT_GE(phases.size(), 3u);
    EXPECT_EQ(phases[phases.size() - 2], "error");
    EXPECT_EQ(phases.back(), "idle");
    EXPECT_TRUE(s.handovers.empty());
    EXPECT_FALSE(s.app->isBusy());
  }
}

// SelfUpdate returns success as soon as the work has begun, so a later failure shows only in the
// window. That is why this test waits for phases instead of looking at a returned error.
TEST(SelfUpdate, StalledDownloadStopsAfterTwentySecondsAsAnError) {
  SelfUpdating s;
  s.start({});
  s.pub.server.route("/stall.exe", HttpServer::stallAfterHeaders(1000, 10));
  Config cfg = configWith("", "", "", "");
  cfg.Launcher = LauncherUpdate{.Version = "0.1.17",
                                .URL = s.pub.server.url("/stall.exe"),
                                .SHA256 = std::string(64, 'a'),
                                .Size = 1000};
  s.pub.publish(cfg);
  ASSERT_TRUE(UpdateCommands(*s.app).Refresh());
  ASSERT_TRUE(SelfUpdateCommands(*s.app).SelfUpdate());
  // The third "idle" is the one that ends the update; the first two came from start() and the
  // Refresh above. The 60 seconds leave ample room for the stall limit to run out first.
  ASSERT_TRUE(s.window.waitForIdle(3, 60s));
  auto phases = s.window.phases();
  EXPECT_EQ(phases[phases.size() - 2], "error") << "a stall is not the player's cancel";
  EXPECT_TRUE(stagingFolders(s.setup.root.file("game")).empty());
}

// The successful path up to the moment the launcher quits: five redirects, download, checks,
// staging folder and the replacer's command line. The swap itself is not run here, because
// detachedStart only records.
TEST(SelfUpdate, VerifiedDownloadHandsOverAndQuits) {
  SelfUpdating s;
  s.start({});
  std::string next = slurp(KELVO_PLAYER_NEXT_EXE);
  LauncherUpdate l = s.publishBody(next);
  // Five redirects are still followed.
  for (int i = 0; i < 5; ++i)
    s.pub.server.route("/r" + std::to_string(i),
                       HttpServer::redirect(302, i == 4 ? l.URL : "/r" + std::to_string(i + 1)));
  // Announces the head of the chain, after the loop has used the real URL for its last hop: /r0,
  // /r1, /r2, /r3, /r4, then the file.
  l.URL = s.pub.server.url("/r0");
  Config cfg = configWith("", "", "", "");
  cfg.Launcher = l;
  s.pub.publish(cfg);
  ASSERT_TRUE(UpdateCommands(*s.app).Refresh());

  ASSERT_TRUE(SelfUpdateCommands(*s.app).SelfUpdate());
  ASSERT_TRUE(s.window.waitForIdle(3));
  auto events = s.window.events();
  std::vector<std::string> phases = s.window.phases();
  // Two refreshes came first.
  ASSERT_GE(phases.size(), 6u);
  // Indexes 0 and 1 are the refreshes' "idle", so 2 is the first phase of the update. Events and
  // phases run in parallel, and the same index fits both.
  EXPECT_EQ(phases[2], "downloading");
  EXPECT_EQ(events[2].progress().Message, "Загрузка новой версии лаунчера");
  EXPECT_EQ(phases[phases.size() - 2], "self-restart");
  // Counted from the end: "idle" is last, "self-restart" before it, and the final progress of the
  // download third from last. It must show the full size, with Bytes equal to TotalBytes.
  Progress lastDownload = events[events.size() - 3].progress();
  EXPECT_EQ(lastDownload.Message, "Обновление лаунчера");
  EXPECT_EQ(lastDownload.Bytes, l.Size);
  EXPECT_EQ(lastDownload.TotalBytes, l.Size);
  EXPECT_EQ(s.window.calls(), std::vector<std::string>{"quit"}) << "busy was cleared first";

  // The program started is replace.exe, a copy of the running launcher in the staging folder, so
  // the replacer does not run from the file it swaps. After the flag come the four values that
  // applySelfUpdate takes: target, staged file, digest and the id of the process to wait for.
  ASSERT_EQ(s.handovers.size(), 1u);
  const auto& h = s.handovers[0];
  auto staging = stagingFolders(s.setup.root.file("game"));
  ASSERT_EQ(staging.size(), 1u);
  EXPECT_EQ(
      h, (std::vector<std::string>{staging[0] + "/replace.exe", "--apply-update", s.setup.exePath,
                                   staging[0] + "/update.exe", l.SHA256, "1"}));
  EXPECT_EQ(slurp(staging[0] + "/update.exe"), next);
  EXPECT_EQ(slurp(staging[0] + "/replace.exe"), slurp(s.setup.exePath));
}

// ---- the replacer ----

// A program file of this user.
std::string writeProgram(const TempDir& dir, const std::string& rel, const std::string& body) {
  // TempDir::write alone does not make a file that the replacer accepts as a program; the execute
  // bit does. Used for launchers and for the staged scripts that are really run.
  std::string path = dir.write(rel, body);
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

// The files of one swap; the launcher is named by `name` and is a program.
struct Replacer : ::testing::Test {
  // The initialisers below use the members above them: `target` needs `dir` and `name`, `staged`
  // needs `dir`. Members are initialised in the order of declaration, so keep this order.
  TempDir dir;
  std::string name = "Kelvo Updater.exe";
  std::string target = writeProgram(dir, name, "old launcher");
  std::string staged = dir.write(".kelvo-self-1/update.exe", "new launcher");
  // Hash of exactly the text written to `staged`. A test that stages another body has to set this
  // again.
  std::string digest = Sha256::hexOf("new launcher");
  std::vector<std::string> started;
  std::vector<std::string> reported;
  // What the started programs do: nothing (they run on) unless set.
  std::function<Result<std::optional<int>>(const std::string&)> outcome =
      [](const std::string&) -> Result<std::optional<int>> { return std::optional<int>(); };

  // Records starts and reports instead of running anything. A start returns an error if the
  // program could not be started, an exit code if it ended while being watched, and an empty
  // optional if it still runs. The hooks capture `this` and must not outlive the fixture.
  ReplacerHooks hooks() {
    ReplacerHooks h;
    h.start = [this](const std::string& p, const std::vector<std::string>& a, const std::string& wd,
                     std::chrono::milliseconds) -> Result<std::optional<int>> {
      // A launcher is started as a user would start it, with no arguments and in the folder of the
      // target.
      EXPECT_TRUE(a.empty());
      EXPECT_EQ(wd, dir.str());
      // The error is left before the old launcher runs again.
      if (!started.empty()) {
        EXPECT_FALSE(reported.empty());
      }
      // Recorded before `outcome` is asked, so that an outcome can tell by started.size() whether
      // this is the first start or the second.
      started.push_back(p);
      return outcome(p);
    };
    h.report = [this](const Error& e) { reported.push_back(e.message()); };
    return h;
  }
  // The default id is meant to belong to no running process, so the replacer has nothing to wait
  // for and goes straight on to the swap.
  std::vector<std::string> args(std::string pid = "4000000") {
    return {target, staged, digest, std::move(pid)};
  }
  // Uses the current `name`, so after a test changes it only the backups of that launcher are
  // counted, not those of earlier rounds in the same folder.
  std::vector<std::string> backups() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      if (e.path().filename().string().starts_with(name + ".backup-")) out.push_back(e.path());
    }
    return out;
  }
};

TEST_F(Replacer, SwapsWithABackupOnceTheOldProcessIsGone) {
  // The names with and without ".exe" show that a program is known by its mode and not by its
  // extension.
  for (std::string n : {"Kelvo Updater.exe", "Kelvo-Updater-0.1.16", "kelvo.AppImage"}) {
    SCOPED_TRACE(n);
    name = n;
    target = writeProgram(dir, name, "old launcher");
    // Written anew in each round, because a successful swap uses up the staged file, as the check
    // on `staged` below shows.
    staged = dir.write(".kelvo-self-1/update.exe", "new launcher");
    started.clear();
    ASSERT_TRUE(applySelfUpdate(args(), hooks()));
    EXPECT_EQ(slurp(target), "new launcher");
    auto b = backups();
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(slurp(b[0]), "old launcher");
    EXPECT_TRUE(platform::isProgramFile(b[0])) << "the backup can be put back and run";
    // "<target>.backup-YYYYMMDD-HHMMSS"
    EXPECT_EQ(b[0].size(), target.size() + 8 + 15);
    EXPECT_EQ(started, std::vector<std::string>{target});
    EXPECT_FALSE(fs::exists(staged));
    EXPECT_TRUE(reported.empty());
  }
}

// Each refusal is returned and also reported once with the same text. Only the changed download
// starts the old launcher again; the other refusals, the bad process id among them, start nothing.
TEST_F(Replacer, RefusesBadArgumentsWithoutTouchingFiles) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string error;
    bool restartsOld;  // the old launcher is whole and known
  };
  // The bare file name, without its folder, serves as the relative path.
  std::string rel = name;
  // Exists and is a regular file but has no execute bit, so it separates "not a program" from "not
  // there".
  std::string data = dir.write("readme.txt", "not a program");
  const Case cases[] = {
      {"three arguments", {target, staged, digest}, "Неверные параметры обновления", false},
      {"five arguments",
       {target, staged, digest, "1", "x"},
       "Неверные параметры обновления",
       false},
      {"relative target", {rel, staged, digest, "1"}, "Неверный путь EXE", false},
      {"missing target", {target + ".old", staged, digest, "1"}, "Неверный путь EXE", false},
      {"not executable", {data, staged, digest, "1"}, "Неверный путь EXE", false},
      {"a folder", {dir.str(), staged, digest, "1"}, "Неверный путь EXE", false},
      {"bad process id", {target, staged, digest, "12x"}, "Неверный номер процесса: 12x", false},
      {"changed download",
       {target, staged, std::string(64, '0'), "4000000"},
       "SHA-256 новой версии изменился",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    started.clear();
    reported.clear();
    auto st = applySelfUpdate(c.args, hooks());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_EQ(reported, std::vector<std::string>{c.error});
    EXPECT_EQ(started,
              c.restartsOld ? std::vector<std::string>{target} : std::vector<std::string>{});
    // The launcher makes the same checks before it hands over.
    EXPECT_EQ(checkHandOver(c.args).error().message(), c.error);
  }
  // The counterpart to the refusals: the untouched arguments pass. The checks after it cover all
  // the cases together, including the one that restarted the old launcher, and show that neither
  // file was changed or moved.
  EXPECT_TRUE(checkHandOver(args()));
  EXPECT_EQ(slurp(target), "old launcher");
  EXPECT_EQ(slurp(staged), "new launcher");
  EXPECT_TRUE(backups().empty());
}

TEST_F(Replacer, WaitsForTheOldProcessAndGivesUpAfterTheLimit) {
  // A real process that outlives the first limit by far, so its id stands for an old launcher that
  // does not quit.
  auto child = platform::ChildProcess::start("sleep", {"30"});
  ASSERT_TRUE(child);
  ReplacerHooks h = hooks();
  // Short, so that giving up is quick. On this path the replacer must neither swap nor start
  // anything, since a second copy would run beside the first.
  h.waitLimit = 300ms;
  auto st = applySelfUpdate(args(std::to_string(child->id())), h);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Старый лаунчер не завершился");
  EXPECT_EQ(slurp(target), "old launcher");
  EXPECT_TRUE(started.empty()) << "the old launcher still runs";

  // Ends the child 200 ms into the second call, which then has to notice this within its 10
  // seconds and go on to the swap. The thread holds `child` by reference and is joined before the
  // child goes out of scope.
  std::thread killer([&child] {
    std::this_thread::sleep_for(200ms);
    child->terminate();
  });
  h.waitLimit = 10s;
  ASSERT_TRUE(applySelfUpdate(args(std::to_string(child->id())), h));
  killer.join();
  (void)child->wait();
  EXPECT_EQ(slurp(target), "new launcher");
}

// After a failed first start the swap is undone: the target has its old content and mode, the
// staged file is back in its place, no backup remains, and the old launcher is started as the
// second program.
TEST_F(Replacer, PutsTheOldLauncherBackWhenTheNewOneCannotRun) {
  struct Case {
    const char* name;
    Result<std::optional<int>> outcome;
    std::string error;
  };
  const Case cases[] = {
      {"cannot start", fail("cannot start"), "cannot start"},
      {"ends at once with an error", std::optional<int>(127),
       "Новая версия лаунчера завершилась сразу после запуска (код 127); возвращена прежняя "
       "версия"},
      {"killed at once", std::optional<int>(-1),
       "Новая версия лаунчера завершилась сразу после запуска (код -1); возвращена прежняя "
       "версия"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    started.clear();
    reported.clear();
    target = writeProgram(dir, name, "old launcher");
    staged = dir.write(".kelvo-self-1/update.exe", "new launcher");
    // Only the first start, that of the new launcher, gets the outcome of the case. The second is
    // the old launcher, which runs on. It refers to the loop's case, so it is replaced after the
    // loop.
    outcome = [&](const std::string&) -> Result<std::optional<int>> {
      if (started.size() == 1) return c.outcome;
      return std::optional<int>();
    };
    auto st = applySelfUpdate(args(), hooks());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_EQ(slurp(target), "old launcher");
    EXPECT_TRUE(platform::isProgramFile(target));
    EXPECT_EQ(slurp(staged), "new launcher");
    EXPECT_TRUE(backups().empty());
    EXPECT_EQ(started, (std::vector<std::string>{target, target})) << "the new one, then the old";
    EXPECT_EQ(reported, std::vector<std::string>{c.error});
  }
  // A clean end is how a launcher leaves when another window of it is open:
  // not a failure.
  outcome = [](const std::string&) -> Result<std::optional<int>> { return std::optional<int>(0); };
  // No files are written for this last run: the cases above end with the old launcher at the
  // target and the new one staged, which is just what a swap needs.
  started.clear();
  ASSERT_TRUE(applySelfUpdate(args(), hooks()));
  EXPECT_EQ(slurp(target), "new launcher");
  EXPECT_EQ(started.size(), 1u);
}

// The same rules with real processes: platform::startAndWatch takes the place of the recording
// hook, and the file "ran" shows which launchers ran and in what order.
TEST_F(Replacer, RealProcessesTheOldLauncherRunsAgainAfterAFailure) {
  // The launchers are scripts that record that they ran, and the new one
  // fails at once or stays up.
  auto oldLauncher = "#!/bin/sh\necho old >> '" + dir.file("ran") + "'\n";
  struct Case {
    const char* name;
    std::string newBody;
    std::string digest;  // empty: the right one
    std::string left;    // what runs afterwards, in order
    std::string atTarget;
  };
  std::string failing = "#!/bin/sh\necho new >> '" + dir.file("ran") + "'\nexit 3\n";
  // Up well past the watch.
  std::string working = "#!/bin/sh\necho new >> '" + dir.file("ran") + "'\nsleep 6\n";
  const Case cases[] = {
      {"the new build exits at once", failing, "", "new\nold\n", oldLauncher},
      {"the download changed before the swap", working, std::string(64, '1'), "old\n", oldLauncher},
      {"the new build stays up", working, "", "new\n", working},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The scripts append to this file, so lines left from the previous case would spoil the order
    // compared below.
    fs::remove(dir.file("ran"));
    reported.clear();
    target = writeProgram(dir, name, oldLauncher);
    staged = writeProgram(dir, ".kelvo-self-1/update.exe", c.newBody);
    digest = c.digest.empty() ? Sha256::hexOf(c.newBody) : c.digest;
    ReplacerHooks h;
    h.start = platform::startAndWatch;
    h.report = [this](const Error& e) { reported.push_back(e.message()); };
    h.watch = 3s;
    Status st = applySelfUpdate(args(), h);
    // A report is made exactly when the call fails: both sides are true for the failing cases and
    // false for the working one.
    EXPECT_EQ(!st, !reported.empty());
    // The started launcher runs on its own after applySelfUpdate returns, so its line may come
    // late. Polls until the file has the expected length, at most 250 times 20 ms, or 5 seconds;
    // the comparison afterwards decides.
    for (int i = 0; i < 250 && slurp(dir.file("ran")).size() < c.left.size(); ++i)
      std::this_thread::sleep_for(20ms);
    EXPECT_EQ(slurp(dir.file("ran")), c.left);
    EXPECT_EQ(slurp(target), c.atTarget);
    EXPECT_TRUE(platform::isProgramFile(target));
  }
}

// ---- the whole hand-over with built executables ----

TEST(SelfUpdateEndToEnd, ReplacerWithWrongArgumentsWritesItsErrorFile) {
  // The error file goes to the user's private runtime folder, never to the
  // shared temporary folder; without a runtime folder, to the private one
  // under the user's cache folder.
  for (bool withRuntime : {true, false}) {
    SCOPED_TRACE(withRuntime ? "XDG_RUNTIME_DIR" : "cache folder");
    TempDir dir;
    fs::create_directories(dir.file("run"));
    fs::permissions(dir.file("run"), fs::perms::owner_all);
    // Both forms fit the same place in the command: after the other -u options and before the
    // assignments, because env takes its options first.
    std::string runtime = withRuntime ? "XDG_RUNTIME_DIR='" + dir.file("run") + "'"
                                      : std::string("-u XDG_RUNTIME_DIR");
    // Every folder the program might choose is redirected into the test's own, so the checks below
    // can tell where it wrote. Three arguments after the flag are one too few, which gives the
    // expected error.
    std::string cmd = "env -u DISPLAY -u WAYLAND_DISPLAY " + runtime + " TMPDIR='" +
                      dir.file("tmp") + "' XDG_CACHE_HOME='" + dir.file("cache") +
                      "' XDG_CONFIG_HOME='" + dir.file("config") +
                      "' '" KELVO_PLAYER_EXE "' --apply-update a b c";
    // The replacer exits with 0 even though it refused; the failure is told only through the error
    // file.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::string expected = withRuntime ? dir.file("run/kelvo-selfupdate-error.txt")
                                       : dir.file("cache/kelvo-runtime/kelvo-selfupdate-error.txt");
    EXPECT_EQ(slurp(expected), "Неверные параметры обновления");
    EXPECT_FALSE(fs::exists(dir.file("tmp/kelvo-selfupdate-error.txt")));
    EXPECT_FALSE(fs::exists(dir.file("config"))) << "no data folder is touched";
  }
}

TEST(SelfUpdateEndToEnd, BuiltLauncherReplacesItselfWithTheNewerBuild) {
  // Whatever the launcher's file is called: a program here needs no ".exe".
  for (std::string name : {"Kelvo Updater.exe", "Kelvo-Updater-0.1.16"}) {
    SCOPED_TRACE(name);
    Publisher pub;
    TempDir dir;
    fs::create_directories(dir.file("game"));
    std::string exe = dir.file("game/" + name);
    {
      // Makes a launcher as it would be delivered: the built player as the template, with the
      // configuration URL and public key of this publisher written in. The block closes the
      // template's stream before the file is used.
      std::ifstream templ(KELVO_PLAYER_EXE, std::ios::binary);
      ASSERT_TRUE(launcherfile::Write(exe, templ, pub.bootstrap().ConfigURL, pub.keys.Public));
    }
    fs::permissions(exe, fs::perms::owner_all);
    std::string next = slurp(KELVO_PLAYER_NEXT_EXE);
    pub.serveBytes("Kelvo-Updater-0.1.17.exe", next);
    Config cfg = configWith("", "", "", "");
    cfg.Launcher = LauncherUpdate{.Version = "0.1.17",
                                  .URL = pub.url("Kelvo-Updater-0.1.17.exe"),
                                  .SHA256 = Sha256::hexOf(next),
                                  .Size = static_cast<std::int64_t>(next.size())};
    pub.publish(cfg);

    // The harness hosts the real application as that executable; no
    // display, so the new launcher, once started, records that its window
    // could not open.
    std::string config = "XDG_CONFIG_HOME=" + dir.file("config");
    std::string tmp = "TMPDIR=" + dir.file("tmp");
    fs::create_directories(dir.file("tmp"));
    // A private runtime folder: the new launcher must not find another
    // test's window of the same edition and hand its start over to it.
    std::string run = "XDG_RUNTIME_DIR=" + dir.file("run");
    fs::create_directories(dir.file("run"));
    fs::permissions(dir.file("run"), fs::perms::owner_all);
    // The harness must not outlive a failed step: the child is killed when
    // it goes out of scope unwaited.
    auto harness =
        platform::ChildProcess::start(KELVO_HARNESS_EXE, {"--kind", "player", "--exe", exe},
                                      {.env = {run, config, tmp},
                                       .unset = {"DISPLAY", "WAYLAND_DISPLAY"},
                                       .captureOutput = true});
    ASSERT_TRUE(harness) << harness.error().message();
    // The first line the harness prints is its address; the calls below are posted to it.
    std::string line = harness->readLine();
    ASSERT_TRUE(line.starts_with("http://127.0.0.1:")) << line;

    // Brings the published configuration into force. Without this step AutoUpdateStartup would
    // have no announcement to act on.
    ASSERT_EQ(post(line + "/call", R"({"method":"RefreshStartup","args":[]})"),
              R"({"result":null})");
    // True means that the update was handed over and the launcher is about to quit, so no further
    // call is made to this harness.
    ASSERT_EQ(post(line + "/call", R"({"method":"AutoUpdateStartup","args":[]})"),
              R"({"result":true})");
    auto status = harness->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0) << "the launcher quit for the swap";

    // Filled in only to work out the data folder of the new launcher, where startup-error.txt
    // appears once it has run without a display.
    AppEnvironment env1;
    env1.kind = "player";
    env1.exePath = exe;
    env1.userConfigDir = dir.file("config");
    std::string startupError = dataFolderFor(env1) + "/startup-error.txt";
    // The replacer and the new launcher are no children of this test, so it can only watch for
    // their trace, for at most 300 times 100 ms, or 30 seconds.
    for (int i = 0; i < 300 && !fs::exists(startupError); ++i)
      std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(fs::exists(startupError)) << "the new launcher was started";
    EXPECT_EQ(executableVersion(exe).value(), "0.1.17");
    int backups = 0;
    for (const auto& e : fs::directory_iterator(dir.file("game"))) {
      if (e.path().filename().string().starts_with(name + ".backup-")) {
        ++backups;
        // The backup must hold the old build, told by the version inside the file and not by its
        // name.
        EXPECT_EQ(executableVersion(e.path()).value(), KELVO_EXPECTED_VERSION);
      }
    }
    EXPECT_EQ(backups, 1);
    EXPECT_EQ(stagingFolders(dir.file("game")).size(), 1u) << "the replacer's folder stays";
    EXPECT_FALSE(fs::exists(dir.file("run/kelvo-selfupdate-error.txt")))
        << slurp(dir.file("run/kelvo-selfupdate-error.txt"));
  }
}

// The built replacer with a stand-in launcher that records what the next
// start finds: the error file is written before the old launcher runs again.
TEST(SelfUpdateEndToEnd, FailedReplacerStartsTheOldLauncherWithItsErrorLeft) {
  TempDir dir;
  fs::create_directories(dir.file("run"));
  fs::permissions(dir.file("run"), fs::perms::owner_all);
  // Copies the error file as it is at the moment the script runs. Had the replacer started it
  // before writing the error, the copy would be empty.
  std::string oldLauncher = "#!/bin/sh\ncat \"$XDG_RUNTIME_DIR/kelvo-selfupdate-error.txt\" > '" +
                            dir.file("seen") + "'\n";
  std::string failing = "#!/bin/sh\nexit 3\n";
  struct Case {
    const char* name;
    std::string digest;  // empty: the right one
    std::string seen;
  };
  const Case cases[] = {
      {"the download changed before the swap", std::string(64, '1'),
       "SHA-256 новой версии изменился"},
      {"the new build exits at once", "",
       "Новая версия лаунчера завершилась сразу после запуска (код 3); возвращена прежняя "
       "версия"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir.file("seen"));
    // Removed between cases, or the second one could find the message of the first and pass or
    // fail by it.
    fs::remove(dir.file("run/kelvo-selfupdate-error.txt"));
    std::string target = writeProgram(dir, "game/Kelvo-Updater", oldLauncher);
    std::string staged = writeProgram(dir, "game/.kelvo-self-7/update.exe", failing);
    std::string digest = c.digest.empty() ? Sha256::hexOf(failing) : c.digest;
    // The runtime folder is given in the environment, and the old launcher's script reads the same
    // variable, so it must pass from the replacer to the program it starts.
    auto replacer = platform::ChildProcess::start(
        KELVO_PLAYER_EXE, {"--apply-update", target, staged, digest, "4000000"},
        {.env = {"XDG_RUNTIME_DIR=" + dir.file("run")}, .unset = {"DISPLAY", "WAYLAND_DISPLAY"}});
    ASSERT_TRUE(replacer) << replacer.error().message();
    ASSERT_EQ(replacer->wait().value(), 0);
    // Waits for content and not just for the file, because the shell creates "seen" before cat
    // writes to it. At most 5 seconds.
    for (int i = 0; i < 250 && slurp(dir.file("seen")).empty(); ++i)
      std::this_thread::sleep_for(20ms);
    EXPECT_EQ(slurp(dir.file("seen")), c.seen) << "the old launcher ran and found the error";
    EXPECT_EQ(slurp(target), oldLauncher);
  }
}

TEST(SelfUpdate, ErrorLeftByTheReplacerIsShownOnceAndNotRetriedInThatStart) {
  SelfUpdating s;
  // Sets up what a failed replacer leaves: its error file in the runtime folder, and a staging
  // folder with both executables beside the launcher.
  s.setup.root.write("run/kelvo-selfupdate-error.txt", "Старый лаунчер не завершился");
  s.setup.root.write("game/.kelvo-self-5/replace.exe", "copy of the launcher");
  s.setup.root.write("game/.kelvo-self-5/update.exe", "new launcher");
  std::string next = slurp(KELVO_PLAYER_NEXT_EXE);
  s.pub.serveBytes("next.exe", next);
  LauncherUpdate l{.Version = "0.1.17",
                   .URL = s.pub.url("next.exe"),
                   .SHA256 = Sha256::hexOf(next),
                   .Size = static_cast<std::int64_t>(next.size())};
  // newApp of SelfUpdating, with the runtime folder of this user.
  Config c = configWith("", "", "", "");
  c.Launcher = l;
  s.pub.publish(c);
  s.setup.placeExe();
  fs::permissions(s.setup.exePath, fs::perms::owner_all);
  s.setup.root.write("game/kelvo-bootstrap.json", json::indented(s.pub.bootstrap()));
  // Kept for the second App further down, which has to see the same folders to count as the next
  // start of this launcher.
  AppEnvironment env = s.setup.env();
  env.runtimeDir = s.setup.root.file("run");
  s.app = newApp(env);
  s.window.attach(s.app.get());
  s.app->startup(&s.window);
  ASSERT_TRUE(UpdateCommands(*s.app).Refresh());

  // The first call hands out the saved error with a prefix instead of trying the update, and uses
  // it up: the error file and the old staging folder are both gone afterwards.
  auto first = SelfUpdateCommands(*s.app).AutoUpdateStartup();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(),
            "Новая версия лаунчера не установлена: Старый лаунчер не завершился");
  EXPECT_FALSE(fs::exists(s.setup.root.file("run/kelvo-selfupdate-error.txt")));
  EXPECT_TRUE(stagingFolders(s.setup.root.file("game")).empty()) << "the failed try is cleared";
  // A reloaded page asks again: no try in this start.
  auto again = SelfUpdateCommands(*s.app).AutoUpdateStartup();
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  auto requests = s.pub.server.requests();
  // The announcement is valid and newer, so a request for this path would mean that one of the two
  // calls had tried again.
  EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                          [](const auto& r) { return r.path == "/pub/next.exe"; }),
            0)
      << "nothing was downloaded";
  EXPECT_FALSE(s.app->isBusy());

  // The next start tries again.
  auto next_start = newApp(env);
  bool handedOver = false;
  // A new App does not remember the failure, and the error file is gone, so this one goes through
  // with the update. The hook keeps a real replacer from being started.
  next_start->detachedStart = [&](const std::string&, const std::vector<std::string>&,
                                  const std::string&) -> Status {
    handedOver = true;
    return {};
  };
  ASSERT_TRUE(UpdateCommands(*next_start).Refresh());
  auto tried = SelfUpdateCommands(*next_start).AutoUpdateStartup();
  ASSERT_TRUE(tried) << tried.error().message();
  EXPECT_TRUE(*tried);
  EXPECT_TRUE(handedOver);
}

TEST(SelfUpdate, HandOverTheReplacerWouldRefuseIsRefusedBeforeQuitting) {
  // The running launcher's file is not a program the replacer may swap (a
  // launcher this user may not run, as after a copy without its mode).
  SelfUpdating s;
  s.start({});
  // Takes back the execute bit that start() had set. The file stays readable, so the launcher can
  // still be copied, but it no longer passes as a program.
  fs::permissions(s.setup.exePath, fs::perms::owner_read | fs::perms::owner_write);
  std::string next = slurp(KELVO_PLAYER_NEXT_EXE);
  Config cfg = configWith("", "", "", "");
  cfg.Launcher = s.publishBody(next);
  s.pub.publish(cfg);
  ASSERT_TRUE(UpdateCommands(*s.app).Refresh());
  // The package itself is in order; the refusal comes from the check of the replacer's arguments,
  // with the replacer's own message. It has to come before the quit, since afterwards no launcher
  // would be open to show it.
  auto r = SelfUpdateCommands(*s.app).AutoUpdateStartup();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Неверный путь EXE");
  EXPECT_TRUE(s.handovers.empty());
  EXPECT_TRUE(s.window.calls().empty()) << "the launcher stays open";
  EXPECT_TRUE(stagingFolders(s.setup.root.file("game")).empty());
}

}  // namespace
}  // namespace kelvo::testing
