// Links and named pipes placed where an update run opens files: none of them
// redirects a write outside the client folder or makes the run wait.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/files.h"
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

struct Hostile : ::testing::Test {
  TempDir dir;
  HttpServer server;
  Package pkg{server};
  std::string client = dir.file("client");
  std::string cacheDir = dir.file("cache");
  std::string outside = dir.file("outside.txt");
  // A folder outside the client that a hostile link points to, and where a
  // swapped folder of the client is moved to.
  std::string outsideDir = dir.file("outside");
  std::string moved = dir.file("moved");
  const File* exe = nullptr;
  ProgressFn emit;

  Hostile() {
    pkg.add("system/l2.exe", "new exe");
    pkg.add("system/data.ini", "new data");
    exe = &pkg.manifest_.Files.front();
    fs::create_directories(client + "/system");
    fs::create_directories(cacheDir);
    std::ofstream(outside) << "not the launcher's";
  }
  ~Hostile() override { setFileStepHook(nullptr); }

  Status run() {
    Engine engine;
    engine.CacheDir = cacheDir;
    engine.Emit = emit;
    return engine.Run(Ctx::background(), client, pkg.publish(), pkg.publicKey(), "classic", "patch",
                      2, true);
  }

  // The client's "system" folder is moved away and a link to the outside
  // folder takes its place.
  void swapSystem() {
    fs::rename(client + "/system", moved);
    fs::create_symlink(outsideDir, client + "/system");
  }
  // Swaps "system" at the first file operation `op` on a path that ends
  // with `path`; from then on every file operation looks whether the
  // outside folder still holds `outsideBefore`, since a rollback could put
  // back what a redirected operation changed there.
  std::map<std::string, std::string> outsideBefore;
  bool outsideTouched = false;
  void swapAt(std::string_view op, std::string path) {
    setFileStepHook(
        [this, op, path, done = false](std::string_view o, const std::string& p) mutable -> Status {
          if (done && files(outsideDir) != outsideBefore) outsideTouched = true;
          if (!done && o == op && p.ends_with(path)) {
            done = true;
            swapSystem();
          }
          return {};
        });
  }

  // Every file below a folder with its content.
  static std::map<std::string, std::string> files(const std::string& folder) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(folder))
      if (e.is_regular_file())
        out[fs::relative(e.path(), folder).generic_string()] = slurp(e.path().string());
    return out;
  }
};

TEST_F(Hostile, LinksAndPipesWhereTheRunOpensFiles) {
  struct Case {
    const char* name;
    std::function<void(Hostile&)> place;
    std::string message;  // the run's error; empty when it succeeds
  };
  const Case cases[] = {
      // The lock file is opened without following a link.
      {"link as the lock file",
       [](Hostile& t) { fs::create_symlink(t.outside, t.client + "/.kelvo-update.lock"); },
       "Клиент уже обновляется или папка недоступна: "},
      // A pipe where a listed file belongs is refused without opening it.
      {"pipe at a listed path",
       [](Hostile& t) { ASSERT_TRUE(platform::makeFifo(t.client + "/system/l2.exe", 0600)); },
       "Путь занят не файлом: system/l2.exe"},
      // A pipe in the cache under the object's name is not read; the object
      // is downloaded again and takes its place.
      {"pipe as a cached object",
       [](Hostile& t) {
         ASSERT_TRUE(platform::makeFifo(t.cacheDir + "/" + t.exe->ArchiveSHA256 + ".zst", 0600));
       },
       ""},
      // A link at a listed path is refused, and its target is not written.
      {"link at a listed path",
       [](Hostile& t) { fs::create_symlink(t.outside, t.client + "/system/l2.exe"); },
       "Ссылка в папке клиента: system/l2.exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(client + "/system");
    fs::remove(client + "/.kelvo-update.lock");
    fs::remove_all(cacheDir);
    fs::create_directories(client + "/system");
    fs::create_directories(cacheDir);
    c.place(*this);
    Status s = run();
    if (c.message.empty()) {
      EXPECT_TRUE(s) << s.error().message();
      EXPECT_EQ(slurp(client + "/system/l2.exe"), "new exe");
    } else {
      ASSERT_FALSE(s);
      EXPECT_TRUE(s.error().message().starts_with(c.message)) << s.error().message();
    }
    EXPECT_EQ(slurp(outside), "not the launcher's");
  }
}

// A folder of the client swapped for a link to an outside folder while the
// run works in it: every file operation reaches its file from the client
// folder without following links, so the outside folder is never read,
// written or renamed, and the run stops with the link message.
TEST_F(Hostile, FolderSwappedForALinkDuringTheRun) {
  struct Case {
    const char* name;
    std::function<void(Hostile&)> arm;
    std::string message;  // how the run's error begins
  };
  const Case cases[] = {
      // Between the check phase and the installation of the first file.
      {"swapped before the target's folder is reached",
       [](Hostile& t) { t.swapAt("mkdir", t.client + "/system"); },
       "Ссылка в папке клиента: system/l2.exe"},
      // After the target's folder was reached, before the old file is moved
      // to the backups and the new one takes its place: both land in the
      // real folder; the next file's walk meets the link, and the rollback
      // refuses to follow it too.
      {"swapped before the old file is moved away",
       [](Hostile& t) { t.swapAt("stat", t.client + "/system/l2.exe"); },
       "Ссылка в папке клиента: system/data.ini; откат требует проверки: "},
      {"swapped before the new file is moved in",
       [](Hostile& t) { t.swapAt("rename", "/new/system/l2.exe"); },
       "Ссылка в папке клиента: system/data.ini; откат требует проверки: "},
      // A link that stands there from the start.
      {"link as a parent folder of listed paths", [](Hostile& t) { t.swapSystem(); },
       "Ссылка в папке клиента: system/l2.exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(client);
    fs::remove_all(outsideDir);
    fs::remove_all(moved);
    fs::create_directories(client + "/system");
    std::ofstream(client + "/system/l2.exe") << "old exe";
    std::ofstream(client + "/system/data.ini") << "old data";
    fs::create_directories(outsideDir);
    std::ofstream(outsideDir + "/l2.exe") << "outside exe";
    std::ofstream(outsideDir + "/data.ini") << "outside data";
    outsideBefore = files(outsideDir);
    outsideTouched = false;
    c.arm(*this);
    Status s = run();
    setFileStepHook(nullptr);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().message().starts_with(c.message)) << s.error().message();
    EXPECT_FALSE(outsideTouched);
    EXPECT_EQ(files(outsideDir), outsideBefore);
    EXPECT_EQ(slurp(outside), "not the launcher's");
  }
}

// A named pipe that takes the place of a client file between its look-up
// and its reading (when the check phase reports it) is refused without
// waiting for a writer.
TEST_F(Hostile, PipeSwappedInWhileTheRunChecksAFile) {
  std::ofstream(client + "/system/l2.exe") << "old exe";  // the listed size
  std::string path = client + "/system/l2.exe";
  emit = [&, done = false](const Progress& p) mutable {
    if (done || p.Phase != "checking" || p.File != "system/l2.exe") return;
    done = true;
    fs::remove(path);
    ASSERT_TRUE(platform::makeFifo(path, 0600));
  };
  Status s = run();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "Путь занят не файлом: system/l2.exe");
  EXPECT_EQ(fs::status(path).type(), fs::file_type::fifo);
}

// Recovery of an interrupted installation walks its staging folder as the
// run does: a backup folder that is a link is not followed, and the files
// it points to stay where they are.
TEST_F(Hostile, RecoveryFollowsNoLinkInTheStagingFolder) {
  std::string stage = client + "/.kelvo-stage-7";
  fs::create_directories(stage);
  std::ofstream(stage + "/journal.json")
      << R"({"state": "installing", "files": [{"path": "system/l2.exe", "existed": true}]})";
  fs::create_directories(outsideDir + "/system");
  std::ofstream(outsideDir + "/system/l2.exe") << "outside exe";
  fs::create_symlink(outsideDir, stage + "/backup");
  std::ofstream(client + "/system/l2.exe") << "new exe";

  Status s = RecoverInterrupted(client);
  ASSERT_FALSE(s);
  // Set aside, journal and link with it, where no recovery reads it again.
  std::vector<std::string> kept;
  for (const auto& e : fs::directory_iterator(client))
    if (e.path().filename().string().starts_with(".kelvo-kept-")) kept.push_back(e.path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(s.error().message(),
            "Прерванное обновление не удалось откатить; откат требует проверки: " + kept[0] +
                " (Ссылка в папке клиента: system/l2.exe)");
  EXPECT_EQ(slurp(outsideDir + "/system/l2.exe"), "outside exe");
  EXPECT_EQ(slurp(client + "/system/l2.exe"), "new exe");
  EXPECT_FALSE(fs::exists(stage));
  EXPECT_TRUE(fs::exists(kept[0] + "/journal.json"));
  EXPECT_TRUE(fs::is_symlink(kept[0] + "/backup"));
  EXPECT_TRUE(RecoverInterrupted(client));
}

}  // namespace
}  // namespace kelvo
