// One real workshop build: a copy of this repository, made a workshop by
// scripts/workshop-tools.sh, builds a release with the real compiler; the
// release's administrator executable carries the player template; the
// release is published to a loopback SFTP server; and an older player
// launcher pointed at that hosting replaces itself with the new release
// through the release's own replacer.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/app.h"
#include "app/carried_template.h"
#include "app/player_export.h"
#include "app/workshop.h"
#include "base/json.h"
#include "launcherfile/trailer.h"
#include "platform/platform.h"
#include "publisher/fixture.h"
#include "publisher/servers.h"
#include "publisher/settings.h"
#include "support/post.h"
#include "support/temp_dir.h"
#include "testserver/http_server.h"
#include "updater/signature.h"
#include "updater/version.h"

namespace kelvo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Records events; the build and the publication need nothing else.
class Window : public AppWindow {
 public:
  void event(std::string_view name, std::string_view payload) override {
    std::lock_guard lock(m_);
    if (name == "idle") ++idle_;
    if (name == "progress") {
      Progress p;
      EXPECT_TRUE(json::parse(payload, p));
      progress_.push_back(p);
    }
    cv_.notify_all();
  }
  void minimise() override {}
  void toggleMaximise() override {}
  void quit() override {}
  Result<std::string> chooseFolder(std::string_view) override { return std::string(); }
  Result<std::string> chooseFile(std::string_view, std::string_view, std::string_view) override {
    return std::string();
  }
  Status openBrowser(std::string_view) override { return {}; }

  bool waitForIdle(int n) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, 300s, [&] { return idle_ >= n; });
  }
  std::vector<Progress> progress() {
    std::lock_guard lock(m_);
    return progress_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int idle_ = 0;
  std::vector<Progress> progress_;
};

// Runs a program to its end; its exit code, and its output in `out`.
int run(const std::string& program, const std::vector<std::string>& args, std::string* out,
        platform::ChildProcess::Options options = {}) {
  options.captureOutput = true;
  options.captureErrors = true;
  auto child = platform::ChildProcess::start(program, args, options);
  EXPECT_TRUE(child) << child.error().message();
  if (!child) return -1;
  std::string text;
  char buf[4096];
  for (auto n = child->read(buf); n && *n > 0; n = child->read(buf))
    text.append(buf, *n);
  if (out) *out = text;
  auto status = child->wait();
  EXPECT_TRUE(status);
  return status ? *status : -1;
}

// The workshop: the repository's files as git sees them (committed or
// not, ignored ones left out), the page libraries linked in, the tools
// linked by the repository's own script. The compiler cache and the build
// tree in .tools/build-cache stay from the last run.
std::string prepareWorkshop() {
  const fs::path ws = KELVO_WORKSHOP_DIR;
  fs::create_directories(ws);
  for (const auto& e : fs::directory_iterator(ws))
    if (e.path().filename() != ".tools") fs::remove_all(e.path());
  std::string listed;
  EXPECT_EQ(run("git",
                {"-C", KELVO_SOURCE_DIR, "-c", "core.quotepath=off", "ls-files", "--cached",
                 "--others", "--exclude-standard"},
                &listed),
            0)
      << listed;
  std::istringstream names(listed);
  int copied = 0;
  for (std::string rel; std::getline(names, rel);) {
    const fs::path from = fs::path(KELVO_SOURCE_DIR) / rel;
    if (!fs::is_regular_file(fs::symlink_status(from))) continue;  // deleted or a link
    fs::create_directories((ws / rel).parent_path());
    fs::copy_file(from, ws / rel, fs::copy_options::overwrite_existing);
    ++copied;
  }
  EXPECT_GT(copied, 100);
  fs::create_directory_symlink(fs::canonical(fs::path(KELVO_SOURCE_DIR) / "node_modules"),
                               ws / "node_modules");
  std::string out;
  EXPECT_EQ(run("/bin/bash", {(ws / "scripts/workshop-tools.sh").string()}, &out), 0) << out;
  return ws.string();
}

AppEnvironment adminAt(const std::string& exe, const std::string& config) {
  AppEnvironment env;
  env.kind = "admin";
  env.version = KELVO_EXPECTED_VERSION;
  env.exePath = exe;
  env.userConfigDir = config;
  return env;
}

TEST(WorkshopEndToEnd, BuildPublishAndSelfUpdate) {
  const std::string ws = prepareWorkshop();
  ASSERT_FALSE(::testing::Test::HasFailure());

  // The hosting: sshd receives the files, a web server hands them out.
  TempDir dir;
  fs::create_directories(dir.file("sftp"));
  LoopbackServer sftp("sshd", dir.file("sftp"));
  const std::string site = sftp.get("files") + "/site";
  fs::create_directories(site);
  HttpServer web;
  web.route("/pub/*", [site](HttpExchange& ex) {
    std::string rel = ex.request().path.substr(5);
    std::string path = site + "/" + rel;
    if (rel.find("..") != std::string::npos || !fs::is_regular_file(path))
      ex.respond(404, "not found");
    else
      ex.respond(200, slurp(path));
  });
  const std::string publicRoot = web.url("/pub");
  const std::string configURL = publicRoot + "/launcher.json";

  Window window;
  auto admin = newApp(adminAt(ws + "/dist/Kelvo Admin.exe", dir.file("config")));
  admin->startup(&window);
  KeyPair keys = NewKeys().value();
  UploadServer profile = publisher::test::profileFor(sftp, "sftp");
  profile.ProtectedPassword = publisher::ProtectPassword(profile.Password).value();
  profile.HasPassword = true;
  profile.Password.clear();
  profile.RemoteRoot = sftp.get("root") + "/site";
  profile.PublicURL = publicRoot + "/";
  admin->withHeld([&](HeldRecords& h) {
    h.keys.privateKey = keys.Private;
    h.keys.publicKey = keys.Public;
    h.admin.ConfigURL = configURL;
    h.admin.Upload.Servers = {profile};
    h.admin.Upload.Selected = profile.ID;
  });

  // The build compiles the launcher; its error carries the tools' output.
  auto built = WorkshopCommands(*admin).BuildWorkshop();
  ASSERT_TRUE(built) << built.error().message();
  ASSERT_TRUE(window.waitForIdle(1));
  EXPECT_EQ(built->Version, "0.1.17");
  EXPECT_EQ(executableVersion(built->Player).value(), "0.1.17");
  EXPECT_EQ(executableVersion(built->Admin).value(), "0.1.17");
  EXPECT_EQ(slurp(ws + "/dist/Kelvo Admin.exe"), slurp(built->Admin));
  EXPECT_EQ(slurp(ws + "/Kelvo Admin.exe"), slurp(built->Admin));

  // The new administrator executable, away from any workshop, writes
  // player executables from the template it carries.
  {
    const std::string away = dir.file("away/Kelvo Admin.exe");
    fs::create_directories(dir.file("away"));
    fs::copy_file(built->Admin, away);
    auto carried = readCarriedTemplate(away);
    ASSERT_TRUE(carried && *carried);
    EXPECT_EQ(**carried, slurp(built->Template));
    auto other = newApp(adminAt(away, dir.file("config-away")));
    other->withHeld([&](HeldRecords& h) {
      h.keys.privateKey = keys.Private;
      h.keys.publicKey = keys.Public;
      h.admin.ConfigURL = configURL;
    });
    auto written = PlayerExportCommands(*other).CreatePlayerExe(dir.file("players"));
    ASSERT_TRUE(written) << written.error().message();
    fs::permissions(*written, fs::perms::owner_all);
    std::string out;
    const std::string report = dir.file("report.json");
    EXPECT_EQ(run(*written, {"--check-source", report}, &out,
                  {.env = {"XDG_CONFIG_HOME=" + dir.file("config-player")},
                   .unset = {"DISPLAY", "WAYLAND_DISPLAY"}}),
              0)
        << out;
    SourceCheckReport r;
    ASSERT_TRUE(json::parse(slurp(report), r)) << slurp(report);
    EXPECT_EQ(r.Kind, "player");
    EXPECT_EQ(r.Version, "0.1.17");
    EXPECT_EQ(r.Source, "embedded");
    EXPECT_EQ(r.URL, configURL);
  }

  // Publication of the configuration and the new player executable.
  ASSERT_TRUE(WorkshopCommands(*admin).PublishWorkshop(true));
  ASSERT_TRUE(window.waitForIdle(2));
  std::vector<Progress> progress = window.progress();
  ASSERT_FALSE(progress.empty());
  for (const Progress& p : progress)
    EXPECT_NE(p.Phase, "error") << p.Message;
  EXPECT_EQ(progress.back().Phase, "complete");
  EXPECT_EQ(progress.back().Message,
            "Публикация завершена. Игроки получат изменения при следующем запуске.");
  EXPECT_EQ(slurp(site + "/Kelvo-Updater-0.1.17.exe"), slurp(built->Player));
  EXPECT_EQ(slurp(ws + "/publish/Kelvo-Updater-0.1.17.exe"), slurp(built->Player));
  Config published;
  ASSERT_TRUE(Verify(slurp(site + "/launcher.json"), keys.Public, published));
  EXPECT_EQ(published.Launcher.Version, "0.1.17");
  EXPECT_EQ(published.Launcher.URL, publicRoot + "/Kelvo-Updater-0.1.17.exe");
  EXPECT_EQ(admin->withHeld([](HeldRecords& h) { return h.admin.Config; }), published);

  // A player launcher of the older version pointed at that hosting.
  fs::create_directories(dir.file("game"));
  const std::string exe = dir.file("game/Kelvo Updater.exe");
  {
    std::ifstream templ(KELVO_PLAYER_EXE, std::ios::binary);
    ASSERT_TRUE(launcherfile::Write(exe, templ, configURL, keys.Public));
  }
  fs::permissions(exe, fs::perms::owner_all);
  fs::create_directories(dir.file("run"));
  fs::permissions(dir.file("run"), fs::perms::owner_all);
  fs::create_directories(dir.file("tmp"));
  auto harness = platform::ChildProcess::start(
      KELVO_HARNESS_EXE, {"--kind", "player", "--exe", exe},
      {.env = {"XDG_RUNTIME_DIR=" + dir.file("run"), "XDG_CONFIG_HOME=" + dir.file("config-old"),
               "TMPDIR=" + dir.file("tmp")},
       .unset = {"DISPLAY", "WAYLAND_DISPLAY"},
       .captureOutput = true});
  ASSERT_TRUE(harness) << harness.error().message();
  const std::string base = harness->readLine();
  ASSERT_TRUE(base.starts_with("http://127.0.0.1:")) << base;
  EXPECT_EQ(post(base + "/call", R"({"method":"RefreshStartup","args":[]})"), R"({"result":null})");
  EXPECT_EQ(post(base + "/call", R"({"method":"AutoUpdateStartup","args":[]})"),
            R"({"result":true})");
  auto status = harness->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  // The replacer swaps the executable once the old launcher has ended.
  const std::string wanted = slurp(built->Player);
  for (int i = 0; i < 600 && slurp(exe) != wanted; ++i)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(slurp(exe), wanted);
  EXPECT_EQ(executableVersion(exe).value(), "0.1.17");
  EXPECT_FALSE(fs::exists(dir.file("run/kelvo-selfupdate-error.txt")))
      << slurp(dir.file("run/kelvo-selfupdate-error.txt"));
}

}  // namespace
}  // namespace kelvo::testing
