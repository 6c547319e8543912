// The operation lifecycle, the State snapshot, the window methods and the
// bound-method table.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/app_fixture.h"
#include "app/bridge.h"
#include "app/methods.h"
#include "updater/signature.h"

namespace kelvo::testing {
namespace {

using namespace std::chrono_literals;

// Gives each test a fresh App whose RecordingWindow is attached and started before the body runs,
// so the events and calls it reads begin with that test. Members are destroyed in reverse order:
// the window first, then the App, and the setup whose environment the App was built from last.
struct Lifecycle : ::testing::Test {
  AppSetup setup;
  std::unique_ptr<App> app;
  RecordingWindow window;
  void SetUp() override {
    setup.placeExe();
    app = newApp(setup.env());
    window.attach(app.get());
    app->startup(&window);
  }
};

// Runs the same begin, work, end sequence over four outcomes and compares the phases the window
// recorded. The work returns a Status, and end() turns a failed one into the outcome event before
// it sends "idle".
TEST_F(Lifecycle, EveryOperationEndsWithOneIdleAfterItsOutcome) {
  struct Case {
    const char* name;
    std::function<Status(const Ctx&)> work;
    std::vector<std::string> phases;
  };
  const Case cases[] = {
      {"success",
       [&](const Ctx&) -> Status {
         // Success is announced by the work itself: end() adds no outcome event for a good Status,
         // only "idle".
         app->emit({.Phase = "complete", .Message = "Обновление завершено"});
         return {};
       },
       {"complete", "idle"}},
      {"failure", [](const Ctx&) -> Status { return fail("Сломалось"); }, {"error", "idle"}},
      {"cancelled",
       [&](const Ctx& op) -> Status {
         // Cancelling from inside the work marks its context done at once. The returned error
         // wraps the context's own error behind a prefix, and end() must still report "cancelled"
         // and not "error".
         app->Cancel();
         EXPECT_TRUE(op.done());
         return fail(Error::wrap("Загрузка: %w", *op.err()));
       },
       {"cancelled", "idle"}},
      {"deadline",
       [](const Ctx& op) -> Status {
         // Only the derived context expires: after 1 ms the one-second sleep is cut short while
         // `op` itself stays uncancelled. A deadline therefore has to end as "error", although it
         // too comes from a context error.
         Ctx limited = Ctx::withTimeout(op, 1ms);
         (void)limited.sleepFor(1s);
         return fail(Error::wrap("Получение: %w", *limited.err()));
       },
       {"error", "idle"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new window for each case keeps the phases of earlier cases out of the comparison.
    RecordingWindow w(app.get());
    app->startup(&w);
    Ctx op = app->begin().value();
    EXPECT_TRUE(app->isBusy());
    Status st = c.work(op);
    app->end(st);
    EXPECT_FALSE(app->isBusy());
    EXPECT_EQ(w.phases(), c.phases);
    // For the failing cases the outcome is the first event and carries the error text unchanged,
    // wrapping prefix included. Success is skipped because its Status holds no error to compare.
    if (!st) {
      EXPECT_EQ(w.events().front().progress().Message, st.error().message());
    }
  }
  // The last case's window went out of scope with the loop, so the App is pointed back at the
  // fixture's window.
  app->startup(&window);
  // The last case was "deadline". Its "idle" came after "error", yet the snapshot still shows
  // "error", so "idle" does not overwrite the stored progress.
  EXPECT_EQ(app->State().Progress.Phase, "error") << "the snapshot keeps the last record";
}

// Checks the single operation slot from both sides: a second begin() fails without touching the
// first context, and Cancel() on an empty slot emits no event.
TEST_F(Lifecycle, SecondOperationIsRefusedAndCancelWithoutOneSendsNothing) {
  app->Cancel();
  EXPECT_TRUE(window.events().empty());

  Ctx op = app->begin().value();
  auto second = app->begin();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "Операция уже выполняется");
  EXPECT_FALSE(op.done()) << "the running operation is not disturbed";
  app->end({});
  // Neither the refused begin() nor the earlier Cancel() left an event, so the successful end is
  // the only source of output.
  EXPECT_EQ(window.phases(), std::vector<std::string>{"idle"});
}

// A self-update hands over: the quit goes through, but until the operation
// ends no other may start, and its end leaves nothing of another behind.
TEST_F(Lifecycle, HandOverKeepsTheOperationUntilItEnds) {
  Ctx op = app->begin().value();
  // Handing over splits two things that normally go together: the busy flag drops, which lets the
  // window close, but the operation slot stays taken until end().
  app->quitForHandOver();
  EXPECT_EQ(window.calls(), std::vector<std::string>{"quit"}) << "the before-close hook lets it go";
  EXPECT_FALSE(app->isBusy());

  auto meanwhile = app->begin();
  ASSERT_FALSE(meanwhile) << "an operation started here would be wiped by the ending one";
  EXPECT_EQ(meanwhile.error().message(), "Операция уже выполняется");
  app->Cancel();
  EXPECT_TRUE(op.done()) << "Cancel still reaches the handing-over operation";

  // The operation was cancelled above, but end() goes by the Status it is given: an empty one is a
  // success, so just "idle" is sent.
  app->end({});
  EXPECT_EQ(window.phases(), std::vector<std::string>{"idle"});
  Ctx next = app->begin().value();
  EXPECT_TRUE(app->isBusy());
  // Proves that the earlier end() released the old cancel and that begin() installed a new one; a
  // stale cancel would leave `next` running.
  app->Cancel();
  EXPECT_TRUE(next.done()) << "the new operation owns the cancel";
  app->end({});
  EXPECT_FALSE(app->isBusy());
}

TEST_F(Lifecycle, FinishedTasksAreJoinedAsTheyFinish) {
  std::atomic<int> ran{0};
  // Tasks run strictly one after another: with i = 4 the wait goes on until `ran` reaches 5. The
  // spin limit of 10000 sleeps of 1 ms makes a stuck task fail the count below instead of waiting
  // forever.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(app->startTask([&] { ++ran; }));
    // Wait for this one to finish before the next starts.
    for (int spin = 0; ran <= i && spin < 10000; ++spin)
      std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(ran, 20);
  // A finished task is joined by the next one to finish or start: only the
  // last one to finish is held.
  for (int spin = 0; app->heldTasks() > 1 && spin < 10000; ++spin)
    std::this_thread::sleep_for(1ms);
  // The count settles at one, not zero, because a finished task has to be joined by another thread
  // and nothing follows the last one.
  EXPECT_EQ(app->heldTasks(), 1u);

  // Tasks that finish while others still run are joined by those.
  struct Hold {
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
  };
  auto hold = std::make_shared<Hold>();  // outlives the test body in the task
  // The predicate makes the order of release and wait irrelevant: a task that starts waiting late
  // sees `release` already true, and a spurious wake-up goes back to waiting.
  ASSERT_TRUE(app->startTask([hold] {
    std::unique_lock l(hold->m);
    hold->cv.wait(l, [&] { return hold->release; });
  }));
  for (int i = 0; i < 10; ++i)
    ASSERT_TRUE(app->startTask([] {}));
  // Two is the settled count: the blocked task is still running, and of the ten short ones at most
  // the last to finish has nobody left to join it.
  for (int spin = 0; app->heldTasks() > 2 && spin < 10000; ++spin)
    std::this_thread::sleep_for(1ms);
  EXPECT_LE(app->heldTasks(), 2u) << "the blocked task and at most the last finished one";
  {
    // The flag is set under the mutex so that the change cannot fall between the task's check and
    // its wait, where the notification would be lost. The lock is released before notifying, so
    // the woken task can take it.
    std::lock_guard l(hold->m);
    hold->release = true;
  }
  hold->cv.notify_all();
}

// Has eight threads emit into one operation and checks that no event is lost and that each one
// still reads as a full record.
TEST_F(Lifecycle, ConcurrentProgressFromManyThreadsIsDeliveredWhole) {
  Ctx op = app->begin().value();
  std::vector<std::thread> workers;
  // `t` is captured by value because the loop changes it while the threads run; everything else is
  // shared by reference and outlives them through the joins below.
  for (int t = 0; t < 8; ++t)
    workers.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i)
        app->emit({.Phase = "downloading", .File = "f" + std::to_string(t), .Done = i});
    });
  // All workers must be joined before end(), otherwise a late "downloading" event could follow
  // "idle".
  for (auto& w : workers)
    w.join();
  app->end({});
  auto events = window.events();
  // 8 threads times 200 events gives 1600, and the closing "idle" makes 1601.
  ASSERT_EQ(events.size(), 8u * 200 + 1);
  EXPECT_EQ(events.back().name, "idle");
  for (std::size_t i = 0; i + 1 < events.size(); ++i)
    ASSERT_EQ(events[i].progress().Phase, "downloading");
}

// This App never gets startup(), so emit() and end() have no window to send to. The snapshot must
// be updated all the same: "complete" is stored first and then replaced by the "error" of the
// failed end.
TEST_F(Lifecycle, WithoutAWindowTheLifecycleStillWorks) {
  AppSetup other;
  other.placeExe();
  auto quiet = newApp(other.env());
  Ctx op = quiet->begin().value();
  quiet->emit({.Phase = "complete"});
  quiet->end(fail("x"));
  EXPECT_FALSE(quiet->isBusy());
  EXPECT_EQ(quiet->State().Progress.Phase, "error");
}

TEST_F(Lifecycle, WindowMethodsFollowTheEditionAndTheBusyFlag) {
  app->WindowToggleMaximize();
  app->WindowMinimize();
  EXPECT_EQ(window.calls(), std::vector<std::string>{"minimise"}) << "player: no maximise";

  Ctx op = app->begin().value();
  // Closing is blocked in two places while busy: WindowClose() returns an error for the page to
  // show, and beforeClose() returns true, which holds back a close that comes from the window
  // itself.
  auto refused = app->WindowClose();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Сначала отмените текущую операцию");
  EXPECT_TRUE(app->beforeClose());
  app->end({});
  EXPECT_TRUE(app->WindowClose());
  EXPECT_EQ(window.calls().back(), "quit");

  AppSetup adminSetup;
  // The same toggle that did nothing in the player edition reaches the window here, so the edition
  // given to env() decides.
  auto admin = newApp(adminSetup.env("admin"));
  RecordingWindow w(admin.get());
  admin->startup(&w);
  admin->WindowToggleMaximize();
  EXPECT_EQ(w.calls(), std::vector<std::string>{"maximise"});
}

// State() goes to the page, so it may say whether a password exists but must not carry one, in
// clear or protected form, nor echo the ClearPassword request.
TEST(State, AdministratorPasswordsNeverLeave) {
  AppSetup setup;
  AdminSettings stored;
  stored.Upload.Servers = {
      UploadServer{.ID = "a", .Password = "clear-secret", .ProtectedPassword = "c2VjcmV0"},
      UploadServer{.ID = "b", .ClearPassword = true},
  };
  // The settings file has to exist before the App is created, so that the stored servers are what
  // State() reports on.
  setup.root.write("config/KelvoOwnLauncher/admin/admin.json", json::indented(stored));
  auto app = newApp(setup.env("admin"));
  State s = app->State();
  ASSERT_EQ(s.Admin.Upload.Servers.size(), 2u);
  // Server "a" has a stored password and "b" has none, so the flag is derived from the stored
  // fields before they are blanked.
  EXPECT_TRUE(s.Admin.Upload.Servers[0].HasPassword);
  EXPECT_FALSE(s.Admin.Upload.Servers[1].HasPassword);
  for (const auto& srv : s.Admin.Upload.Servers) {
    EXPECT_EQ(srv.Password, "");
    EXPECT_EQ(srv.ProtectedPassword, "");
    EXPECT_FALSE(srv.ClearPassword);
  }
  // Searching the whole serialized snapshot also catches a secret that leaks through a field not
  // checked above.
  std::string text = json::compact(s);
  EXPECT_EQ(text.find("clear-secret"), std::string::npos);
  EXPECT_EQ(text.find("c2VjcmV0"), std::string::npos);
  EXPECT_EQ(s.Kind, "admin");
  EXPECT_FALSE(s.Configured);
}

// Each case puts a different source file, or none, beside the executable before the App is
// created. An empty `message` in the table means the text is not fixed and is compared with
// bootstrapProblem() instead.
TEST(State, MessagePrefersTheSourceError) {
  KeyPair keys = NewKeys().value();
  struct Case {
    const char* name;
    std::string legacyFile;  // kelvo-bootstrap.json beside the executable, "" for none
    bool configured;
    std::string message;
  };
  const Case cases[] = {
      {"none", "", false, "Источник обновлений ещё не настроен в админке"},
      {"configured",
       json::indented(
           Bootstrap{.ConfigURL = "https://cdn.example/launcher.json", .PublicKey = keys.Public}),
       true, "Готов к работе"},
      {"broken", "{\"configUrl\": 5", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppSetup setup;
    setup.placeExe();
    if (!c.legacyFile.empty()) setup.root.write("game/kelvo-bootstrap.json", c.legacyFile);
    auto app = newApp(setup.env());
    State s = app->State();
    EXPECT_EQ(s.Configured, c.configured);
    if (!c.message.empty()) {
      EXPECT_EQ(s.Message, c.message);
    } else {
      // Checked first because two empty strings would also be equal, and the comparison below
      // would then pass without any error being shown.
      EXPECT_FALSE(s.Message.empty());
      EXPECT_EQ(s.Message, app->bootstrapProblem()) << "the source error is shown";
    }
  }
}

TEST(Bridge, CallsCarryJsonBothWays) {
  AppSetup setup;
  setup.placeExe();
  auto app = newApp(setup.env());

  // callBoundRequest() takes the method and its arguments in one JSON object, while callBound()
  // below takes them separately. Both return the result as JSON text.
  auto state = callBoundRequest(*app, R"({"method":"State","args":[]})");
  ASSERT_TRUE(state) << state.error().message();
  State s;
  ASSERT_TRUE(json::parse(*state, s));
  EXPECT_EQ(s.Kind, "player");

  auto saved = callBound(
      *app, "SaveSettings",
      R"([{"selected":"interlude","folders":{"interlude":"/games/il"},"concurrent":3,"cache":false,
                              "language":"en","afterLaunch":"nothing"}])");
  ASSERT_TRUE(saved) << saved.error().message();
  // A method that has no result to give answers with JSON null, not with an empty string.
  EXPECT_EQ(*saved, "null");
  EXPECT_EQ(app->State().Settings.Concurrent, 3);

  struct Case {
    const char* method;
    const char* args;
    const char* error;
  };
  // The player edition binds the administrator's methods too, so they are found and refuse with a
  // readable message; only a truly unbound name gives the "unknown method" error.
  const Case failures[] = {
      {"StartUpdate", R"(["patch"])", "Сейчас эта функция не доступна"},
      {"StartUpdate", R"([])", "Неизвестный режим"},
      {"NoSuchMethod", R"([])", "Неизвестный метод: NoSuchMethod"},
      {"Pack", "[]", "Нужна программа администратора"},
      {"SaveAdmin", "[{}]", "Нужна программа администратора"},
      {"CreatePlayerExe", R"(["/tmp"])", "Нужна программа администратора"},
      {"ExportConfig", R"(["/tmp"])", "Нужна программа администратора"},
      {"PrepareLauncher", R"(["a","b","c","d"])", "Нужна программа администратора"},
      {"UploadPackage", "[]", "Нужна программа администратора"},
      {"TestUploadConnection", "[]", "Нужна программа администратора"},
      {"ProbeUploadFingerprint", "[]", "Нужна программа администратора"},
      {"SetWorkshopRoot", R"(["/tmp"])", "Рабочую папку сейчас менять нельзя"},
      {"SaveInterface", "[{}]", "Нужна программа администратора"},
      {"BuildWorkshop", "[]", "Нужна программа администратора"},
      {"PublishWorkshop", "[true]", "Нужна программа администратора"},
  };
  for (const Case& c : failures) {
    SCOPED_TRACE(c.method);
    auto r = callBound(*app, c.method, c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
  auto wrongKind = callBound(*app, "StartUpdate", "[5]");
  ASSERT_FALSE(wrongKind);
  EXPECT_NE(wrongKind.error().message().find("Некорректные аргументы"), std::string::npos);

  // Unlike the other administrator methods, this one succeeds in the player edition: the refusal
  // travels inside the result, next to an interface that still lists four servers.
  auto workshop = callBound(*app, "GetWorkshop", "[]");
  ASSERT_TRUE(workshop);
  WorkshopState ws;
  ASSERT_TRUE(json::parse(*workshop, ws));
  EXPECT_FALSE(ws.Available);
  EXPECT_EQ(ws.Message, "Нужна программа администратора");
  EXPECT_EQ(ws.Interface.Servers.size(), 4u);

  // The refusals still read the arguments first, as every method does.
  auto badAdmin = callBound(*app, "SaveAdmin", "[5]");
  ASSERT_FALSE(badAdmin);
  EXPECT_NE(badAdmin.error().message().find("Некорректные аргументы"), std::string::npos);

  // While an operation runs, the interface settings ask to wait first.
  Ctx op = app->begin().value();
  // The order of checks shows here: SaveInterface now reports the running operation where it named
  // the edition before, while Pack still names the edition first.
  for (const Case& c :
       {Case{"SaveInterface", "[{}]", "Дождитесь завершения операции"},
        Case{"SetWorkshopRoot", R"(["/tmp"])", "Рабочую папку сейчас менять нельзя"},
        Case{"Pack", "[]", "Нужна программа администратора"}}) {
    SCOPED_TRACE(c.method);
    auto r = callBound(*app, c.method, c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
  app->end({});
}

// The page's bridge scripts list these names in this order; both editions
// bind every one of them.
TEST(Bridge, BothEditionsBindTheSameMethodsInThePagesOrder) {
  const std::vector<std::string> expected = {"State",
                                             "Cancel",
                                             "WindowMinimize",
                                             "WindowToggleMaximize",
                                             "WindowClose",
                                             "OpenURL",
                                             "SaveSettings",
                                             "ChooseFolder",
                                             "ChooseExe",
                                             "ClearCache",
                                             "Refresh",
                                             "RefreshStartup",
                                             "StartUpdate",
                                             "Launch",
                                             "SelfUpdate",
                                             "AutoUpdateStartup",
                                             "CreatePlayerExe",
                                             "ExportConfig",
                                             "PrepareLauncher",
                                             "SaveAdmin",
                                             "Pack",
                                             "UploadPackage",
                                             "TestUploadConnection",
                                             "ProbeUploadFingerprint",
                                             "GetWorkshop",
                                             "SetWorkshopRoot",
                                             "SaveInterface",
                                             "BuildWorkshop",
                                             "PublishWorkshop"};
  // Comparing vectors checks order as well as content, so a method that is added, removed or moved
  // must be changed here too. The loop then holds each App's own table to the same list.
  EXPECT_EQ(boundMethodNames(), expected);
  for (const char* kind : {"player", "admin"}) {
    SCOPED_TRACE(kind);
    AppSetup setup;
    setup.placeExe();
    auto app = newApp(setup.env(kind));
    EXPECT_EQ(app->methods().names(), expected);
    EXPECT_EQ(app->methods().adminEdition(), std::string_view(kind) == "admin");
  }
}

// While an operation runs, the administrator's commands refuse at once and
// change nothing: no settings, no key pair, no exported file.
TEST(Bridge, AdministratorCommandsWaitForARunningOperation) {
  AppSetup setup;
  auto app = newApp(setup.env("admin"));
  // Two refusals are expected: kRunning is the text begin() itself gives when the slot is taken,
  // and kWait is the answer of the other commands that must not run beside an operation.
  constexpr const char* kWait = "Дождитесь завершения операции";
  constexpr const char* kRunning = "Операция уже выполняется";
  const std::string out = setup.root.file("out");
  const std::string outArg = "[\"" + out + "\"]";
  struct Case {
    const char* method;
    std::string args;
    const char* busyError;
  };
  const Case cases[] = {
      {"SaveAdmin", "[{}]", kWait},
      {"Pack", "[]", kRunning},
      {"CreatePlayerExe", outArg, kWait},
      {"ExportConfig", outArg, kWait},
      {"PrepareLauncher", R"(["a","b","c","d"])", kWait},
      {"TestUploadConnection", "[]", kRunning},
      {"ProbeUploadFingerprint", "[]", kRunning},
      {"SetWorkshopRoot", R"(["/tmp"])", "Рабочую папку сейчас менять нельзя"},
      {"SaveInterface", "[{}]", kWait},
      {"UploadPackage", "[]", kRunning},
      {"BuildWorkshop", "[]", kRunning},
      {"PublishWorkshop", "[false]", kRunning},
  };
  Ctx op = app->begin().value();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    auto r = callBound(*app, c.method, c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.busyError);
  }
  app->end({});
  // Looks at the disk after all the refusals: "[{}]" was a valid SaveAdmin argument and `out` a
  // usable target, so a command that wrote before checking would have left a file.
  for (const char* name : {"admin.json", "publisher-keys.json"})
    EXPECT_FALSE(std::filesystem::exists(app->dataFolder() + "/" + name)) << name;
  EXPECT_FALSE(std::filesystem::exists(out));
}

}  // namespace
}  // namespace kelvo::testing
