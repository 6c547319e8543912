// The workshop: its folder and records, and builds run against stand-in
// toolchains (small shell scripts placed where the real tools live) in a
// temporary workshop folder, so that every step and failure of a build is
// seen without compiling anything.
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include "app/admin.h"
#include "app/app_fixture.h"
#include "app/open_hook.h"
#include "app/start.h"
#include "app/upload.h"
#include "app/workshop.h"
#include "app/workshop_build.h"
#include "app/workshop_files.h"
#include "base/json.h"
#include "base/sha256.h"
#include "launcherfile/trailer.h"
#include "platform/platform.h"
#include "publisher/fixture.h"
#include "publisher/settings.h"
#include "support/file_modes.h"
#include "support/post.h"
#include "updater/signature.h"

namespace kelvo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// It has to equal the public address of the profiles used below plus "launcher.json", because
// publishing is refused when the two do not match.
constexpr char kConfigURL[] = "https://cdn.example.com/updates/launcher.json";

// True while the process exists and has not ended (a zombie has ended).
bool alive(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The second field of this file is the process name in parentheses, and the name may itself
  // contain spaces or ")". Searching from the end finds the real closing one; the state letter is
  // two characters further on. For "12 (a) b) Z 1" that gives Z. When the process is gone the file
  // cannot be read, the text is empty and the answer is false.
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

bool waitFor(const std::function<bool()>& what, std::chrono::seconds limit = 30s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(50ms))
    if (what()) return true;
  // One last look after the deadline, so that a condition that came true during the final sleep
  // still counts.
  return what();
}

// Runs `f` on a thread of its own on which the system refuses to start
// threads (clone answers EAGAIN, as when the process has run out of them);
// the rest of the process is not affected.
template <class F>
auto withoutNewThreads(F f) {
  // The result has to outlive the thread that makes it. It is empty until emplace runs, and it is
  // read only after join().
  std::optional<decltype(f())> out;
  std::thread([&] {
#if defined(__x86_64__)
    // The two numbers at the end of a jump are how many instructions to skip when the comparison
    // holds and when it does not. A matching architecture skips the first "allow". Then clone
    // skips two and clone3 skips one, and both land on the last line, which returns EAGAIN. Any
    // other call falls through to "allow". Adding or removing an instruction means recounting the
    // jumps.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    // An unprivileged process may install a filter only after giving up new privileges, so the
    // order matters. A filter cannot be removed again, which is why it goes on a thread that ends
    // with this function. The trial thread in the last branch proves that the filter works before
    // f() is run.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
      ADD_FAILURE() << "seccomp: " << std::strerror(errno);
    else
      EXPECT_THROW(std::thread([] {}).join(), std::system_error) << "threads still start";
#else
    ADD_FAILURE() << "no seccomp filter for this architecture";
#endif
    out.emplace(f());
  }).join();
  return std::move(*out);
}

// A temporary workshop folder with stand-in tools, and an administrator
// application whose executable lies in its "dist" folder.
struct Workshop {
  // The order of members matters: root is made from dir and name, and log from dir, so both must
  // be declared after them.
  TempDir dir;
  const std::string name;  // the workshop folder's name in `dir`
  std::string root = dir.file(name);
  std::string log = dir.file("tools.log");
  std::unique_ptr<App> app;
  RecordingWindow window;
  KeyPair keys = NewKeys().value();
  // What the stand-in toolchain "builds".
  std::string player = KELVO_PLAYER_NEXT_EXE;
  std::string admin = KELVO_PLAYER_NEXT_EXE;
  // Shell lines the stand-in runs before it "builds" the player.
  std::string onPlayer;

  explicit Workshop(std::string folder = "ws") : name(std::move(folder)) {
    // These two files are the markers by which a folder is recognised as a workshop.
    dir.write(name + "/CMakeLists.txt", "project(x)\n");
    dir.write(name + "/prepare-ui.cjs", "\n");
    tool(name + "/.tools/node/node", "echo \"node $* in $(pwd)\" >> '" + log + "'\n");
    // The script takes in the values of player, admin and onPlayer as they are now. A test that
    // changes one of them must call writeCMake() again, or the old script keeps running.
    writeCMake();
    AppEnvironment env;
    env.kind = "admin";
    env.version = "0.1.16";
    // Only the path is given; neither the file nor "dist" is created. The search for the workshop
    // starts from this path, and the refusal tests rely on "dist" not existing until a build makes
    // it.
    env.exePath = dir.file(name + "/dist/Kelvo Admin.exe");
    env.userConfigDir = dir.file("config");
    env.tempDir = dir.str();
    app = newApp(env);
    window.attach(app.get());
    app->startup(&window);
    app->withHeld([&](HeldRecords& h) {
      h.keys.privateKey = keys.Private;
      h.keys.publicKey = keys.Public;
      h.admin.ConfigURL = kConfigURL;
    });
  }

  void tool(const std::string& rel, const std::string& body) {
    // The path is relative to the temporary folder, not to the workshop, so it has to begin with
    // the workshop's name. An existing tool is overwritten, which is how tests replace one.
    std::string path = dir.write(rel, "#!/bin/bash\n" + body);
    fs::permissions(path, fs::perms::owner_all);
  }
  // The stand-in build tool: configuring makes the tree; building a target
  // places a prepared file there; the generator it builds records its
  // arguments.
  void writeCMake() {
    // Configuring is called as "-S source -B tree", so the tree is the fourth argument. Building
    // is "--build tree --target name", so the tree is the second and the target the fourth. Each
    // call adds a line to the log but overwrites tool.env, which therefore shows the last call's
    // environment. The generator's text is in single quotes, so its "$*" and "$(pwd)" are expanded
    // when the generator runs, not when it is written.
    tool(name + "/.tools/cmake/bin/cmake",
         "echo \"cmake $*\" >> '" + log + "'\n" + "env > '" + dir.file("tool.env") +
             "'\n"
             "if [ \"$1\" = -S ]; then mkdir -p \"$4\"; exit 0; fi\n"
             "tree=$2\n"
             "case $4 in\n"
             "  kelvo-resources) printf '#!/bin/sh\\necho \"resources $* in $(pwd)\" >> %q\\n' '" +
             log +
             "' > \"$tree/kelvo-resources\"; chmod +x \"$tree/kelvo-resources\";;\n"
             "  kelvo-player) " +
             onPlayer + "\n cp '" + player +
             "' \"$tree/kelvo-player\";;\n"
             "  kelvo-admin) cp '" +
             admin +
             "' \"$tree/kelvo-admin\";;\n"
             "esac\n");
  }
  std::string at(const std::string& rel) const { return root + "/" + rel; }
  // Blocks until the build has ended. A test that has to act during the build needs a second
  // thread.
  Result<WorkshopRelease> build() { return WorkshopCommands(*app).BuildWorkshop(); }
  // Only the temporary folders count: a finished build properly leaves other files in "build",
  // such as the player template. A missing "build" folder means that nothing was left.
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    if (fs::exists(at("build")))
      for (const auto& e : fs::directory_iterator(at("build")))
        if (e.path().filename().string().starts_with("workshop-")) out.push_back(e.path().string());
    return out;
  }
};

TEST(WorkshopFolder, FoundByWalkingUpOrFromTheSavedFolderAndOnlyWithBothMarkers) {
  TempDir dir;
  dir.write("ws/CMakeLists.txt", "x");
  dir.write("ws/prepare-ui.cjs", "x");
  dir.write("half/CMakeLists.txt", "x");
  struct Case {
    std::string exe, saved, want;
  };
  const std::string ws = dir.file("ws");
  const Case cases[] = {
      {"ws/releases/v0.1.17/Kelvo Admin.exe", "", ws},
      {"ws/a/b/c/d/Kelvo Admin.exe", "", ws},  // four folders above
      {"ws/a/b/c/d/e/Kelvo Admin.exe", "", ""},
      {"elsewhere/Kelvo Admin.exe", ws, ws},
      {"half/Kelvo Admin.exe", dir.file("half"), ""},
  };
  for (const Case& c : cases) {
    AppEnvironment env;
    env.kind = "admin";
    env.version = "0.1.16";
    env.exePath = dir.file(c.exe);
    env.userConfigDir = dir.file("config");
    auto app = newApp(env);
    app->withHeld([&](HeldRecords& h) { h.admin.Workspace = c.saved; });
    auto root = workshopRoot(*app);
    if (c.want.empty()) {
      ASSERT_FALSE(root) << c.exe;
      EXPECT_EQ(root.error().message(),
                "Выберите рабочую папку Kelvo Launcher с исходниками и инструментами сборки");
      // A missing workshop is a state and not a failure: the call succeeds, with Available false
      // and the reason in Message. A damaged interface file, by contrast, makes the same call
      // fail.
      auto state = WorkshopCommands(*app).GetWorkshop();
      ASSERT_TRUE(state);
      EXPECT_FALSE(state->Available);
      EXPECT_EQ(state->Message, root.error().message());
    } else {
      ASSERT_TRUE(root) << c.exe << ": " << root.error().message();
      EXPECT_EQ(*root, c.want);
    }
  }
}

TEST(WorkshopFolder, NextVersionMovesPastEveryKnownVersion) {
  struct Case {
    std::string own, configured, latest;
    std::vector<std::pair<std::string, std::string>> releases;  // folder, release.json
    std::string want;                                           // or the error
  };
  const Case cases[] = {
      {"0.1.16", "0.2.0", "", {{"v0.1.30", R"({"version":"0.1.30"})"}}, "0.2.1"},
      {"0.1.16", "", "0.1.40", {{"odd name", R"({"version":"0.1.41"})"}}, "0.1.42"},
      {"1.2.65535", "", "", {}, "1.3.0"},
      {"1.65535.65535", "", "", {}, "2.0.0"},
      {"65535.65535.65535", "", "", {}, "Номер версии исчерпан"},
      {"0.1.16", "", "", {{"v9", "{broken"}, {"v8", R"({"version":"0.1.20"})"}}, "0.1.21"},
      {"0.1.16", "", "", {{"v0.2", R"({"version":"0.2"})"}}, "Некорректная версия: 0.2"},
      {"0.1.16", "0.3", "", {}, "Некорректная версия: 0.3"},
  };
  for (const Case& c : cases) {
    TempDir ws;
    if (!c.latest.empty()) ws.write("backend/release.json", R"({"version":")" + c.latest + R"("})");
    for (const auto& [folder, record] : c.releases)
      ws.write("releases/" + folder + "/release.json", record);
    auto next = nextWorkshopVersion(ws.str(), c.own, c.configured);
    // A version and an error message are compared as one string, so a case needs just one expected
    // value.
    EXPECT_EQ(next ? *next : next.error().message(), c.want) << c.own << " " << c.configured;
  }
}

TEST(WorkshopFolder, InterfaceFileIsCreatedOnFirstReadThenReadOverTheHeldSettings) {
  Workshop w;
  InterfaceConfig held = defaultInterface();
  // These values differ from the defaults, so the file made on the first read is seen to come from
  // the held settings.
  held.Links["account"] = "https://held.example.com/account";
  held.SidebarCollapsed = true;
  w.app->withHeld([&](HeldRecords& h) { h.admin.Config.Interface = held; });

  auto state = WorkshopCommands(*w.app).GetWorkshop();
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_TRUE(state->Available);
  EXPECT_EQ(state->Root, w.root);
  EXPECT_EQ(state->NextVersion, "0.1.17");
  EXPECT_EQ(state->Interface, held);
  InterfaceConfig stored;
  ASSERT_TRUE(json::parse(slurp(w.at("backend/interface.json")), stored));
  EXPECT_EQ(stored, held);

  // A file saved with a byte order mark that names one link keeps the
  // others from the held settings; the held settings stay as they were.
  w.dir.write("ws/backend/interface.json",
              "\xEF\xBB\xBF{\"links\":{\"discord\":\"https://discord.example.com/x\"},"
              "\"sidebarCollapsed\":false}");
  // The file is laid over a copy of the given settings: what it names wins, even a single link
  // inside Links, and what it leaves out is kept.
  auto read = readInterface(w.root, held);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->Links["discord"], "https://discord.example.com/x");
  EXPECT_EQ(read->Links["account"], "https://held.example.com/account");
  EXPECT_FALSE(read->SidebarCollapsed);
  EXPECT_EQ(read->Servers, held.Servers);
  EXPECT_EQ(w.app->withHeld([](HeldRecords& h) { return *h.admin.Config.Interface; }), held);

  // A file that stops in the middle must be reported with its path. Falling back to the held
  // settings would hide the user's damaged edits.
  w.dir.write("ws/backend/interface.json", "{\"links\":");
  auto broken = WorkshopCommands(*w.app).GetWorkshop();
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("backend/interface.json: "));
}

TEST(WorkshopFolder, PortableReleaseKeepsOnlyPathsInsideTheFolderRelative) {
  WorkshopRelease r{.Version = "0.1.17",
                    .Player = "/w/releases/v0.1.17/Kelvo Updater.exe",
                    .Admin = "/elsewhere/Kelvo Admin.exe",
                    .Template = "/w/../w/build/player-template.exe",
                    .TemplateHash = "t",
                    .PlayerHash = "p",
                    .BuiltAt = "2026-12-15T10:00:00Z"};
  // Paths are normalised before the comparison: "/w/../w/build/player-template.exe" becomes
  // "/w/build/player-template.exe", lies inside "/w" and is shortened to
  // "build/player-template.exe". The administrator's path lies outside and stays absolute, since a
  // relative form would mean nothing there. The other fields are carried over unchanged.
  WorkshopRelease p = portableRelease("/w", r);
  EXPECT_EQ(p.Player, "releases/v0.1.17/Kelvo Updater.exe");
  EXPECT_EQ(p.Admin, "/elsewhere/Kelvo Admin.exe");
  EXPECT_EQ(p.Template, "build/player-template.exe");
  EXPECT_EQ(p.TemplateHash, "t");
  EXPECT_EQ(p.BuiltAt, r.BuiltAt);
}

// The whole build against the stand-ins: every tool run as it should be,
// the release folder, the records, the copies, and the progress records.
TEST(WorkshopBuild, BuildsAReleaseFromTheWorkshopTools) {
  Workshop w;
  InterfaceConfig ic = defaultInterface();
  // Different from the default, so that finding it in the saved settings at the end proves that
  // the build read the file.
  ic.SidebarCollapsed = true;
  ASSERT_TRUE(WriteJSON(w.at("backend/interface.json"), ic));
  // The running administrator executable's place: a folder that cannot be
  // replaced gets the copy beside it under the versioned name.
  w.dir.write("ws/Kelvo Admin.exe/in-use", "x");
  // Settings of whoever started the launcher never reach the build.
  ::setenv("CXXFLAGS", "-DPOISONED", 1);
  ::setenv("CMAKE_TOOLCHAIN_FILE", "/tmp/poisoned.cmake", 1);
  // The result is only checked after both variables are unset again. A failed ASSERT leaves the
  // test at once, and the variables would otherwise stay set for the tests that follow.
  auto built = w.build();
  ::unsetenv("CXXFLAGS");
  ::unsetenv("CMAKE_TOOLCHAIN_FILE");
  ASSERT_TRUE(built) << built.error().message();

  const std::string rel = w.at("releases/v0.1.17");
  EXPECT_EQ(built->Version, "0.1.17");
  EXPECT_EQ(built->Player, rel + "/Kelvo Updater.exe");
  EXPECT_EQ(built->Admin, rel + "/Kelvo Admin.exe");
  EXPECT_EQ(built->Template, rel + "/player-template.exe");
  // A time in UTC such as "2026-12-15T10:00:00Z" has 20 characters; one with an offset such as
  // "+03:00" in place of the "Z" has 25.
  EXPECT_EQ(built->BuiltAt.size(), built->BuiltAt.ends_with("Z") ? 20u : 25u) << built->BuiltAt;
  const std::string next = slurp(KELVO_PLAYER_NEXT_EXE);
  EXPECT_EQ(slurp(built->Template), next);
  EXPECT_EQ(slurp(w.at("build/player-template.exe")), next);
  EXPECT_EQ(slurp(built->Admin), next);
  EXPECT_EQ(built->TemplateHash, Sha256::hexOf(next));
  const std::string player = slurp(built->Player);
  EXPECT_EQ(built->PlayerHash, Sha256::hexOf(player));
  // The player is the template with a record added behind it: the beginning must be the template
  // byte for byte, and the added part is read back below with the address and the public key.
  EXPECT_EQ(player.substr(0, next.size()), next);
  launcherfile::ReadResult carried = launcherfile::Read(built->Player);
  ASSERT_TRUE(carried.status) << carried.status.error().message();
  EXPECT_EQ(carried.record.ConfigURL, kConfigURL);
  EXPECT_EQ(carried.record.PublicKey, w.keys.Public);

  // Both records hold the portable form.
  const std::string record = slurp(rel + "/release.json");
  EXPECT_EQ(slurp(w.at("backend/release.json")), record);
  WorkshopRelease portable;
  ASSERT_TRUE(json::parse(record, portable));
  EXPECT_EQ(portable.Player, "releases/v0.1.17/Kelvo Updater.exe");
  EXPECT_EQ(portable.PlayerHash, built->PlayerHash);
  // Reading turns the portable paths back into absolute ones, so the record equals what the build
  // returned.
  EXPECT_EQ(readRelease(w.root).record, *built);

  EXPECT_EQ(slurp(w.at("dist/Kelvo Updater.exe")), player);
  EXPECT_EQ(slurp(w.at("dist/Kelvo Admin.exe")), next);
  EXPECT_TRUE(fs::is_directory(w.at("Kelvo Admin.exe")));
  EXPECT_EQ(slurp(w.at("Kelvo Admin 0.1.17.exe")), next);
  EXPECT_TRUE(w.leftovers().empty());
  EXPECT_FALSE(fs::exists(w.at("backend/build.lock")));
  for (const auto& e : fs::directory_iterator(w.at("dist")))
    EXPECT_FALSE(e.path().filename().string().starts_with(".kelvo-distribute-"));

  AdminSettings stored;
  ASSERT_TRUE(json::parse(slurp(w.app->dataFolder() + "/admin.json"), stored));
  ASSERT_TRUE(stored.Config.Interface);
  EXPECT_EQ(*stored.Config.Interface, ic);

  // The tools ran in order, in the workshop, with the version.
  const std::string ran = slurp(w.log);
  const std::string tree = w.at(".tools/build-cache/release");
  std::vector<std::string> expected = {
      "node prepare-ui.cjs in " + w.root,
      "cmake -S " + w.root + " -B " + tree,
      "cmake --build " + tree + " --target kelvo-resources",
      "resources " + w.root + " --version 0.1.17 in " + w.root,
      "cmake --build " + tree + " --target kelvo-player",
      "cmake --build " + tree + " --target kelvo-admin",
  };
  // Each search starts where the previous step was found, so the steps must appear in this order,
  // with other output allowed between them. The position stays on the match itself, which is
  // enough because no two steps are the same.
  std::size_t at = 0;
  for (const std::string& step : expected) {
    at = ran.find(step, at);
    ASSERT_NE(at, std::string::npos) << step << "\n" << ran;
  }
  for (const std::string& setting : std::vector<std::string>{
           "-DKELVO_VERSION=0.1.17", "-DCMAKE_BUILD_TYPE=Release", "-DCMAKE_EXE_LINKER_FLAGS=-s",
           "-DKELVO_VERSION_SOURCE=" + w.root + "/build/resources/version_resource.cpp",
           "-DKELVO_PLAYER_TEMPLATE=" + w.root + "/build/player-template.exe"})
    EXPECT_NE(ran.find(setting), std::string::npos) << setting;
  const std::string env = slurp(w.dir.file("tool.env"));
  EXPECT_EQ(env.find("POISONED"), std::string::npos) << env;
  EXPECT_NE(env.find("CCACHE_DIR=" + w.root + "/.tools/build-cache/ccache\n"), std::string::npos)
      << env;
  // The workshop's own tools come first in PATH, so they are found before any installed on the
  // system.
  EXPECT_NE(env.find("PATH=" + w.root + "/.tools/cmake/bin:" + w.root + "/.tools/node:"),
            std::string::npos)
      << env;

  // Done is the number of the step. The last record goes from 3 straight to 5.
  std::vector<std::pair<std::int64_t, std::string>> records;
  for (const auto& e : w.window.events())
    if (e.name == "progress") records.emplace_back(e.progress().Done, e.progress().Message);
  EXPECT_EQ(records, (std::vector<std::pair<std::int64_t, std::string>>{
                         {1, "Подготовка интерфейса · v0.1.17"},
                         {2, "Сборка апдейтера · v0.1.17"},
                         {3, "Сборка админки и проверка версии"},
                         {5, "Готово: v0.1.17 · EXE сохранены в dist и releases"}}));
  EXPECT_EQ(w.window.phases().back(), "idle");
  EXPECT_FALSE(w.app->isBusy());
}

// Failures before and during the build: each leaves no temporary folder,
// no release and no lock, and ends the operation with only "idle".
TEST(WorkshopBuild, RefusalsLeaveNothingBehind) {
  struct Case {
    std::string name;
    // The message is a function because some texts contain the path of the workshop, which is not
    // known until the case runs.
    std::function<void(Workshop&)> setup;
    std::function<std::string(Workshop&)> message;
  };
  const Case cases[] = {
      {"no configuration address",
       [](Workshop& w) { w.app->withHeld([](HeldRecords& h) { h.admin.ConfigURL.clear(); }); },
       [](Workshop&) {
         return std::string("Сначала задайте адрес launcher.json на вкладке «Клиенты и адреса»");
       }},
      {"no script runner", [](Workshop& w) { fs::remove(w.at(".tools/node/node")); },
       [](Workshop& w) {
         return "В рабочей папке отсутствует инструмент: " + w.at(".tools/node/node");
       }},
      {"no build tool", [](Workshop& w) { fs::remove(w.at(".tools/cmake/bin/cmake")); },
       [](Workshop& w) {
         return "В рабочей папке отсутствует инструмент: " + w.at(".tools/cmake/bin/cmake");
       }},
      {"another version stamped",
       [](Workshop& w) {
         w.admin = KELVO_PLAYER_EXE;
         w.writeCMake();
       },
       [](Workshop&) { return std::string("Версия собранного EXE не совпала с номером выпуска"); }},
      {"release folder exists",
       [](Workshop& w) { fs::create_directories(w.at("releases/v0.1.17")); },
       [](Workshop&) {
         return std::string("Этот выпуск уже существует; исходные файлы сохранены");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workshop w;
    c.setup(w);
    auto built = w.build();
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().message(), c.message(w));
    EXPECT_TRUE(w.leftovers().empty());
    EXPECT_FALSE(fs::exists(w.at("backend/build.lock")));
    EXPECT_FALSE(fs::exists(w.at("backend/release.json")));
    EXPECT_FALSE(fs::exists(w.at("dist")));
    // Only the last case has this folder, made by its own setup. It must still be empty: a build
    // may not add files to a release that exists.
    if (fs::exists(w.at("releases/v0.1.17"))) {
      EXPECT_TRUE(fs::is_empty(w.at("releases/v0.1.17")));
    }
    // The caller gets the error as the result of the call, so sending it as a progress record too
    // would report it twice.
    for (const std::string& phase : w.window.phases())
      EXPECT_NE(phase, "error");
    EXPECT_FALSE(w.app->isBusy());
  }
}

TEST(WorkshopBuild, FailingToolReturnsTheTailOfItsOutput) {
  Workshop w;
  // 20000 bytes of output, numbered so that the tail can be told apart.
  w.tool("ws/.tools/node/node",
         "for i in $(seq 1000 2999); do printf '%09d\\n' $i; done; echo oops >&2; exit 3\n");
  auto built = w.build();
  ASSERT_FALSE(built);
  std::string expectedTail;
  for (int i = 1000; i < 3000; ++i) {
    char line[16];
    std::snprintf(line, sizeof line, "%09d\n", i);
    expectedTail += line;
  }
  expectedTail += "oops\n";
  // The output is 2000 lines of 10 bytes and the 5 bytes of "oops", 20005 in all. The last 8000
  // begin at byte 12005, in the middle of the line for 2200, so the tail starts with "2200". The
  // cut is by bytes, not at a line's start.
  expectedTail = expectedTail.substr(expectedTail.size() - 8000);
  EXPECT_EQ(built.error().message(), "Ошибка сборки: код завершения 3\n" + expectedTail);
  ASSERT_NE(built.error().cause(), nullptr);
  // The cause holds the exit code alone, without the output.
  EXPECT_EQ(built.error().cause()->message(), "код завершения 3");
}

TEST(WorkshopBuild, CancelKillsTheToolAndWhatItStarted) {
  Workshop w;
  const std::string pids = w.dir.file("pids");
  // The tool starts a child that sleeps, writes its own number and the child's, then waits.
  // Killing the tool alone would leave the child running for ten minutes.
  w.onPlayer = "sleep 600 & echo \"$$ $!\" > '" + pids + "'; wait;";
  w.writeCMake();
  // build() blocks this thread, so the cancel must come from another. It waits for the line end in
  // the file, which means that both numbers are written and that the build has reached the player
  // step.
  std::thread canceller([&] {
    if (waitFor([&] { return slurp(pids).find('\n') != std::string::npos; })) w.app->Cancel();
  });
  auto built = w.build();
  canceller.join();
  ASSERT_FALSE(built);
  EXPECT_TRUE(built.error().is(Code::Canceled)) << built.error().message();
  int tool = 0, child = 0;
  std::istringstream(slurp(pids)) >> tool >> child;
  ASSERT_GT(child, 0);
  // The system needs a moment to end killed processes, hence the wait and not a single look.
  EXPECT_TRUE(waitFor([&] { return !alive(tool) && !alive(child); }, 10s));
  EXPECT_TRUE(w.leftovers().empty());
  EXPECT_FALSE(fs::exists(w.at("releases")));
  EXPECT_FALSE(fs::exists(w.at("backend/build.lock")));
  EXPECT_FALSE(w.app->isBusy());
}

// Cancel ends what the build started however it outlives its output: a
// tool that closed its output and keeps running, a grandchild in a session
// of its own that holds the output after the tool ended, and one that left
// the session while the tool waits for it.
TEST(WorkshopBuild, CancelEndsToolsThatOutliveTheirOutput) {
  struct Case {
    const char* name;
    std::string script;  // writes "<tool> <other>" and a line end into $P
  };
  // The grandchild writes its own number: setsid(1) may run it as a child.
  const std::string grandchild =
      "setsid sh -c 'echo $$ > \"$P.g\"; exec sleep 600' OUT & "
      "while [ ! -s \"$P.g\" ]; do sleep 0.05; done; echo \"$$ $(cat \"$P.g\")\" > \"$P\"; ";
  // OUT marks where the grandchild's redirection goes. Replaced with nothing, the grandchild
  // inherits the tool's output and holds it open; replaced with a redirection, it lets go of it.
  // The marker must be present, because replacing at a position that was not found throws.
  auto replace = [](std::string s, const std::string& what, const std::string& with) {
    return s.replace(s.find(what), what.size(), with);
  };
  // In the first case the redirection comes before "sleep", so the child inherits it and nobody
  // holds the output: the build sees it end while both processes still run. In the second the tool
  // has already exited, so waiting for the tool alone would miss the grandchild. In the third the
  // output is closed and the grandchild has its own session, so a signal to the tool's process
  // group does not reach it.
  const Case cases[] = {
      {"tool closes its output",
       "exec >/dev/null 2>&1; sleep 600 & echo \"$$ $!\" > \"$P\"; wait;"},
      {"grandchild in its own session holds the output",
       replace(grandchild, "OUT", "") + "exit 0;"},
      {"grandchild leaves the session, the tool waits",
       replace(grandchild, "OUT", ">/dev/null 2>&1") + "exec >/dev/null 2>&1; wait;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workshop w;
    const std::string pids = w.dir.file("pids");
    // Exported because the grandchild is a separate shell, which reads $P from its environment.
    w.onPlayer = "export P='" + pids + "'; " + c.script;
    w.writeCMake();
    std::thread canceller([&] {
      if (waitFor([&] { return slurp(pids).find('\n') != std::string::npos; })) w.app->Cancel();
    });
    // Running the build as a future allows a wait with a limit. A direct call would hang the whole
    // test if the cancel did not work.
    auto building = std::async(std::launch::async, [&] { return w.build(); });
    canceller.join();
    int tool = 0, other = 0;
    std::istringstream(slurp(pids)) >> tool >> other;
    ASSERT_GT(other, 0);
    // A build that outlives the cancel is a failure; its processes are
    // ended here so that the test can go on.
    if (building.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "the build did not end after Cancel";
      ::kill(other, SIGKILL);
      ::kill(tool, SIGKILL);
    }
    auto built = building.get();
    ASSERT_FALSE(built);
    EXPECT_TRUE(built.error().is(Code::Canceled)) << built.error().message();
    EXPECT_TRUE(waitFor([&] { return !alive(tool) && !alive(other); }, 10s))
        << "tool " << alive(tool) << ", other " << alive(other);
    // Ends a process that survived in spite of the check above, so that a failed case does not
    // leave a sleeper behind.
    if (alive(other)) ::kill(other, SIGKILL);
    EXPECT_TRUE(w.leftovers().empty());
    EXPECT_FALSE(fs::exists(w.at("backend/build.lock")));
    EXPECT_FALSE(w.app->isBusy());
  }
}

// A workshop folder whose path the build tool cannot take is refused before
// anything runs, with the reason.
TEST(WorkshopBuild, FolderNamesTheBuildToolCannotTakeAreRefusedFirst) {
  const std::string why =
      "Сборка невозможна: путь рабочей папки содержит %s, а инструменты сборки такие пути не "
      "принимают. Перенесите рабочую папку";
  // Puts the shown character in place of the two characters "%s".
  auto with = [&](const std::string& what) {
    return why.substr(0, why.find("%s")) + what + why.substr(why.find("%s") + 2);
  };
  const std::pair<std::string, std::string> cases[] = {
      {"ws;1", "«;»"},   {"ws#1", "«#»"},   {"ws[1", "«[»"},
      {"ws]1", "«]»"},   {"ws<1", "«<»"},   {"ws|1", "«|»"},
      {"ws\\1", "«\\»"}, {"ws\"1", "«\"»"}, {"ws\n1", "перевод строки"},
  };
  for (const auto& [name, shown] : cases) {
    SCOPED_TRACE(name);
    // The folder is really created under this name with all its tools, so the name is the only
    // ground for refusing it.
    Workshop w(name);
    auto built = w.build();
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().message(), with(shown));
    EXPECT_FALSE(fs::exists(w.log)) << slurp(w.log);
    EXPECT_FALSE(fs::exists(w.at("backend/build.lock")));
    EXPECT_FALSE(w.app->isBusy());
  }
  // Spaces, "$", quotes and backticks are ordinary characters of a path.
  EXPECT_TRUE(checkBuildRoot("/tmp/a b/$HOME/`x`/'y'/(z)/кириллица"));
}

// A second administrator executable (the test harness hosting one) asks
// for a build while this one builds in the same folder.
TEST(WorkshopBuild, SecondBuildFromAnotherProcessIsRefused) {
  Workshop w;
  // Two files serve as signals. "waiting" appears when the build has reached the player step, and
  // the build stays there until "go" exists. The second request is therefore certain to arrive
  // while the first build is running.
  const std::string go = w.dir.file("go"), waiting = w.dir.file("waiting");
  w.onPlayer = "touch '" + waiting + "'; while [ ! -e '" + go + "' ]; do sleep 0.05; done;";
  w.writeCMake();
  // A placeholder, since the variable needs a value before the thread sets it. It is read only
  // after the thread has been joined.
  Result<WorkshopRelease> first = fail("not run");
  std::thread builder([&] { first = w.build(); });
  ASSERT_TRUE(waitFor([&] { return fs::exists(waiting); }));

  AppEnvironment other;
  other.kind = "admin";
  // The path lies in the same workshop, so the second application finds the same folder, but its
  // own configuration folder keeps the settings of the two apart.
  other.exePath = w.at("dist/Kelvo Admin.exe");
  other.userConfigDir = w.dir.file("config2");
  // The second process reads its settings from disk. Without an address its build would be refused
  // for that reason and would not get as far as finding the folder in use.
  AdminSettings settings = defaultAdminSettings();
  settings.ConfigURL = kConfigURL;
  ASSERT_TRUE(WriteJSON(dataFolderFor(other) + "/admin.json", settings));
  fs::create_directories(w.dir.file("run"));
  // The runtime folder must be accessible to its owner only, as the XDG rules require.
  fs::permissions(w.dir.file("run"), fs::perms::owner_all);
  auto harness = platform::ChildProcess::start(
      KELVO_HARNESS_EXE, {"--kind", "admin", "--exe", other.exePath},
      {.env = {"XDG_CONFIG_HOME=" + other.userConfigDir, "XDG_RUNTIME_DIR=" + w.dir.file("run")},
       .unset = {"DISPLAY", "WAYLAND_DISPLAY"},
       .captureOutput = true});
  ASSERT_TRUE(harness) << harness.error().message();
  // The harness prints its address as its first line. The call is made only if that line looks
  // right; the check that reports a wrong one waits until the first build has been released.
  std::string base = harness->readLine();
  std::string answer;
  if (base.starts_with("http://127.0.0.1:"))
    answer = post(base + "/call", R"({"method":"BuildWorkshop","args":[]})");
  // The first build is let go, and both it and the harness are ended, before any answer is
  // checked. A failed check would otherwise leave the test while the builder thread is still
  // running.
  w.dir.write("go", "");
  builder.join();
  harness->kill();
  ASSERT_TRUE(base.starts_with("http://127.0.0.1:")) << base;
  EXPECT_EQ(answer, R"({"error":"В этой рабочей папке уже идёт сборка"})");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(fs::exists(first->Player));

  // Once the first build is done the folder is free again; the next build
  // gets the next version.
  auto second = w.build();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "Версия собранного EXE не совпала с номером выпуска");
}

// Publishing checks everything it sends before the operation begins; a
// publication without the executable leaves the launcher entry alone and
// sends only the configuration.
TEST(WorkshopPublish, RefusesStaleReleasesAndPublishesTheConfiguration) {
  TempDir serverDir;
  LoopbackServer sftp("sshd", serverDir.str());
  Workshop w;
  UploadServer profile = publisher::test::profileFor(sftp, "sftp");
  profile.ProtectedPassword = publisher::ProtectPassword(profile.Password).value();
  profile.HasPassword = true;
  profile.Password.clear();
  profile.RemoteRoot = sftp.get("root") + "/site";
  profile.PublicURL = "https://cdn.example.com/updates/";
  // A publication without the executable must send this entry unchanged, so its values need only
  // be recognisable; no such file exists.
  const LauncherUpdate before{.Version = "0.1.16",
                              .URL = "https://cdn.example.com/updates/Kelvo-Updater-0.1.16.exe",
                              .SHA256 = std::string(64, 'a'),
                              .Size = 5};
  w.app->withHeld([&](HeldRecords& h) {
    h.admin.Upload.Servers = {profile};
    h.admin.Upload.Selected = profile.ID;
    h.admin.Config.Launcher = before;
  });
  auto publish = [&](bool exe) { return WorkshopCommands(*w.app).PublishWorkshop(exe); };
  // Turns either outcome into text, so that a publication that wrongly goes through shows up as
  // "published" in the comparison.
  auto refusal = [&](bool exe) {
    auto st = publish(exe);
    return st ? std::string("published") : st.error().message();
  };

  EXPECT_EQ(refusal(true), "Сначала соберите новую версию");
  auto built = w.build();
  ASSERT_TRUE(built) << built.error().message();
  const std::string player = slurp(built->Player);

  // One more byte is enough to change the digest. The file is then removed, which gives the same
  // message, and afterwards restored so that the later refusals have other reasons.
  w.dir.write("ws/releases/v0.1.17/Kelvo Updater.exe", player + "x");
  EXPECT_EQ(refusal(true), "EXE последней сборки изменён или отсутствует");
  fs::remove(built->Player);
  EXPECT_EQ(refusal(true), "EXE последней сборки изменён или отсутствует");
  w.dir.write("ws/releases/v0.1.17/Kelvo Updater.exe", player);

  // The same change leads to two different refusals. With the executable, the address built into
  // it no longer matches the settings, so a new build is asked for. Without it no build is
  // involved, and the address is compared with the one the selected hosting would give.
  w.app->withHeld(
      [](HeldRecords& h) { h.admin.ConfigURL = "https://other.example.com/launcher.json"; });
  EXPECT_EQ(refusal(true),
            "Адрес источника или ключ изменился после сборки. Соберите новую версию для текущего "
            "хостинга");
  EXPECT_EQ(refusal(false),
            "Адрес launcher.json не совпадает с выбранным хостингом. Проверьте публичный адрес "
            "профиля");
  w.app->withHeld([](HeldRecords& h) { h.admin.ConfigURL = kConfigURL; });
  EXPECT_FALSE(fs::exists(w.at("publish")));
  EXPECT_TRUE(w.window.waitForIdle(1));  // the build's

  {
    ScopedUmask mask(022);  // the usual one: the publish folder's copies are for a web server
    ASSERT_TRUE(publish(false));
  }
  // The second "idle" in all, after the build's. The refusals came before any operation began and
  // so added none; if they had, this wait could end too early.
  ASSERT_TRUE(w.window.waitForIdle(2));
  // 0666 less the umask 022, so a web server running as another user can read the copy.
  EXPECT_EQ(modeOf(w.at("publish/launcher.json")), 0644u);
  const std::string site = sftp.get("files") + "/site";
  EXPECT_EQ(publisher::test::listFiles(site), std::vector<std::string>{"launcher.json"});
  EXPECT_EQ(slurp(site + "/launcher.json"), slurp(w.at("publish/launcher.json")));
  Config sent;
  ASSERT_TRUE(Verify(slurp(site + "/launcher.json"), w.keys.Public, sent));
  // The entry for the launcher is the old one, although a newer build exists in the workshop: only
  // publishing with the executable may change it.
  EXPECT_EQ(sent.Launcher, before);
  InterfaceConfig ic;
  ASSERT_TRUE(json::parse(slurp(w.at("backend/interface.json")), ic));
  ASSERT_TRUE(sent.Interface);
  EXPECT_EQ(*sent.Interface, ic);
  // What was sent, what is held and what is saved must agree, or the next publication would start
  // from an older configuration.
  EXPECT_EQ(w.app->withHeld([](HeldRecords& h) { return h.admin.Config; }), sent);
  AdminSettings stored;
  ASSERT_TRUE(json::parse(slurp(w.app->dataFolder() + "/admin.json"), stored));
  EXPECT_EQ(stored.Config, sent);
  const auto events = w.window.events();
  ASSERT_GE(events.size(), 2u);
  // The last event is "idle", so the outcome is the one before it.
  Progress done = events[events.size() - 2].progress();
  EXPECT_EQ(done.Phase, "complete");
  EXPECT_EQ(done.Message, "Публикация завершена. Игроки получат изменения при следующем запуске.");
  for (const auto& e : events)
    if (e.name == "progress") {
      EXPECT_NE(e.progress().Phase, "error") << e.progress().Message;
    }
}

// The executable a publication sends is byte for byte the one whose digest
// the build recorded. Here the release's file is rewritten in place at its
// second open, after the check: the publication must refuse it or send the
// bytes that were checked, never the new ones.
TEST(WorkshopPublish, SendsOnlyTheExecutableThatWasChecked) {
  TempDir serverDir;
  LoopbackServer sftp("sshd", serverDir.str());
  Workshop w;
  UploadServer profile = publisher::test::profileFor(sftp, "sftp");
  profile.ProtectedPassword = publisher::ProtectPassword(profile.Password).value();
  profile.HasPassword = true;
  profile.Password.clear();
  profile.RemoteRoot = sftp.get("root") + "/site";
  profile.PublicURL = "https://cdn.example.com/updates/";
  w.app->withHeld([&](HeldRecords& h) {
    h.admin.Upload.Servers = {profile};
    h.admin.Upload.Selected = profile.ID;
  });
  auto built = w.build();
  ASSERT_TRUE(built) << built.error().message();
  ASSERT_TRUE(w.window.waitForIdle(1));
  const std::string checked = slurp(built->Player);
  // Other bytes that pass every other check: the same version and settings
  // after a longer template.
  const std::string other = w.dir.file("other.exe");
  {
    // The added text changes the digest, while the record behind it carries the same address and
    // key. Only a comparison of the digest or of the bytes can tell this file from the built one.
    std::istringstream templ(slurp(KELVO_PLAYER_NEXT_EXE) + "changed");
    ASSERT_TRUE(launcherfile::Write(other, templ, kConfigURL, w.keys.Public));
  }

  int opens = 0;
  Status published;
  {
    // The swap happens at the second open exactly: the first is left to the check. Copying opens
    // the file again, but by then the counter has passed 2, so the swap is not repeated.
    OpenHook hook(built->Player, [&](const std::string& path) {
      if (path == built->Player && ++opens == 2)
        fs::copy_file(other, built->Player, fs::copy_options::overwrite_existing);
    });
    // The call returns while the background task may still have files to open, so the wait for its
    // end has to stay inside the hook's lifetime.
    published = WorkshopCommands(*w.app).PublishWorkshop(true);
    if (published) {
      EXPECT_TRUE(w.window.waitForIdle(2));
    }
  }
  // Proves that the hook saw the file being opened; without that the result would say nothing
  // about the swap.
  ASSERT_GE(opens, 1);
  const std::string site = sftp.get("files") + "/site";
  const std::string sent = site + "/Kelvo-Updater-0.1.17.exe";
  // Both outcomes are right, depending on whether the second open is used for the bytes that are
  // sent. A refusal must leave nothing, neither on the server nor in the publish folder.
  if (published) {
    ASSERT_TRUE(fs::exists(sent));
    // The comparison is made inside EXPECT_TRUE, so a failure prints the short message and not two
    // whole executables.
    EXPECT_TRUE(slurp(sent) == checked) << "the changed file was published";
  } else {
    EXPECT_EQ(published.error().message(), "EXE последней сборки изменён или отсутствует");
    EXPECT_FALSE(fs::exists(site));
    EXPECT_FALSE(fs::exists(w.at("publish/Kelvo-Updater-0.1.17.exe")));
  }
}

// An operation whose background task cannot start answers the call with
// the error, ends, and leaves the application free for the next one.
TEST(WorkshopPublish, OperationsThatCannotStartAnswerTheCall) {
  struct Case {
    const char* name;
    std::function<Status(App&)> call;
  };
  const Case cases[] = {
      {"Pack", [](App& app) { return AdminCommands(app).Pack(); }},
      {"UploadPackage", [](App& app) { return UploadCommands(app).UploadPackage(); }},
      {"PublishWorkshop", [](App& app) { return WorkshopCommands(app).PublishWorkshop(false); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workshop w;
    // The profile is complete, with a stored password and an address that fits the configuration,
    // so the upload and the publication pass their early checks and fail only where the thread is
    // started. Nothing has to listen on this port.
    UploadServer profile{.ID = "p",
                         .Name = "p",
                         .Protocol = "ftp",
                         .Host = "127.0.0.1",
                         .Port = 21,
                         .Username = "u",
                         .RemoteRoot = "/site",
                         .PublicURL = "https://cdn.example.com/updates/"};
    profile.ProtectedPassword = publisher::ProtectPassword("secret").value();
    w.app->withHeld([&](HeldRecords& h) {
      h.admin.Upload.Servers = {profile};
      h.admin.Upload.Selected = profile.ID;
    });
    // Only the call itself runs without new threads; the application and its settings were
    // prepared normally before it.
    Status st = withoutNewThreads([&] { return c.call(*w.app); });
    ASSERT_FALSE(st) << "the call answered success";
    // Only the beginning is compared, because the rest is the system's own text for the error.
    EXPECT_TRUE(st.error().message().starts_with("Не удалось запустить операцию: "))
        << st.error().message();
    EXPECT_FALSE(w.app->isBusy());
    // The operation had already begun when the thread failed to start, so it must be ended
    // properly. A single "idle" shows that, and no "error" is sent because the caller already has
    // the message.
    EXPECT_EQ(w.window.phases(), std::vector<std::string>{"idle"});
  }
}

}  // namespace
}  // namespace kelvo::testing
