// Links and named pipes placed where an update run opens files: none of them
// redirects a write outside the client folder or makes the run wait.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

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
  File* exe = nullptr;

  Hostile() {
    exe = &pkg.add("system/l2.exe", "new exe");
    fs::create_directories(client + "/system");
    fs::create_directories(cacheDir);
    std::ofstream(outside) << "not the launcher's";
  }
  Status run() {
    Engine engine;
    engine.CacheDir = cacheDir;
    return engine.Run(Ctx::background(), client, pkg.publish(), pkg.publicKey(), "classic", "patch",
                      2, true);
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

}  // namespace
}  // namespace kelvo
