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
#include <tuple>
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
// the launcher's staging folders, folders being deleted and folders set
// aside left out (the lock file is not).
using Snapshot = std::map<std::string, std::string>;

Snapshot snapshot(const std::string& folder) {
  Snapshot out;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::end(it); ++it) {
    std::string rel = fs::relative(it->path(), folder).generic_string();
    if (it.depth() == 0 && (rel.starts_with(".kelvo-stage-") || rel.starts_with(".kelvo-drop-") ||
                            rel.starts_with(".kelvo-kept-"))) {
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

// A copy of a folder whose files are the same files (hard links): an
// installation recognises what it put in place by the file's identity and
// times, which a copy of the contents would not keep.
void sameFilesCopy(const std::string& from, const std::string& to) {
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::create_hard_links);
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
  // The old set, once without and once with the preserved file that was
  // missing: an undone installation never deletes a file to be preserved.
  Snapshot oldSet, oldWithDefaults, newSet;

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
    oldWithDefaults = oldSet;
    oldWithDefaults["system/User.ini"] = "defaults";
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

  bool isOld(const Snapshot& now) const { return now == oldSet || now == oldWithDefaults; }

  // The old or the new set, and only finished staging folders; after a
  // recovery, no staging folder at all (the finished ones' backups are no
  // longer needed) and nothing half deleted either.
  bool isNew(bool recovered = true) {
    Snapshot now = snapshot(client);
    EXPECT_TRUE(isOld(now) || now == newSet);
    for (const auto& stage : stagingFolders(client))
      EXPECT_EQ(journalState(stage), "done") << stage;
    if (recovered) {
      EXPECT_EQ(stagingFolders(client), std::vector<std::string>{});
      EXPECT_EQ(stagingFolders(client, ".kelvo-drop-"), std::vector<std::string>{});
      EXPECT_EQ(stagingFolders(client, ".kelvo-kept-"), std::vector<std::string>{});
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
  sameFilesCopy(client, killed);
  ASSERT_NE(snapshot(client), oldSet);

  Outcome whole = runChild({"recover", client, "0"});
  ASSERT_EQ(whole.result, "ok");
  EXPECT_FALSE(isNew());
  ASSERT_GT(whole.steps, 5);
  for (long r = 1; r <= whole.steps; ++r) {
    fs::remove_all(client);
    sameFilesCopy(killed, client);
    Outcome part = runChild({"recover", client, std::to_string(r)});
    SCOPED_TRACE("recovery killed at " + std::to_string(r) + ": " + part.at);
    ASSERT_TRUE(part.stopped);
    ASSERT_TRUE(RecoverInterrupted(client));
    EXPECT_FALSE(isNew());
  }
  // And the next update completes.
  ASSERT_TRUE(runHere());
  EXPECT_TRUE(isNew(false));
}

TEST_F(Interrupted, LauncherStartRollsBackBeforeTheWindowOpens) {
  const auto ops = recordSteps();
  ASSERT_TRUE(runChild(update(nth(ops, "rename", 5) + 1)).stopped);
  // The player's client is the folder of its executable (the default).
  testing::AppSetup setup;
  std::string game = setup.root.file("game");
  sameFilesCopy(client, game);
  setup.placeExe();
  Snapshot expected = oldSet;
  expected["Kelvo Updater.exe"] = slurp(setup.exePath);
  ASSERT_NE(snapshot(game), expected);

  auto app = newApp(setup.env());
  EXPECT_EQ(snapshot(game), expected);
  // The finished run's backups went with the unfinished one.
  EXPECT_EQ(stagingFolders(game), std::vector<std::string>{});
  EXPECT_EQ(app->State().Message, "Источник обновлений ещё не настроен в админке");
}

TEST_F(Interrupted, EveryFailingFileOperationIsRolledBackWithItsMessage) {
  const auto ops = recordSteps();
  // The journal's "done" counts once its folder is flushed.
  const long commit = nth(ops, "journal", 2) + 1;
  const std::string journalPath = ops[static_cast<std::size_t>(commit - 2)].substr(8);
  ASSERT_EQ(ops[static_cast<std::size_t>(commit - 1)],
            "flush " + fs::path(journalPath).parent_path().string());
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
      // Failing from the flush of the "done" journal on, nothing can be
      // undone, nor the journal put back: the journal may already say
      // "done", and the complete new set stands.
      bool doneStays = onward && k == commit;
      if (onward && changed) {
        auto stages = stagingFolders(client);
        ASSERT_EQ(stages.size(), 2u);
        std::string stage = stages[0] == olderStage ? stages[1] : stages[0];
        EXPECT_EQ(s.error().message(),
                  e + "; откат требует проверки: " + stage + " (" + injected + ")");
        EXPECT_EQ(journalState(stage), doneStays ? "done" : "installing");
      } else {
        EXPECT_EQ(s.error().message(), e);
      }
      if (!onward) {
        EXPECT_TRUE(isOld(snapshot(client)));
        EXPECT_EQ(stagingFolders(client), std::vector<std::string>{olderStage});
      }
      ASSERT_TRUE(RecoverInterrupted(client));
      if (doneStays)
        EXPECT_EQ(snapshot(client), newSet);
      else
        EXPECT_TRUE(isOld(snapshot(client)));
      EXPECT_EQ(stagingFolders(client), std::vector<std::string>{});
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

// A first installation cut short after every file was put in place, before
// its journal said so; then the player starts the game, which changes its
// files, or deletes a broken folder to have it installed again.
struct PlayerAfterCut : Interrupted {
  std::string killed = dir.file("killed");

  void SetUp() override {
    const auto ops = recordSteps();
    ASSERT_TRUE(runChild(update(nth(ops, "journal", 2))).stopped);
    Snapshot now = snapshot(client);
    EXPECT_EQ(now.erase(".kelvo-update.lock"), 1u) << "left by the killed run";
    ASSERT_EQ(now, newSet);
  }
  std::vector<std::string> kept() { return stagingFolders(client, ".kelvo-kept-"); }
};

TEST_F(PlayerAfterCut, RecoveryLeavesWhatThePlayerMadeAtJournalledPaths) {
  // Changed in place: a new file and a replaced one; written anew: another
  // replaced one. The preserved file the run installed stays untouched.
  std::ofstream(client + "/maps/a.unr", std::ios::app) << " edited";
  std::ofstream(client + "/system/data.ini", std::ios::app) << " edited";
  fs::remove(client + "/system/l2.exe");
  writeFile(client + "/system/l2.exe", "player's exe");
  sameFilesCopy(client, killed);

  for (bool atStart : {true, false}) {
    SCOPED_TRACE(atStart ? "launcher start" : "next update");
    fs::remove_all(client);
    sameFilesCopy(killed, client);
    Snapshot expected = oldSet;
    expected["maps/a.unr"] = "map a edited";
    expected["system/data.ini"] = "new data edited";
    expected["system/l2.exe"] = "player's exe";
    expected["system/User.ini"] = "defaults";
    if (atStart) {
      // Unchanged new files go, and nothing else: the backups of the two
      // changed files stay, set aside where no recovery reads them again.
      Status s = RecoverInterrupted(client);
      ASSERT_FALSE(s);
      ASSERT_EQ(kept().size(), 1u);
      EXPECT_EQ(s.error().message(),
                "Прерванное обновление не удалось откатить; резервная копия "
                "сохранена в " +
                    kept()[0] + " (файл изменён после установки: system/" + "data.ini)");
      EXPECT_EQ(snapshot(client), expected);
      EXPECT_EQ(slurp(kept()[0] + "/backup/system/l2.exe"), "old exe");
      EXPECT_EQ(slurp(kept()[0] + "/backup/system/data.ini"), "old data");
      EXPECT_EQ(stagingFolders(client), std::vector<std::string>{});
      EXPECT_TRUE(RecoverInterrupted(client)) << "read once only";
    }
    // The update is not blocked: it brings every listed file back.
    ASSERT_TRUE(runHere());
    EXPECT_EQ(snapshot(client), newSet);
    EXPECT_EQ(kept().size(), 1u);
  }
}

TEST_F(PlayerAfterCut, RestoringRecreatesAFolderThePlayerDeleted) {
  fs::remove_all(client + "/system");
  ASSERT_TRUE(RecoverInterrupted(client));
  Snapshot expected = oldSet;
  expected.erase("system/Option.ini");  // the player's own, deleted with the folder
  EXPECT_EQ(snapshot(client), expected);
  EXPECT_EQ(kept(), std::vector<std::string>{});
  EXPECT_EQ(stagingFolders(client), std::vector<std::string>{});
}

// A journal written by hand: each entry a path, whether a file stood there,
// and, when `put` is set, the facts of the file now at `put`.
std::string journalOf(std::string_view state,
                      const std::vector<std::tuple<std::string, bool, std::string>>& files) {
  std::string out = "{\"state\": \"" + std::string(state) + "\", \"files\": [";
  for (const auto& [path, existed, put] : files) {
    if (out.back() != '[') out += ", ";
    out += "{\"path\": \"" + path + "\", \"existed\": " + (existed ? "true" : "false");
    if (!put.empty()) {
      auto f = platform::fileInfo(put).value();
      out += ", \"installed\": {\"size\": " + std::to_string(f.size) +
             ", \"inode\": " + std::to_string(f.inode) +
             ", \"modified\": " + std::to_string(f.modifiedNs) + "}";
    }
    out += "}";
  }
  return out + "]}";
}

TEST_F(Interrupted, UnfinishedStagesAreUndoneNewestFirst) {
  // Two runs cut short one after the other replaced one file: the older
  // put v1 over v0, the newer v2 over v1. Undone newest first, v0 is back.
  // The older one sorts first by name.
  std::string older = client + "/.kelvo-stage-0", newer = client + "/.kelvo-stage-9";
  writeFile(older + "/backup/system/data.ini", "v0");
  writeFile(newer + "/backup/system/data.ini", "v1");
  writeFile(client + "/system/data.ini", "v2");
  writeFile(
      older + "/journal.json",
      journalOf("installing", {{"system/data.ini", true, newer + "/backup/system/data.ini"}}));
  writeFile(newer + "/journal.json",
            journalOf("installing", {{"system/data.ini", true, client + "/system/data.ini"}}));
  auto now = fs::last_write_time(newer + "/journal.json");
  fs::last_write_time(older + "/journal.json", now - std::chrono::minutes(5));
  ASSERT_TRUE(RecoverInterrupted(client));
  EXPECT_EQ(slurp(client + "/system/data.ini"), "v0");
  EXPECT_EQ(stagingFolders(client), std::vector<std::string>{});
  EXPECT_EQ(stagingFolders(client, ".kelvo-kept-"), std::vector<std::string>{});
}

TEST_F(Interrupted, JournalsOfOlderLaunchersTouchNoUnverifiableFile) {
  // Without the installed file's facts, a file standing at the path may be
  // anyone's: it stays, and so does the backup.
  std::string stage = client + "/.kelvo-stage-5";
  writeFile(stage + "/backup/system/data.ini", "older data");
  writeFile(stage + "/backup/maps/a.unr", "older map");
  writeFile(stage + "/journal.json", R"({"state": "installing", "files": [
    {"path": "system/data.ini", "existed": true}, {"path": "maps/a.unr", "existed": true},
    {"path": "mine.txt", "existed": false}]})");
  Status s = RecoverInterrupted(client);
  ASSERT_FALSE(s);
  auto kept = stagingFolders(client, ".kelvo-kept-");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(s.error().message(),
            "Прерванное обновление не удалось откатить; резервная копия "
            "сохранена в " +
                kept[0] + " (файл изменён после установки: system/data.ini)");
  Snapshot expected = oldSet;
  expected["maps/a.unr"] = "older map";  // the path was empty: the backup goes back
  EXPECT_EQ(snapshot(client), expected);
  EXPECT_EQ(slurp(kept[0] + "/backup/system/data.ini"), "older data");
}

TEST_F(Interrupted, UnreadableJournalStopsRecoveryAndTheRunWithItsMessage) {
  std::string stage = client + "/.kelvo-stage-5";
  writeFile(stage + "/backup/system/l2.exe", "older exe");
  for (std::string_view text :
       {"{\"state\": \"installing\", \"files\": [", R"({"state": "half"})"}) {
    SCOPED_TRACE(text);
    writeFile(stage + "/journal.json", text);
    std::string prefix = "Не удалось прочитать журнал обновления " + stage + "/journal.json: ";
    Status recovered = RecoverInterrupted(client);
    ASSERT_FALSE(recovered);
    EXPECT_TRUE(recovered.error().message().starts_with(prefix)) << recovered.error().message();
    Status ran = runHere();
    ASSERT_FALSE(ran);
    EXPECT_TRUE(ran.error().message().starts_with(prefix)) << ran.error().message();
    EXPECT_EQ(snapshot(client), oldSet);
    EXPECT_EQ(stagingFolders(client), (std::vector<std::string>{olderStage, stage}));
  }
}

}  // namespace
}  // namespace kelvo
