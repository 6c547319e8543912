/*
 * Runs whole updates of a temporary client folder against a local HTTP server, then checks the
 * files on disk, the progress records, the request counts and the error texts. A test adds entries
 * to the package, publishes it to get a manifest address, prepares old client files and calls run,
 * which hands these to the engine. Changes to the manifest are followed by a new publish before
 * the next run. Failures in the middle of a run come from the file step hook, from server routes
 * or from a replaced worker start. The fetch tests at the end bypass the run and give the engine
 * one download job at a time.
 */
#include "updater/install.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/sha256.h"
#include "platform/files.h"
#include "platform/folder.h"
#include "platform/platform.h"
#include "support/temp_dir.h"
#include "testserver/http_server.h"
#include "updater/compression.h"
#include "updater/package.h"
#include "updater/signature.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using testing::compressed;
using testing::HttpExchange;
using testing::HttpServer;
using testing::Package;
using testing::slurp;
using testing::TempDir;
using namespace std::chrono_literals;

// Collects progress records. The mutex lets the callback be called from more than one thread, and
// the readers take the same lock.
struct Recorder {
  std::mutex mu;
  std::vector<Progress> records;
  // The callback keeps a pointer to this recorder, so the recorder has to outlive the engine that
  // holds it.
  ProgressFn fn() {
    return [this](const Progress& p) {
      std::lock_guard l(mu);
      records.push_back(p);
    };
  }
  // Folds neighbouring records of one phase into one entry: checking, checking, downloading gives
  // two. A phase that came back later would be listed again, so the result also shows the order.
  std::vector<std::string> phases() {
    std::lock_guard l(mu);
    std::vector<std::string> out;
    for (const auto& r : records)
      if (out.empty() || out.back() != r.Phase) out.push_back(r.Phase);
    return out;
  }
  // Needs at least one record, so it is called after a run that reported something.
  Progress last() {
    std::lock_guard l(mu);
    return records.back();
  }
};

// The folder must exist, because the directory iterator throws otherwise. The order of the result
// is unspecified, so a test checks the size before it indexes.
std::vector<std::string> stagingFolders(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().starts_with(".kelvo-stage-")) out.push_back(e.path());
  return out;
}

// Member order matters: the package is built on the server, and the paths come from the temporary
// folder. Destruction goes the other way, so the engine goes before the recorder its callback
// points to.
struct Fixture : ::testing::Test {
  TempDir dir;
  HttpServer server;
  Package pkg{server};
  Recorder rec;
  Engine engine;
  std::string client = dir.file("client");
  Fixture() {
    engine.CacheDir = dir.file("cache");
    engine.Emit = rec.fn();
  }
  // Client and mode are fixed to "classic" and "patch"; a test that needs another pair, or another
  // package's key, calls the engine directly.
  Status run(const std::string& url, std::int64_t concurrent = 4, bool cache = true,
             const Ctx& ctx = Ctx::background()) {
    return engine.Run(ctx, client, url, pkg.publicKey(), "classic", "patch", concurrent, cache);
  }
  // Compares just the files the package lists, so extra files in the client go unnoticed here. It
  // does not suit a test where a preserved file keeps the player's content.
  void expectClientMatches() {
    for (const auto& [path, content] : pkg.contents_)
      EXPECT_EQ(slurp(client + "/" + path), content) << path;
  }
};

using Install = Fixture;

TEST_F(Install, FreshThenIncrementalThenCurrent) {
  pkg.add("system/l2.exe", std::string(200000, 'x') + "exe");
  pkg.add("system/data.ini", "data");
  pkg.add("maps/a.unr", "map a");
  pkg.add("empty.txt", "");
  std::string url = pkg.publish();

  ASSERT_TRUE(run(url));
  expectClientMatches();
  // Four different contents make four objects; the empty file has one too.
  EXPECT_EQ(pkg.objectRequests(), 4);
  EXPECT_EQ(rec.phases(), (std::vector<std::string>{"manifest", "checking", "downloading",
                                                    "installing", "complete"}));
  EXPECT_EQ(rec.last().Message, "Обновление завершено");
  EXPECT_TRUE(stagingFolders(client).empty());  // nothing was replaced
  EXPECT_FALSE(fs::exists(client + "/.kelvo-update.lock"));

  // Change one file, delete another, add an unlisted one: only the two
  // listed ones are fetched (from the cache, not the server), and the
  // replaced file's old version is kept in the staging folder.
  std::ofstream(client + "/system/data.ini") << "local edit";
  fs::remove(client + "/maps/a.unr");
  std::ofstream(client + "/mine.txt") << "player file";
  ASSERT_TRUE(run(url));
  expectClientMatches();
  EXPECT_EQ(pkg.objectRequests(), 4);  // both objects were already cached
  EXPECT_EQ(slurp(client + "/mine.txt"), "player file");
  auto stages = stagingFolders(client);
  // The folder is there because data.ini had an old version to back up; the deleted map had none.
  ASSERT_EQ(stages.size(), 1u);
  EXPECT_EQ(slurp(stages[0] + "/backup/system/data.ini"), "local edit");

  // Drops the records of the earlier runs, so that the phases below belong to this run alone.
  rec.records.clear();
  ASSERT_TRUE(run(url));
  EXPECT_EQ(rec.phases(), (std::vector<std::string>{"manifest", "checking", "complete"}));
  EXPECT_EQ(rec.last().Message, "Все файлы актуальны");
  // Files found up to date count as done, although nothing was downloaded.
  EXPECT_EQ(rec.last().Done, 4);
  // The backup of the previous run is still there: a run with nothing to change neither adds a
  // staging folder nor removes the old one.
  EXPECT_EQ(stagingFolders(client).size(), 1u);

  // Without the persistent cache, changed objects come from the server.
  std::ofstream(client + "/maps/a.unr") << "broken";
  // The object of a.unr is in the cache from the first run, so a fifth request shows that the
  // cache was not consulted.
  ASSERT_TRUE(run(url, 4, false));
  EXPECT_EQ(pkg.objectRequests(), 5);
  expectClientMatches();
}

TEST_F(Install, PreservedFilesAndSharedObjects) {
  // The third argument marks an entry as preserved: a file that is already there keeps its content
  // even if it differs, and a missing one is installed.
  pkg.add("system/Option.ini", "defaults", true);
  pkg.add("system/User.ini", "defaults", true);
  pkg.add("a.bin", "same content");
  pkg.add("b.bin", "same content");
  std::string url = pkg.publish();
  fs::create_directories(client + "/system");
  std::ofstream(client + "/system/Option.ini") << "player's choice";
  ASSERT_TRUE(run(url, 8));
  EXPECT_EQ(slurp(client + "/system/Option.ini"), "player's choice");
  EXPECT_EQ(slurp(client + "/system/User.ini"), "defaults");
  EXPECT_EQ(slurp(client + "/b.bin"), "same content");
  // Two entries per object, one download each.
  EXPECT_EQ(pkg.objectRequests(), 2);
}

TEST_F(Install, RefusesBadFoldersAndManifests) {
  pkg.add("system/l2.exe", "exe");
  std::string url = pkg.publish();
  // A folder stands where the manifest lists a file. It stays there for the two refusals below,
  // whose messages show that those checks come before the look at the client's files.
  fs::create_directories(client + "/system/l2.exe");
  auto s = run(url);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "Путь занят не файлом: system/l2.exe");

  pkg.manifest_.Bases = List<std::string>::emptyList();
  s = run(pkg.publish());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "Нет адресов архивов");

  // The addresses are put back first, so that the mismatch of the client name is what stops the
  // next run.
  pkg.manifest_.Bases = {server.url("/pkg")};
  url = pkg.publish();
  auto s2 =
      engine.Run(Ctx::background(), client, url, pkg.publicKey(), "interlude", "patch", 1, true);
  ASSERT_FALSE(s2);
  EXPECT_EQ(s2.error().message(), "Список обновлений относится к другому клиенту или режиму");
  EXPECT_TRUE(stagingFolders(client).empty());
}

TEST_F(Install, LockedFolderIsRefused) {
  pkg.add("a", "a");
  std::string url = pkg.publish();
  fs::create_directories(client);
  // The lock is held until the returned function is called, so the run below meets a folder that
  // is in use.
  auto release = lockDirectory(client).value();
  auto s = run(url);
  ASSERT_FALSE(s);
  // Just the beginning is compared, since a reason follows the colon.
  EXPECT_TRUE(s.error().message().starts_with("Клиент уже обновляется или папка недоступна: "))
      << s.error().message();
  release();
  // Releasing also removes the lock file, and the next run can take the lock again.
  EXPECT_FALSE(fs::exists(client + "/.kelvo-update.lock"));
  EXPECT_TRUE(run(url));
}

using platform::setImmutable;

TEST_F(Install, FailedReplacementRollsBack) {
  // The three names put one file before and one after the file that cannot be replaced: a.txt has
  // to be rolled back, and z.txt must never appear.
  pkg.add("a.txt", "new a");
  pkg.add("game/l2.exe", "new exe");
  pkg.add("z.txt", "new z");
  std::string url = pkg.publish();
  fs::create_directories(client + "/game");
  std::ofstream(client + "/a.txt") << "old a";
  std::ofstream(client + "/game/l2.exe") << "old exe";
  // A file that cannot be moved away, as a running game holds its program.
  bool locked = platform::isSuperUser() ? setImmutable(client + "/game/l2.exe", true)
                                        : bool(platform::setMode(client + "/game", 0555));
  // Permission bits do not stop the superuser, so that case uses the immutable flag. For other
  // users a folder without write permission is enough, because renaming a file out of it changes
  // the folder.
  if (!locked) GTEST_SKIP() << "cannot make a file unmovable here";
  auto s = run(url);
  // Undone before the first assertion, which would leave the test early and keep the temporary
  // folder from being removed.
  if (platform::isSuperUser())
    setImmutable(client + "/game/l2.exe", false);
  else
    (void)platform::setMode(client + "/game", 0755);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("Закройте игру: не удалось заменить game/l2.exe: "))
      << s.error().message();
  EXPECT_EQ(slurp(client + "/a.txt"), "old a");  // installed before, then put back
  EXPECT_EQ(slurp(client + "/game/l2.exe"), "old exe");
  EXPECT_FALSE(fs::exists(client + "/z.txt"));
  // After a complete rollback the staging folder holds nothing worth keeping and is gone.
  EXPECT_TRUE(stagingFolders(client).empty());
}

TEST_F(Install, CancelDuringDownloadsKeepsClientAndCache) {
  pkg.add("first.bin", "first");
  File& slow = pkg.add("second.bin", std::string(5000, 's'));
  std::string url = pkg.publish();
  // The second object's body never finishes.
  server.route("/pkg/" + slow.Archive, HttpServer::stallAfterHeaders(slow.ArchiveSize, 10));
  Ctx ctx = Ctx::withCancel(Ctx::background());
  std::thread canceller([&] {
    // Cancels after the request has reached the server, with a short pause so that the transfer is
    // under way rather than about to start.
    server.waitForRequests("/pkg/" + slow.Archive, 1);
    std::this_thread::sleep_for(50ms);
    ctx.cancel();
  });
  // With a single worker the first object is finished and cached before the second one is
  // requested.
  auto s = run(url, 1, true, ctx);
  canceller.join();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is(Code::Canceled)) << s.error().message();
  // Installation starts after the downloads are complete, so even the file whose object had
  // arrived is not in the client.
  EXPECT_FALSE(fs::exists(client + "/first.bin"));
  EXPECT_TRUE(stagingFolders(client).empty());
  // The finished object stays for the next run, while the partial download of the second one is
  // removed.
  EXPECT_TRUE(fs::exists(engine.CacheDir + "/" + pkg.manifest_.Files[0].ArchiveSHA256 + ".zst"));
  for (const auto& e : fs::directory_iterator(engine.CacheDir))
    EXPECT_FALSE(e.path().filename().string().starts_with(".download-"));
}

TEST_F(Install, WorkerCountIsClamped) {
  // More files than the limit of 20, so that the number of workers and not the number of files
  // sets the peak.
  for (int i = 0; i < 25; ++i)
    pkg.add("f" + std::to_string(i), "content " + std::to_string(i));
  std::string url = pkg.publish();
  // Every object request waits until 20 are in flight (or a while passed),
  // so the peak shows how many workers run at once.
  std::mutex mu;
  std::condition_variable cv;
  int inFlight = 0, peak = 0, target = 20;
  for (const auto& f : pkg.manifest_.Files) {
    // Has to equal the object the manifest describes byte for byte, or the run would refuse it.
    // The handler takes its own copy because this variable ends with the loop pass.
    auto body = compressed(pkg.contents_[f.Path], "zstd-fast");
    server.route("/pkg/" + f.Archive, [&, body](HttpExchange& ex) {
      {
        std::unique_lock l(mu);
        peak = std::max(peak, ++inFlight);
        cv.notify_all();
        // The wait has a time limit, since the last five of the 25 requests can never bring the
        // count to 20 by themselves.
        cv.wait_for(l, 300ms, [&] { return inFlight >= target; });
      }
      ex.respond(200, body);
      std::lock_guard l(mu);
      --inFlight;
    });
  }
  ASSERT_TRUE(run(url, 50, false));
  // The requested 50 is cut to 20.
  EXPECT_EQ(peak, 20);
  {
    // The handlers run on the server's side and use the same variables, so they are reset under
    // the lock.
    std::lock_guard l(mu);
    peak = 0;
    // With a target of one, each request satisfies the wait at once and the second run does not
    // spend 300 ms per file.
    target = 1;
  }
  fs::remove_all(client);
  // The client folder was removed and the cache is off, so all 25 objects are requested again. A
  // count of 0 is raised to 1.
  ASSERT_TRUE(run(url, 0, false));
  EXPECT_EQ(peak, 1);
  expectClientMatches();
}

TEST_F(Install, FailedWorkerStartEndsTheRunWithAnError) {
  for (int i = 0; i < 6; ++i)
    pkg.add("f" + std::to_string(i), std::string(3000, static_cast<char>('a' + i)));
  std::string url = pkg.publish();
  fs::create_directories(client);
  std::ofstream(client + "/f0") << "old";
  // Two workers start, the third cannot: the system is out of threads.
  std::atomic<int> started{0};
  // Takes the place of the engine's own thread start. The counter rises just for workers that
  // really start, so the third call finds it at 2 and throws.
  engine.StartWorker = [&](std::function<void()> fn) {
    if (started == 2) throw std::system_error(EAGAIN, std::generic_category(), "thread");
    ++started;
    return std::jthread(std::move(fn));
  };
  auto s = run(url, 4);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("Не удалось начать загрузку: "))
      << s.error().message();
  // The two workers that did start were not followed by another attempt that succeeded, and the
  // run returned instead of waiting for the missing ones.
  EXPECT_EQ(started, 2);
  EXPECT_EQ(slurp(client + "/f0"), "old") << "nothing is installed";
  EXPECT_TRUE(stagingFolders(client).empty());
  EXPECT_FALSE(fs::exists(client + "/.kelvo-update.lock"));

  // Without a replacement the engine starts its own threads, and the same folder updates normally,
  // so the failed run left nothing in the way.
  engine.StartWorker = nullptr;
  ASSERT_TRUE(run(url, 4));
  expectClientMatches();
}

TEST_F(Install, FolderAppearingAtAFilesPathIsRefusedAndRolledBack) {
  pkg.add("a.txt", "new a");
  pkg.add("game/l2.exe", "new exe");
  std::string url = pkg.publish();
  fs::create_directories(client + "/game");
  std::ofstream(client + "/a.txt") << "old a";
  std::ofstream(client + "/game/l2.exe") << "old exe";
  // Between the check and the installation the file gives way to a folder.
  setFileStepHook([&](std::string_view op, const std::string& path) -> Status {
    // The test for a regular file makes the swap happen once: afterwards the path is a folder and
    // later looks at it leave it alone.
    if (op == "stat" && path == client + "/game/l2.exe" && fs::is_regular_file(path)) {
      fs::remove(path);
      fs::create_directories(path + "/saves");
      std::ofstream(path + "/saves/slot1") << "progress";
    }
    return {};
  });
  auto s = run(url);
  setFileStepHook(nullptr);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "Путь занят не файлом: game/l2.exe");
  // This file was replaced before the folder was met, so its old content comes from the rollback.
  EXPECT_EQ(slurp(client + "/a.txt"), "old a");
  // The rollback leaves the folder and what is in it untouched, although it stands at a listed
  // path.
  EXPECT_EQ(slurp(client + "/game/l2.exe/saves/slot1"), "progress");
  EXPECT_TRUE(stagingFolders(client).empty());
}

TEST_F(Install, ReplacedFilesKeepTheirPermissions) {
  pkg.add("start.sh", "#!/bin/sh\nexec ./game\n");
  pkg.add("secret.cfg", "new secret");
  pkg.add("fresh.txt", "fresh");
  std::string url = pkg.publish();
  fs::create_directories(client);
  std::ofstream(client + "/start.sh") << "#!/bin/sh\n";
  std::ofstream(client + "/secret.cfg") << "old secret";
  ASSERT_TRUE(platform::setMode(client + "/start.sh", 0750));
  ASSERT_TRUE(platform::setMode(client + "/secret.cfg", 0600));
  ASSERT_TRUE(run(url));
  expectClientMatches();
  // A replaced file takes over the mode of the old one: the script stays executable and the secret
  // stays closed to others.
  EXPECT_EQ(platform::fileMode(client + "/start.sh").value(), 0750u);
  EXPECT_EQ(platform::fileMode(client + "/secret.cfg").value(), 0600u);
  // Just the owner's bits are compared, since those of group and others may depend on the
  // process's umask. A new file is readable and writable but not executable.
  EXPECT_EQ(platform::fileMode(client + "/fresh.txt").value() & 0700u, 0600u);
}

TEST_F(Install, MissingRoomIsToldBeforeDownloading) {
  // Sizes no test machine has room for: the staged file, or its object.
  constexpr std::int64_t kHuge = std::int64_t{1} << 50;
  // The flag picks the size that is made huge and also switches the cache on for the object case,
  // where the download itself needs the room.
  for (bool object : {false, true}) {
    SCOPED_TRACE(object ? "object" : "staged file");
    TempDir fresh;
    // A package of its own per pass, so the huge entry of the first pass is not in the second
    // one's manifest. Its key differs from the fixture's helper, hence the direct call below.
    Package p(server);
    p.add("small.txt", "small");
    File& big = p.add("big.bin", "big");
    (object ? big.ArchiveSize : big.Size) = kHuge;
    std::string url = p.publish();
    client = fresh.file("client");
    // Both packages use one server, so the count is compared with its value before the run instead
    // of with zero.
    auto requests = p.objectRequests();
    auto s =
        engine.Run(Ctx::background(), client, url, p.publicKey(), "classic", "patch", 2, object);
    ASSERT_FALSE(s);
    // "…: не хватает 1048500.25 ГБ в <client>", rounded up.
    std::string m = s.error().message(), head = "Недостаточно места на диске: не хватает ";
    std::string tail = " ГБ в " + client;
    ASSERT_TRUE(m.starts_with(head) && m.ends_with(tail)) << m;
    double gb = std::stod(m.substr(head.size(), m.size() - head.size() - tail.size()));
    auto room = fs::space(fresh.path()).available;
    // A GB here is 2^30 bytes, so the huge size is 1048576 GB; with 75.75 GB free the message
    // would say 1048500.25. The tolerance of 20 GB covers free space that changes between the run
    // and this measurement.
    EXPECT_NEAR(gb, static_cast<double>(kHuge - static_cast<std::int64_t>(room)) / (1 << 30), 20.0);
    EXPECT_EQ(p.objectRequests(), requests) << "nothing was downloaded";
    EXPECT_FALSE(fs::exists(client + "/small.txt"));
    EXPECT_TRUE(stagingFolders(client).empty());
  }
}

TEST_F(Install, StaleDownloadsInTheCacheGoUnderItsLock) {
  pkg.add("a.bin", "a");
  std::string url = pkg.publish();
  fs::create_directories(engine.CacheDir);
  std::ofstream(engine.CacheDir + "/.download-111") << "cut short";
  // Another run downloading into the same cache holds its share of the
  // lock: its partial download is not stale.
  auto cache = platform::Folder::open(engine.CacheDir).value();
  auto other = cache.lockEntry(".kelvo-cache.lock", platform::LockKind::Shared, false).value();
  ASSERT_TRUE(other);
  // The run succeeds beside the other holder, so downloading does not need the cache for itself;
  // just the clean-up is left out.
  ASSERT_TRUE(run(url));
  EXPECT_TRUE(fs::exists(engine.CacheDir + "/.download-111"));
  // Gives up the other run's share, after which the leftover counts as stale.
  other.reset();
  // Gives the second run a file to install; otherwise the client would already be up to date.
  fs::remove(client + "/a.bin");
  ASSERT_TRUE(run(url));
  EXPECT_FALSE(fs::exists(engine.CacheDir + "/.download-111"));
  expectClientMatches();
}

TEST_F(Install, EveryStagedFileAndTouchedFolderIsFlushed) {
  pkg.add("top.txt", "top");
  pkg.add("system/l2.exe", "new exe");
  pkg.add("maps/deep/a.unr", "map");
  std::string url = pkg.publish();
  fs::create_directories(client + "/system");
  std::ofstream(client + "/system/l2.exe") << "old exe";
  std::vector<std::string> flushed;
  std::string journal;
  setFileStepHook([&](std::string_view op, const std::string& path) -> Status {
    if (op == "flush") flushed.push_back(path);
    // The staging folder's name is not known beforehand, so it is taken from the first journal
    // written.
    if (op == "journal" && journal.empty()) journal = path;
    return {};
  });
  ASSERT_TRUE(run(url));
  setFileStepHook(nullptr);
  ASSERT_FALSE(journal.empty());
  std::string stage = fs::path(journal).parent_path().string();
  auto has = [&](const std::string& p) {
    return std::find(flushed.begin(), flushed.end(), p) != flushed.end();
  };
  // Flushing a file does not make its name durable; the folder that holds the entry has to be
  // flushed too. That is why the list has the staged files, the journal's folder, each client
  // folder that gains or loses an entry, and the backup folder.
  for (std::string p : {stage + "/new/top.txt", stage + "/new/system/l2.exe",
                        stage + "/new/maps/deep/a.unr", stage, client, client + "/system",
                        client + "/maps", client + "/maps/deep", stage + "/backup/system"})
    EXPECT_TRUE(has(p)) << p;
}

TEST_F(Install, FailingToFlushTheJournalsFolderStopsTheRun) {
  pkg.add("a.txt", "new a");
  pkg.add("b.txt", "new b");
  std::string url = pkg.publish();
  fs::create_directories(client);
  std::ofstream(client + "/a.txt") << "old a";
  // The journal is written once before the files are moved and once after, and the flush that
  // follows each write is made to fail in turn.
  for (int journal : {1, 2}) {
    SCOPED_TRACE(journal == 1 ? "before installing" : "after installing");
    int seen = 0;
    bool after = false;
    setFileStepHook([&](std::string_view op, const std::string& path) -> Status {
      if (after && op == "flush") return fail(Error("flush failed: " + path));
      // Set anew at every step, so it is true just for the step directly after the chosen journal
      // write. In the second pass the first write makes the count 1, which is not 2, and its flush
      // goes through.
      after = op == "journal" && ++seen == journal;
      return {};
    });
    auto s = run(url);
    setFileStepHook(nullptr);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().message().starts_with("flush failed: " + client + "/.kelvo-stage-"))
        << s.error().message();
    // In the second pass the new files were already in place, so this shows a rollback and not
    // merely an early stop.
    EXPECT_EQ(slurp(client + "/a.txt"), "old a");
    EXPECT_FALSE(fs::exists(client + "/b.txt"));
    EXPECT_TRUE(stagingFolders(client).empty());
  }
}

TEST(TransferSpeed, DividesByTheRealElapsedTimeOfAtLeastOneSecond) {
  using std::chrono::milliseconds;
  struct Case {
    std::int64_t bytes;
    milliseconds elapsed;
    std::int64_t speed;
  };
  // Times under a second count as a full one: 1000 bytes in 400 ms give 1000 and not 2500. Above
  // that the milliseconds count, so 1000 bytes in 3000 ms give 333.
  const Case cases[] = {
      {1900, milliseconds(1900), 1000},  // not 1900 from a whole second
      {1000, milliseconds(0), 1000},    {1000, milliseconds(400), 1000},
      {3000, milliseconds(2000), 1500}, {1000, milliseconds(3000), 333},  // rounded down
      {0, milliseconds(5000), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bytes) + " in " + std::to_string(c.elapsed.count()) + " ms");
    EXPECT_EQ(transferSpeed(c.bytes, c.elapsed), c.speed);
  }
}

// Object download on its own: cache rules, attempts over bases, checks.
struct FetchTest : Fixture {
  // Two counters with different rules: the first is taken back when a download is refused, the
  // second keeps what came over the network.
  std::atomic<std::int64_t> bytes{0}, wire{0};
  // The job points to the entry and the counter, so both have to live until the call returns. The
  // folder of the cache is made here because no run prepares it.
  Status fetchOne(const File& e, const List<std::string>& bases) {
    Engine::DownloadJob job{.entry = &e,
                            .target = dir.file("stage/new/" + e.Path),
                            .wire = &wire,
                            .report = [](const std::string&) {}};
    fs::create_directories(engine.CacheDir);
    return engine.fetch(Ctx::background(), bases, engine.CacheDir, bytes, job);
  }
};

TEST_F(FetchTest, CacheIsVerifiedAndRepaired) {
  File e = pkg.add("x.bin", std::string(10000, 'q'));
  ASSERT_TRUE(fetchOne(e, pkg.manifest_.Bases));
  EXPECT_EQ(bytes.load(), e.ArchiveSize);
  std::string cached = engine.CacheDir + "/" + e.ArchiveSHA256 + ".zst";
  std::string good = slurp(cached);
  // A damaged copy is downloaded again and replaced.
  std::string bad = good;
  // Flipping one bit keeps the size, so the damage can be found just by checking the content.
  bad[bad.size() / 2] ^= 1;
  std::ofstream(cached, std::ios::binary) << bad;
  ASSERT_TRUE(fetchOne(e, pkg.manifest_.Bases));
  EXPECT_EQ(slurp(cached), good);
  EXPECT_EQ(pkg.objectRequests(), 2);
  // A good copy is used without a request.
  ASSERT_TRUE(fetchOne(e, pkg.manifest_.Bases));
  EXPECT_EQ(pkg.objectRequests(), 2);
  EXPECT_EQ(slurp(dir.file("stage/new/x.bin")), std::string(10000, 'q'));
}

TEST_F(FetchTest, BasesAttemptsAndSizeChecks) {
  File e = pkg.add("y.bin", "payload");
  // The first base answers 404 twice, the second one (with a trailing
  // slash) serves the object.
  List<std::string> bases{server.url("/missing"), server.url("/pkg") + "//"};
  ASSERT_TRUE(fetchOne(e, bases));
  // Each base gets two attempts before the next one is tried.
  EXPECT_EQ(server.count("/missing/" + e.Archive), 2);

  // One byte too many: refused, and the counter is back where it was.
  File f = pkg.add("z.bin", "zzzz");
  std::string object = compressed("zzzz", "zstd-fast");
  server.route("/pkg/" + f.Archive, HttpServer::text(200, object + "!"));
  auto before = bytes.load();
  auto s = fetchOne(f, pkg.manifest_.Bases);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "z.bin: Размер архива не совпадает: z.bin");
  // Bytes of the refused attempts are subtracted again, so progress does not count data that has
  // to be fetched anew.
  EXPECT_EQ(bytes.load(), before);
  EXPECT_GT(wire.load(), 0);

  // An object that unpacks to more than the entry says.
  File g = pkg.add("g.bin", "0123456789");
  // The entry is a copy, so the wrong size affects this job and not the manifest. The archive is
  // intact; the limit is exceeded while unpacking 10 bytes into an allowed 5.
  g.Size = 5;
  s = fetchOne(g, pkg.manifest_.Bases);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "Размер распакованного файла не совпадает: g.bin");
  // The right size is restored so that the job gets past the size check and fails on the hash.
  g.Size = 10;
  g.SHA256 = std::string(64, '0');
  s = fetchOne(g, pkg.manifest_.Bases);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "SHA-256 файла не совпадает: g.bin");
}

}  // namespace
}  // namespace kelvo
