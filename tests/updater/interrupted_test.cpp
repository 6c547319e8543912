// Interrupted and failing installations: a client folder is always the old
// set or the new set of files afterwards, never a mix. The installation runs
// in a separate process that is killed at each of its file operations, or
// in this one with each file operation failing in turn.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/app_fixture.h"
#include "base/json.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "support/temp_dir.h"
#include "testserver/http_server.h"
#include "updater/install.h"
#include "updater/package.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using testing::HttpServer;
using testing::Package;
using testing::slurp;
using testing::TempDir;

// Every file below the client folder by relative path with its content,
// the launcher's staging folders and folders being deleted left out (the
// lock file is not).
using Snapshot = std::map<std::string, std::string>;

Snapshot snapshot(const std::string& folder) {
  Snapshot out;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::end(it); ++it) {
    std::string rel = fs::relative(it->path(), folder).generic_string();
    if (it.depth() == 0 && (rel.starts_with(".kelvo-stage-") || rel.starts_with(".kelvo-drop-"))) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) out[rel] = slurp(it->path().string());
  }
  return out;
}

std::vector<std::string> stagingFolders(const std::string& folder,
                                        std::string_view prefix = ".kelvo-stage-") {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

struct JournalState {
  std::string State;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("state", &JournalState::State)};
  }
};

// The state a staging folder's journal records ("" without one).
std::string journalState(const std::string& stage) {
  std::string path = stage + "/journal.json";
  if (!fs::exists(path)) return "";
  JournalState j;
  EXPECT_TRUE(json::parse(slurp(path), j)) << path;
  return j.State;
}

void writeFile(const std::string& path, std::string_view content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

struct Outcome {
  bool stopped = false;
  std::string at;      // "OP PATH" of the operation it stopped at
  long steps = 0;      // file operations of a run that did not stop
  std::string result;  // "ok" or "error MESSAGE"
};

platform::ChildProcess startChild(const std::vector<std::string>& args) {
  platform::ChildProcess::Options o{.captureOutput = true, .pipeInput = true};
  auto child = platform::ChildProcess::start(KELVO_INSTALL_CHILD_EXE, args, o);
  if (!child) throw std::runtime_error(child.error().message());
  return std::move(*child);
}

// Reads the child's report; kills it where it stopped.
Outcome finish(platform::ChildProcess& child) {
  Outcome out;
  std::string line = child.readLine();
  if (line.starts_with("stopped ")) {
    out.stopped = true;
    out.at = line.substr(line.find(' ', 8) + 1);
    child.kill();
    EXPECT_EQ(child.wait().value_or(0), -1) << "ended by the signal";
    return out;
  }
  EXPECT_TRUE(line.starts_with("steps ")) << line;
  out.steps = std::stol(line.substr(6));
  out.result = child.readLine();
  EXPECT_EQ(child.wait().value_or(-1), out.result == "ok" ? 0 : 1);
  return out;
}

Outcome runChild(const std::vector<std::string>& args) {
  auto child = startChild(args);
  return finish(child);
}

// One client before and after an update: two replaced files, new files in
// new folders, a preserved file that exists and one that is missing, a
// current file, a file the manifest does not list, and the kept staging
// folder of an earlier successful run.
struct Interrupted : ::testing::Test {
  TempDir dir;
  HttpServer server;
  Package pkg{server};
  std::string client = dir.file("client");
  std::string cacheDir = dir.file("cache");
  std::string olderStage = client + "/.kelvo-stage-1";
  std::string url;
  Snapshot oldSet, newSet;

  Interrupted() {
    pkg.add("system/l2.exe", std::string(30000, 'e') + "new exe");
    pkg.add("system/data.ini", "new data");
    pkg.add("maps/a.unr", "map a");
    pkg.add("system/Option.ini", "defaults", true);
    pkg.add("system/User.ini", "defaults", true);
    pkg.add("same.txt", "same");
    pkg.add("deep/x/y/z.bin", std::string(70000, 'z'));
    url = pkg.publish();
    makeOld();
    oldSet = snapshot(client);
    newSet = oldSet;
    for (const auto& [path, content] : pkg.contents_)
      if (path != "system/Option.ini") newSet[path] = content;
  }

  void makeOld() {
    fs::remove_all(client);
    writeFile(client + "/system/l2.exe", "old exe");
    writeFile(client + "/system/data.ini", "old data");
    writeFile(client + "/system/Option.ini", "player's choice");
    writeFile(client + "/same.txt", "same");
    writeFile(client + "/mine.txt", "player file");
    writeFile(olderStage + "/backup/system/l2.exe", "older exe");
    writeFile(olderStage + "/journal.json", R"({"state": "done", "files": []})");
  }

  std::vector<std::string> update(long stop) {
    return {"update", client, cacheDir, url, pkg.publicKey(), std::to_string(stop)};
  }

  // The old or the new set, and only finished staging folders; after a
  // recovery, nothing half deleted either.
  bool isNew(bool recovered = true) {
    Snapshot now = snapshot(client);
    EXPECT_TRUE(now == oldSet || now == newSet);
    for (const auto& stage : stagingFolders(client))
      EXPECT_EQ(journalState(stage), "done") << stage;
    if (recovered) {
      EXPECT_EQ(stagingFolders(client, ".kelvo-drop-"), std::vector<std::string>{});
    }
    return now == newSet;
  }

  Status runHere(bool cache = true) {
    Engine engine;
    engine.CacheDir = cacheDir;
    return engine.Run(Ctx::background(), client, url, pkg.publicKey(), "classic", "patch", 2,
                      cache);
  }

  // The file operations of an uninterrupted run ("OP PATH" each), after
  // which the client is made old again.
  std::vector<std::string> recordSteps() {
    std::vector<std::string> ops;
    setFileStepHook([&](std::string_view op, const std::string& path) -> Status {
      ops.push_back(std::string(op) + " " + path);
      return {};
    });
    Status s = runHere();
    setFileStepHook(nullptr);
    EXPECT_TRUE(s);
    EXPECT_EQ(snapshot(client), newSet);
    makeOld();
    return ops;
  }
};

// The position (from 1) of the n-th operation `op` in `ops`.
long nth(const std::vector<std::string>& ops, std::string_view op, int n) {
  for (std::size_t i = 0; i < ops.size(); ++i)
    if (ops[i].starts_with(std::string(op) + " ") && --n == 0) return static_cast<long>(i) + 1;
  ADD_FAILURE() << "no " << op;
  return 0;
}

TEST_F(Interrupted, KilledAtEveryFileOperationLeavesTheOldOrTheNewSet) {
  const auto ops = recordSteps();
  Outcome full = runChild(update(0));
  ASSERT_EQ(full.result, "ok");
  ASSERT_EQ(full.steps, static_cast<long>(ops.size()));
  EXPECT_EQ(snapshot(client), newSet);
  EXPECT_FALSE(fs::exists(olderStage)) << "superseded by the new backups";

  std::vector<bool> outcomes;
  for (long k = 1; k <= full.steps; ++k) {
    makeOld();
    Outcome o = runChild(update(k));
    SCOPED_TRACE("killed at " + std::to_string(k) + ": " + o.at);
    ASSERT_TRUE(o.stopped);
    ASSERT_TRUE(RecoverInterrupted(client));
    EXPECT_FALSE(fs::exists(client + "/.kelvo-update.lock"));
    outcomes.push_back(isNew());
  }
  // Old up to the journal's "done", new from there on.
  EXPECT_FALSE(outcomes.front());
  EXPECT_TRUE(outcomes.back());
  EXPECT_TRUE(std::is_sorted(outcomes.begin(), outcomes.end()));
  auto firstNew = std::find(outcomes.begin(), outcomes.end(), true) - outcomes.begin();
  EXPECT_EQ(firstNew + 1, nth(ops, "journal", 2) + 1);
}

TEST_F(Interrupted, KilledRecoveryIsCompletedByTheNext) {
  const auto ops = recordSteps();
  // Midway: two files replaced, one new file installed.
  Outcome o = runChild(update(nth(ops, "rename", 5) + 1));
  ASSERT_TRUE(o.stopped);
  std::string killed = dir.file("killed");
  fs::copy(client, killed, fs::copy_options::recursive);
  ASSERT_NE(snapshot(client), oldSet);

  Outcome whole = runChild({"recover", client, "0"});
  ASSERT_EQ(whole.result, "ok");
  EXPECT_FALSE(isNew());
  ASSERT_GT(whole.steps, 5);
  for (long r = 1; r <= whole.steps; ++r) {
    fs::remove_all(client);
    fs::copy(killed, client, fs::copy_options::recursive);
    Outcome part = runChild({"recover", client, std::to_string(r)});
    SCOPED_TRACE("recovery killed at " + std::to_string(r) + ": " + part.at);
    ASSERT_TRUE(part.stopped);
    ASSERT_TRUE(RecoverInterrupted(client));
    EXPECT_FALSE(isNew());
    EXPECT_EQ(stagingFolders(client), std::vector<std::string>{olderStage});
  }
  // And the next update completes.
  ASSERT_TRUE(runHere());
  EXPECT_TRUE(isNew());
}

TEST_F(Interrupted, LauncherStartRollsBackBeforeTheWindowOpens) {
  const auto ops = recordSteps();
  ASSERT_TRUE(runChild(update(nth(ops, "rename", 5) + 1)).stopped);
  // The player's client is the folder of its executable (the default).
  testing::AppSetup setup;
  std::string game = setup.root.file("game");
  fs::copy(client, game, fs::copy_options::recursive);
  setup.placeExe();
  Snapshot expected = oldSet;
  expected["Kelvo Updater.exe"] = slurp(setup.exePath);
  ASSERT_NE(snapshot(game), expected);

  auto app = newApp(setup.env());
  EXPECT_EQ(snapshot(game), expected);
  EXPECT_EQ(stagingFolders(game), std::vector<std::string>{game + "/.kelvo-stage-1"});
}

TEST_F(Interrupted, EveryFailingFileOperationIsRolledBackWithItsMessage) {
  const auto ops = recordSteps();
  const long commit = nth(ops, "journal", 2);
  const std::string injected = "injected failure";
  for (bool onward : {false, true}) {
    for (long k = 1; k <= static_cast<long>(ops.size()); ++k) {
      SCOPED_TRACE((onward ? "operations from " : "operation ") + std::to_string(k) +
                   " fail: " + ops[static_cast<std::size_t>(k - 1)]);
      makeOld();
      long n = 0;
      bool changed = false;  // the run had recorded a change when it failed
      std::string failedOp, failedPath;
      setFileStepHook([&](std::string_view op, const std::string& path) -> Status {
        ++n;
        if (n == k) {
          failedOp = op;
          failedPath = path;
          if (op == "rename" && path.find("/new/") != std::string::npos) changed = true;
        }
        if (n < k && op == "rename") changed = true;
        if (n == k || (onward && n > k)) return fail(Error(injected));
        return {};
      });
      Status s = runHere();
      setFileStepHook(nullptr);
      if (k > commit) {
        // Past the journal's "done" only leftovers stay behind.
        EXPECT_TRUE(s) << s.error().message();
        EXPECT_TRUE(isNew(false));
        continue;
      }
      ASSERT_FALSE(s);
      std::string e = injected;
      if (failedOp == "rename" && failedPath.find("/.kelvo-stage-") == std::string::npos)
        e = "Закройте игру: не удалось заменить " + failedPath.substr(client.size() + 1) + ": " +
            injected;
      if (onward && changed) {
        auto stages = stagingFolders(client);
        ASSERT_EQ(stages.size(), 2u);
        std::string stage = stages[0] == olderStage ? stages[1] : stages[0];
        EXPECT_EQ(s.error().message(),
                  e + "; откат требует проверки: " + stage + " (" + injected + ")");
        EXPECT_EQ(journalState(stage), "installing");
      } else {
        EXPECT_EQ(s.error().message(), e);
      }
      if (!onward) {
        EXPECT_EQ(snapshot(client), oldSet);
        EXPECT_EQ(stagingFolders(client), std::vector<std::string>{olderStage});
      }
      ASSERT_TRUE(RecoverInterrupted(client));
      EXPECT_EQ(snapshot(client), oldSet);
      EXPECT_EQ(stagingFolders(client), std::vector<std::string>{olderStage});
    }
  }
}

TEST_F(Interrupted, SecondLauncherOnTheSameFolderGetsTheLockMessage) {
  const auto ops = recordSteps();
  auto first = startChild(update(nth(ops, "rename", 3)));
  ASSERT_TRUE(first.readLine().starts_with("stopped "));
  Snapshot midway = snapshot(client);
  ASSERT_NE(midway, oldSet);

  // Another launcher's start leaves the live run alone; its update is
  // refused before it writes anything.
  EXPECT_TRUE(RecoverInterrupted(client));
  Outcome second = runChild(update(0));
  EXPECT_TRUE(second.result.starts_with("error Клиент уже обновляется или папка недоступна: "))
      << second.result;
  EXPECT_EQ(second.steps, 0);
  EXPECT_EQ(snapshot(client), midway);

  first.closeInput();
  Outcome done = finish(first);
  EXPECT_EQ(done.result, "ok");
  EXPECT_EQ(snapshot(client), newSet);
}

TEST_F(Interrupted, KeptStagingHoldsOnlyBackupsUntilTheNextRun) {
  // A download phase cut short left its staging folder behind.
  writeFile(client + "/.kelvo-stage-2/new/maps/a.unr", "partial");
  ASSERT_TRUE(runHere(false));
  EXPECT_EQ(snapshot(client), newSet);
  auto stages = stagingFolders(client);
  ASSERT_EQ(stages.size(), 1u);
  Snapshot kept = snapshot(stages[0]);
  EXPECT_EQ(kept, (Snapshot{{"backup/system/data.ini", "old data"},
                            {"backup/system/l2.exe", "old exe"},
                            {"journal.json", slurp(stages[0] + "/journal.json")}}));
  EXPECT_EQ(journalState(stages[0]), "done");

  writeFile(client + "/same.txt", "edited");
  ASSERT_TRUE(runHere(false));
  auto next = stagingFolders(client);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_NE(next[0], stages[0]);
  EXPECT_EQ(slurp(next[0] + "/backup/same.txt"), "edited");
}

}  // namespace
}  // namespace kelvo
