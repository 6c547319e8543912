// The package format from both ends: a client folder is packed, the package
// folder is served over loopback HTTP, and update runs bring other folders to
// it, fetching only what changed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "support/temp_dir.h"
#include "testserver/http_server.h"
#include "updater/install.h"
#include "updater/pack.h"
#include "updater/signature.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using testing::HttpExchange;
using testing::HttpServer;
using testing::slurp;
using testing::TempDir;

// Serves the files below `root` under the prefix "/pkg/".
void servePackage(HttpServer& server, const std::string& root) {
  server.route("/pkg/*", [root](HttpExchange& ex) {
    std::string rel = ex.request().path.substr(5);
    std::string path = root + "/" + rel;
    if (rel.find("..") != std::string::npos || !fs::is_regular_file(path)) {
      ex.respond(404, "not found");
      return;
    }
    ex.respond(200, slurp(path));
  });
}

int objectRequests(const HttpServer& server) {
  int n = 0;
  for (const auto& r : server.requests())
    if (r.path.starts_with("/pkg/objects/")) ++n;
  return n;
}

std::map<std::string, std::string> readTree(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string rel = fs::relative(e.path(), root).string();
    if (rel.starts_with(".kelvo-")) continue;
    if (e.is_regular_file()) out[rel] = slurp(e.path());
  }
  return out;
}

TEST(EndToEnd, PackServeUpdateAndUpdateAgain) {
  TempDir dir;
  std::mt19937 gen(7);
  auto random = [&](std::size_t n) {
    std::string s(n, '\0');
    for (auto& c : s)
      c = static_cast<char>(gen());
    return s;
  };
  std::string source = dir.file("source");
  dir.write("source/system/l2.exe", random(300000));
  dir.write("source/system/Option.ini", "[Video]\nWidth=800\n");
  dir.write("source/maps/a.unr", std::string(100000, 'a'));
  dir.write("source/maps/b.unr", std::string(100000, 'a'));  // same content as a.unr
  dir.write("source/textures/t.utx", random(50000));
  dir.write("source/game.log", "excluded");

  KeyPair keys = NewKeys().value();
  HttpServer server;
  PackRequest req{.Compression = "zstd-balanced",
                  .ReuseArchives = true,
                  .Source = source,
                  .Output = dir.file("out/classic"),
                  .Profile = "classic",
                  .Kind = "patch",
                  .Version = "2026.12.15",
                  .Bases = {server.url("/pkg")},
                  .Preserve = {"system/Option.ini"}};
  auto manifestPath = Pack(Ctx::background(), keys.Private, nullptr, req);
  ASSERT_TRUE(manifestPath) << manifestPath.error().message();
  servePackage(server, req.Output);

  std::string client = dir.file("client");
  Engine engine{.CacheDir = dir.file("cache")};
  auto run = [&] {
    return engine.Run(Ctx::background(), client, server.url("/pkg/patch.manifest.json"),
                      keys.Public, "classic", "patch", 4, true);
  };
  ASSERT_TRUE(run());
  auto expected = readTree(source);
  expected.erase("game.log");
  EXPECT_EQ(readTree(client), expected);
  EXPECT_EQ(objectRequests(server), 4);  // five files, one shared object

  // The publisher changes one file, removes one and adds one; the player
  // changed a preserved file. Only the two new objects are fetched.
  dir.write("source/textures/t.utx", random(50000));
  dir.write("source/new/added.dat", random(1000));
  fs::remove(source + "/maps/b.unr");
  std::ofstream(client + "/system/Option.ini") << "[Video]\nWidth=1920\n";
  ASSERT_TRUE(Pack(Ctx::background(), keys.Private, nullptr, req));
  ASSERT_TRUE(run());
  EXPECT_EQ(objectRequests(server), 6);
  EXPECT_EQ(slurp(client + "/textures/t.utx"), slurp(source + "/textures/t.utx"));
  EXPECT_EQ(slurp(client + "/new/added.dat"), slurp(source + "/new/added.dat"));
  EXPECT_TRUE(fs::exists(client + "/maps/b.unr"));  // unlisted files are never deleted
  EXPECT_EQ(slurp(client + "/system/Option.ini"), "[Video]\nWidth=1920\n");

  // A player without the cache who damaged a file gets just that object.
  engine.CacheDir = dir.file("other-cache");
  std::ofstream(client + "/maps/a.unr") << "damaged";
  ASSERT_TRUE(engine.Run(Ctx::background(), client, server.url("/pkg/patch.manifest.json"),
                         keys.Public, "classic", "patch", 4, false));
  EXPECT_EQ(objectRequests(server), 7);
  EXPECT_EQ(slurp(client + "/maps/a.unr"), std::string(100000, 'a'));
}

}  // namespace
}  // namespace kelvo
