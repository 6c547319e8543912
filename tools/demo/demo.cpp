// A local demo publisher for newcomers: a sample client packed with a fresh
// key, served on 127.0.0.1 at a modest speed so that the update can be
// watched, and a player launcher whose settings trailer points at it.
//
//   kelvo-demo <demo folder> <player executable>          prepare, serve, run the player
//   kelvo-demo --serve <demo folder> <player executable>  prepare and serve until stdin closes
//
// The demo folder is recreated on every start. In the second form the tool
// prints one JSON line {"player": ..., "client": ..., "config": ..., "site": ...}
// and leaves starting the launcher to the caller.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/start.h"
#include "base/context.h"
#include "base/json.h"
#include "launcherfile/trailer.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "testserver/http_server.h"
#include "updater/model.h"
#include "updater/pack.h"
#include "updater/signature.h"

namespace fs = std::filesystem;
using namespace kelvo;

namespace {

// The demo "game": shows a message and leaves a note that it was started.
constexpr std::string_view kGame = R"(#!/bin/sh
# Kelvo demo game: proves that the launcher started it.
cd "$(dirname "$0")/.."
echo "started $(date) with: $*" >> game-started.txt
if command -v xmessage >/dev/null 2>&1 && [ -n "$DISPLAY" ]; then
  exec xmessage -center -title "Kelvo demo game" "The demo game was started by Kelvo Updater."
fi
)";

// All downloads together, so that the progress can be followed.
constexpr std::int64_t kBytesPerSecond = 8 << 20;

// Hands out sending slots at kBytesPerSecond across every connection.
class Pace {
 public:
  void wait(std::size_t bytes) {
    using Clock = std::chrono::steady_clock;
    Clock::time_point slot;
    {
      std::lock_guard lock(mu_);
      auto now = Clock::now();
      next_ = std::max(next_, now);
      slot = next_;
      next_ +=
          std::chrono::microseconds(static_cast<std::int64_t>(bytes) * 1000000 / kBytesPerSecond);
    }
    std::this_thread::sleep_until(slot);
  }

 private:
  std::mutex mu_;
  std::chrono::steady_clock::time_point next_{};
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "kelvo-demo: %s\n", what.c_str());
  std::exit(1);
}

template <class T>
T must(Result<T> r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().message());
  return std::move(*r);
}

void must(Status s, const char* what) {
  if (!s) die(std::string(what) + ": " + s.error().message());
}

void writeFile(const fs::path& p, std::string_view bytes, bool executable = false) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
  if (executable) must(platform::setMode(p.string(), 0755), "making the game executable");
}

// The publisher's client: a program, a settings file and enough game data
// (not compressible) for the download to take a few seconds.
void makeSampleClient(const fs::path& root) {
  std::mt19937_64 gen(20261215);
  auto noise = [&](std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
      std::uint64_t v = gen();
      std::memcpy(s.data() + i, &v, 8);
    }
    return s;
  };
  writeFile(root / "system/l2.exe", kGame, true);
  writeFile(root / "system/Option.ini", "[Video]\nWidth=1280\nHeight=720\n");
  writeFile(root / "system/l2.ini", "[Demo]\nServer=127.0.0.1\n");
  for (int i = 1; i <= 24; ++i)
    writeFile(root / ("textures/demo-" + std::to_string(i) + ".utx"), noise(2 << 20));
  for (int i = 1; i <= 6; ++i)
    writeFile(root / ("maps/zone-" + std::to_string(i) + ".unr"), noise(1 << 20));
  writeFile(root / "readme.txt",
            "Kelvo demo client. Everything here came from the demo publisher.\n");
}

// Files below `site`, sent at a watchable speed.
void serveSite(testing::HttpServer& server, const fs::path& site) {
  auto pace = std::make_shared<Pace>();
  server.route("/*", [site, pace](testing::HttpExchange& ex) {
    std::string rel = ex.request().path.substr(1);
    fs::path p = site / rel;
    std::error_code ec;
    if (rel.empty() || rel.find("..") != std::string::npos || !fs::is_regular_file(p, ec)) {
      ex.respond(404, "not found");
      return;
    }
    std::ifstream in(p, std::ios::binary);
    std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!ex.head(200, {{"Content-Type", "application/octet-stream"}},
                 static_cast<std::int64_t>(body.size())))
      return;
    constexpr std::size_t kPiece = 64 << 10;
    for (std::size_t off = 0; off < body.size(); off += kPiece) {
      std::string_view piece = std::string_view(body).substr(off, kPiece);
      pace->wait(piece.size());
      if (!ex.body(piece) || ex.stopping()) return;
    }
  });
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  bool serveOnly = !args.empty() && args[0] == "--serve";
  if (serveOnly) args.erase(args.begin());
  if (args.size() != 2) {
    std::fprintf(stderr, "usage: kelvo-demo [--serve] <demo folder> <player executable>\n");
    return 2;
  }
  const fs::path demo = fs::absolute(args[0]);
  const fs::path templ = fs::absolute(args[1]);
  std::error_code ec;
  fs::remove_all(demo, ec);
  fs::create_directories(demo);

  testing::HttpServer server;
  const fs::path site = demo / "site";
  fs::create_directories(site);
  serveSite(server, site);

  // The publisher: a fresh key, the client packed as a patch package.
  KeyPair keys = must(NewKeys(), "key pair");
  makeSampleClient(demo / "publisher/interlude");
  PackRequest pack{.Compression = "zstd-balanced",
                   .ReuseArchives = true,
                   .Source = (demo / "publisher/interlude").string(),
                   .Output = (site / "interlude").string(),
                   .Profile = "interlude",
                   .Kind = "patch",
                   .Version = "2026.12.15",
                   .Bases = {server.url("/interlude")},
                   .Exclude = {"*.log", "*.tmp"},
                   .Preserve = {"system/Option.ini"}};
  must(Pack(Ctx::background(), keys.Private, nullptr, pack), "packing the sample client");

  // The launcher's own default configuration, with the sample client published.
  Config config = defaultConfig();
  config.Profiles[0].PatchURL = server.url("/interlude/patch.manifest.json");
  config.News = {
      News{.Title = "Демо-издатель запущен",
           .Text = "Этот лаунчер получил подписанную конфигурацию с локального демо-сервера.",
           .Date = "15.12.2026",
           .Image = "assets/news/img.png"},
      News{.Title = "Проверьте клиент",
           .Text = "Нажмите «Проверить файлы»: лаунчер сверит папку клиента с подписанным списком "
                   "и скачает недостающие файлы.",
           .Date = "15.12.2026"},
      News{.Title = "Играть",
           .Text = "После обновления нажмите «Играть»: запустится демо-игра.",
           .Date = "15.12.2026"},
  };
  must(WriteAtomic((site / "launcher.json").string(), must(Sign(config, keys.Private), "signing"),
                   Visibility::Public),
       "writing launcher.json");

  // The player: the launcher with a trailer pointing at the demo publisher,
  // in the client folder as players keep it. The game program is already
  // there (the update brings the rest of the client).
  const fs::path client = demo / "client";
  const fs::path player = client / "Kelvo Updater";
  {
    std::ifstream in(templ, std::ios::binary);
    if (!in) die("cannot read " + templ.string());
    must(launcherfile::Write(player.string(), in, server.url("/launcher.json"), keys.Public),
         "writing the player launcher");
  }
  must(platform::setMode(player.string(), 0755), "making the launcher executable");
  writeFile(client / "system/l2.exe", kGame, true);

  const fs::path config_home = demo / "config";
  fs::create_directories(config_home);
  if (serveOnly) {
    json::Writer w(false);
    w.beginObject();
    w.key("player"), w.string(player.string());
    w.key("client"), w.string(client.string());
    w.key("config"), w.string(config_home.string());
    w.key("site"), w.string(server.url("/"));
    w.endObject();
    std::cout << w.take() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
  }

  std::printf("Demo publisher on %s\nPlayer launcher: %s\n", server.url("/").c_str(),
              player.c_str());
  std::fflush(stdout);
  // The demo keeps the launcher's settings inside the demo folder.
  auto child = must(platform::ChildProcess::start(
                        player.string(), {}, {.env = {"XDG_CONFIG_HOME=" + config_home.string()}}),
                    "starting the player launcher");
  (void)child.wait();
  return 0;
}
