// The administrator edition: keys, settings, pack, player executables and
// the configuration export, over real files and a loopback publisher.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "app/admin.h"
#include "app/app_fixture.h"
#include "app/carried_template.h"
#include "app/keys.h"
#include "app/methods.h"
#include "app/open_hook.h"
#include "app/player_export.h"
#include "app/publisher.h"
#include "base/sha256.h"
#include "launcherfile/trailer.h"
#include "platform/files.h"
#include "publisher/settings.h"
#include "support/file_modes.h"
#include "updater/signature.h"

namespace kelvo::testing {
namespace {

using namespace std::chrono_literals;

// Polls every 20 ms. The call after the loop covers a condition that became true during the last
// sleep, so a slow machine does not turn success into a timeout.
bool waitFor(const std::function<bool()>& what, std::chrono::seconds limit = 60s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(20ms))
    if (what()) return true;
  return what();
}

// The admin edition over the temporary folders of AppSetup. Members are destroyed in reverse
// order, so window has to stay declared before app.
struct AdminSetup : AppSetup {
  RecordingWindow window;  // outlives the application's tasks
  std::unique_ptr<App> app;
  std::optional<std::string> templ;
  explicit AdminSetup(std::optional<std::string> t = std::string(KELVO_PLAYER_EXE))
      : templ(std::move(t)) {
    restart();
  }
  // A new application over the same folders, as after a restart.
  void restart() {
    AppEnvironment e = env("admin");
    e.templateFile = templ;
    // The old application is destroyed before the new one is made, so two of them do not share the
    // folders.
    app.reset();
    app = newApp(e);
    window.attach(app.get());
    app->startup(&window);
  }
  std::string data(std::string_view name) const {
    return app->dataFolder() + "/" + std::string(name);
  }
  // Returns a copy. Tests edit it freely, and nothing changes in the application until it is
  // passed to SaveAdmin.
  AdminSettings held() {
    return app->withHeld([](HeldRecords& h) { return h.admin; });
  }
  // Made anew for each call, because a stored object would still refer to the application that
  // restart() destroyed.
  AdminCommands admin() { return AdminCommands(*app); }
  PlayerExportCommands exports() { return PlayerExportCommands(*app); }
};

std::string fileText(const std::string& path) {
  return std::filesystem::exists(path) ? slurp(path) : std::string("<none>");
}

// The first half makes a pair and checks that it is protected on disk and kept by a second call.
// The second half damages the file and checks that the commands fail without repairing it.
TEST(AdminKeys, NewPairIsOwnerOnlyAndUnusableFileIsNeverReplaced) {
  AdminSetup s;
  ASSERT_TRUE(ensureKeys(*s.app));
  std::string path = s.data("publisher-keys.json");
  EXPECT_EQ(platform::fileMode(path).value(), 0600u);
  std::string text = slurp(path);
  EXPECT_LT(text.find("\"private\""), text.find("\"public\""));
  HeldKeys k = heldKeys(*s.app);
  EXPECT_EQ(text.find(k.privateKey), std::string::npos) << "the private key is stored protected";
  ASSERT_TRUE(ensureKeys(*s.app));
  EXPECT_EQ(slurp(path), text) << "a held pair is kept";
  // Reading the file back gives the private key held in memory, so the stored form differs from
  // the key but can be undone.
  auto reread = readKeyFile(path);
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->Private, k.privateKey);

  // A key file that is not JSON: every signing command fails, nothing replaces it.
  AdminSetup restarted;
  // This setup has its own folders, so the damage does not touch the pair checked above.
  std::string bad = restarted.data("publisher-keys.json");
  { std::ofstream(bad) << "{not json"; }
  // The restart makes the application read the damaged file; the one before it started without it.
  restarted.restart();
  // Gives the settings an address, so that a missing one is not what makes the export fail.
  restarted.app->withHeld([](HeldRecords& h) { h.admin.ConfigURL = "https://cdn.example/l.json"; });
  EXPECT_FALSE(ensureKeys(*restarted.app));
  EXPECT_FALSE(restarted.exports().ExportConfig(restarted.root.file("out")));
  EXPECT_FALSE(restarted.admin().Pack());
  // The bytes are compared after all three commands, so a replacement by any of them would show
  // here.
  EXPECT_EQ(slurp(bad), "{not json");
}

// A key file holding the private key in the clear (written by hand or by
// an older version) is read, then stored protected and owner-only.
TEST(AdminKeys, PlainKeyIsStoredProtectedOnceRead) {
  // The setup has already started once. The file is then overwritten with a known clear pair, and
  // the restart below is the start under test.
  AdminSetup s;
  const KeyPair pair = NewKeys().value();
  const std::string path = s.data("publisher-keys.json");
  { std::ofstream(path) << json::indented(KeyFile{pair.Private, pair.Public}); }
  // Opened up on purpose: the 0600 expected below can then only come from the application, not
  // from how the test made the file.
  std::filesystem::permissions(path, std::filesystem::perms(0644));
  s.restart();

  // The keys in memory are the ones written by hand, so the conversion changes the stored form and
  // does not make a new pair.
  HeldKeys k = heldKeys(*s.app);
  EXPECT_EQ(k.privateKey, pair.Private);
  EXPECT_EQ(k.publicKey, pair.Public);
  const std::string text = slurp(path);
  EXPECT_EQ(text.find(pair.Private), std::string::npos) << text;
  EXPECT_EQ(platform::fileMode(path).value(), 0600u);
  KeyFile stored;
  ASSERT_TRUE(json::parse(text, stored));
  // Only the private half is hidden; the public key can still be read straight from the JSON.
  EXPECT_EQ(stored.Public, pair.Public);
  auto reread = readKeyFile(path);
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->Private, pair.Private);

  // A protected file is read as it is and not written again.
  s.restart();
  EXPECT_EQ(slurp(path), text);
  EXPECT_EQ(heldKeys(*s.app).privateKey, pair.Private);
}

TEST(SaveAdmin, RefusalsChangeNothingAndNoClearPasswordIsStored) {
  AdminSetup s;
  // Starts from the held settings, so the record stays acceptable except for what each step below
  // changes.
  AdminSettings a = s.held();
  a.Upload.Servers = {UploadServer{.ID = "main",
                                   .Name = "Main",
                                   .Protocol = "sftp",
                                   .Host = "files.example",
                                   .Port = 22,
                                   .Username = "pub",
                                   .Password = "s3cret-pass",
                                   .RemoteRoot = "/www",
                                   .PublicURL = "https://cdn.example/"}};
  a.Upload.Selected = "main";

  // The third profile is a copy with an ID of its own, so it is the number of profiles that is
  // wrong and not a repeated ID.
  AdminSettings three = a;
  three.Config.Profiles.push_back(three.Config.Profiles[0]);
  three.Config.Profiles.back().ID = "third";
  auto r = s.admin().SaveAdmin(three);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Нужны два профиля: interlude и classic");
  // Neither place may show the refused record: the file has not been created, and the list in
  // memory is still empty although the refused settings carried a server.
  EXPECT_FALSE(std::filesystem::exists(s.data("admin.json")));
  EXPECT_TRUE(s.held().Upload.Servers.empty());

  ASSERT_TRUE(s.admin().SaveAdmin(a));
  std::string stored = slurp(s.data("admin.json"));
  EXPECT_EQ(stored.find("s3cret-pass"), std::string::npos);
  // After a save the held record says that a password exists, while the text above shows that the
  // file does not contain it.
  EXPECT_TRUE(s.held().Upload.Servers[0].HasPassword);

  // A refused save after a good one leaves the file as it was.
  auto dup = a;
  // Two servers now share the ID "main". The good record is already on disk, so this refusal is
  // checked against an existing file.
  dup.Upload.Servers.push_back(dup.Upload.Servers[0]);
  EXPECT_FALSE(s.admin().SaveAdmin(dup));
  EXPECT_EQ(slurp(s.data("admin.json")), stored);

  // The other writers of admin.json keep passwords protected too.
  s.app->withHeld([](HeldRecords& h) { h.admin.ConfigURL = "https://cdn.example/l.json"; });
  TempDir out;
  // PrepareLauncher also rewrites admin.json, by another way than SaveAdmin, and must not put the
  // password there in the clear.
  ASSERT_TRUE(s.exports().PrepareLauncher(KELVO_PLAYER_EXE, out.str(), "https://cdn.example/p.exe",
                                          KELVO_EXPECTED_VERSION));
  EXPECT_EQ(slurp(s.data("admin.json")).find("s3cret-pass"), std::string::npos);

  // A restart reads the stored record back and the password still opens.
  s.restart();
  AdminSetup& restarted = s;
  auto servers = restarted.held().Upload.Servers;
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(publisher::UnprotectPassword(servers[0].ProtectedPassword).value(), "s3cret-pass");
  // The version comes from PrepareLauncher and the server from SaveAdmin. Finding both after the
  // restart shows that the second writer kept what the first had stored.
  EXPECT_EQ(restarted.held().Config.Launcher.Version, KELVO_EXPECTED_VERSION);
}

TEST(AdminMethods, PlayerEditionRefusesEveryOne) {
  AppSetup s;
  s.placeExe();
  auto app = newApp(s.env("player"));
  // The player's table still lists the administrator's methods, so a call gets a clear message and
  // not an unknown name.
  MethodTable t = assembleMethods("player");
  for (const char* name :
       {"SaveAdmin", "Pack", "CreatePlayerExe", "ExportConfig", "PrepareLauncher"}) {
    SCOPED_TRACE(name);
    const MethodHandler* h = t.find(name);
    ASSERT_NE(h, nullptr);
    // Called without arguments, and the answer is still the one about the edition.
    auto r = (*h)(*app, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Нужна программа администратора");
  }
  // The families themselves refuse as well.
  EXPECT_FALSE(AdminCommands(*app).SaveAdmin({}));
  EXPECT_FALSE(PlayerExportCommands(*app).ExportConfig(s.root.file("out")));
  EXPECT_FALSE(std::filesystem::exists(s.root.file("out")));
}

TEST(AdminPack, BuildsIntoOutputClientAndReportsByAfterPack) {
  // Each pass has its own setup and window, so the idle counts below start again from zero.
  for (bool afterPack : {false, true}) {
    SCOPED_TRACE(afterPack);
    AdminSetup s;
    TempDir client, out;
    client.write("system/l2.exe", "game");
    client.write("system/a.u", "aaa");
    AdminSettings a = s.held();
    a.Pack.Source = client.str();
    a.Pack.Output = out.str() + "/pkg/";
    a.Pack.Profile = "classic";
    a.Pack.Compression = "zstd-fast";
    a.Upload.AfterPack = afterPack;
    ASSERT_TRUE(s.admin().SaveAdmin(a));

    // While another operation runs a pack is refused at once.
    ASSERT_TRUE(s.app->begin());
    auto busy = s.admin().Pack();
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().message(), "Операция уже выполняется");
    s.app->end({});
    ASSERT_TRUE(s.window.waitForIdle(1));

    ASSERT_TRUE(s.admin().Pack());
    ASSERT_TRUE(s.window.waitForIdle(2));
    // The package lands in a subfolder named after the profile, below the chosen output folder.
    EXPECT_TRUE(std::filesystem::exists(out.file("pkg/classic/patch.manifest.json")));
    auto events = s.window.events();
    // Phases are collected in the order they arrived, so back() is the phase on which the
    // operation ended.
    std::vector<std::string> finals;
    for (const auto& e : events)
      if (e.name == "progress") finals.push_back(e.progress().Phase);
    if (!afterPack) {
      EXPECT_NE(std::find(finals.begin(), finals.end(), "complete"), finals.end());
      EXPECT_EQ(std::find(finals.begin(), finals.end(), "error"), finals.end());
    } else {
      // The package is saved, then the upload fails (no hosting profile is
      // chosen) without pretending success.
      auto packed = std::find(finals.begin(), finals.end(), "packed");
      // An ASSERT, because the checks after it have no meaning if the package was not saved.
      ASSERT_NE(packed, finals.end());
      EXPECT_EQ(std::find(finals.begin(), finals.end(), "complete"), finals.end());
      EXPECT_EQ(finals.back(), "error");
      // Walks backwards to the last progress event, since events of another kind may come after
      // it.
      for (auto e = events.rbegin(); e != events.rend(); ++e) {
        if (e->name != "progress") continue;
        EXPECT_EQ(e->progress().Message, "Выберите профиль хостинга");
        break;
      }
      for (const auto& e : events) {
        if (e.name == "progress" && e.progress().Phase == "packed") {
          EXPECT_EQ(e.progress().Message, "Пакет сохранён на ПК. Подготовка выгрузки");
        }
      }
    }
    EXPECT_TRUE(std::filesystem::exists(s.data("publisher-keys.json")));
  }
}

// Goes through the shell, where the single quotes hold the space in the launcher's name together;
// a path with a quote in it would break the command. XDG_CONFIG_HOME keeps the player's settings
// in the test's folder. The result is the raw status of std::system, so only the comparison with 0
// is simple.
int runPlayer(const std::string& exe, const std::string& args, const std::string& configHome) {
  std::string cmd = "XDG_CONFIG_HOME='" + configHome + "' '" + exe + "' " + args;
  return std::system(cmd.c_str());
}

// The whole way from packing to a running player: both profiles are packed into the publisher's
// folder, the configuration is exported next to them, and the written executable fetches and
// checks it over loopback.
TEST(PlayerExe, WrittenLauncherChecksTheExportedConfiguration) {
  AdminSetup s;
  Publisher pub;  // serves the admin's exported files; its own key is unused
  TempDir client;
  client.write("system/l2.exe", "game");
  client.write("system/a.u", "aaa");
  client.write("system_ru/l2.exe", "ru");

  AdminSettings a = s.held();
  a.ConfigURL = pub.url("launcher.json");
  // The addresses follow the layout that Pack produces, the output folder and then the profile's
  // name. As the output is the folder being served, the packages need no upload.
  a.Config.Profiles[0].PatchURL = pub.url("interlude/patch.manifest.json");
  a.Config.Profiles[1].PatchURL = pub.url("classic/patch.manifest.json");
  a.Pack.Source = client.str();
  a.Pack.Output = pub.files.str();
  a.Pack.Compression = "zstd-fast";
  for (const char* profile : {"interlude", "classic"}) {
    a.Pack.Profile = profile;
    ASSERT_TRUE(s.admin().SaveAdmin(a));
    ASSERT_TRUE(s.admin().Pack());
    // One window counts both packs, so the second round has to wait for two idle events; waiting
    // for one would return at once.
    ASSERT_TRUE(s.window.waitForIdle(profile == std::string("interlude") ? 1 : 2));
  }
  // Packing does not write the configuration. It appears with ExportConfig, so the file examined
  // below comes from that call.
  ASSERT_EQ(fileText(pub.files.file("launcher.json")), "<none>");
  {
    // Sets the mask explicitly, as the expected modes depend on it: 0666 under 022 gives 0644. The
    // scope restores it before the executable is written.
    ScopedUmask mask(022);  // the usual one: the exported files are for a web server
    ASSERT_EQ(s.exports().ExportConfig(pub.files.str()).value(), pub.files.str());
  }
  for (const char* name : {"launcher.json", "kelvo-bootstrap.json"})
    EXPECT_EQ(modeOf(pub.files.file(name)), 0644u) << name;
  std::string exported = slurp(pub.files.file("launcher.json"));
  std::string bootstrap = slurp(pub.files.file("kelvo-bootstrap.json"));
  // Both exported files are meant to be public, so neither may contain the private key that signed
  // them.
  HeldKeys keys = heldKeys(*s.app);
  for (const std::string& f : {exported, bootstrap})
    EXPECT_EQ(f.find(keys.privateKey), std::string::npos);
  Bootstrap b;
  ASSERT_TRUE(json::parse(bootstrap, b));
  // The player needs this key to check signatures, and it has to be the half that belongs to the
  // pair in use.
  EXPECT_EQ(b.PublicKey, keys.publicKey);
  EXPECT_NE(bootstrap.find("\n  \""), std::string::npos) << "indented";

  TempDir players;
  std::string exe = s.exports().CreatePlayerExe(players.str()).value();
  EXPECT_EQ(exe, players.file("Kelvo Updater.exe"));
  // The result is started directly below, so a copy without the execute bit would fail there with
  // a less clear message.
  EXPECT_NE(std::filesystem::status(exe).permissions() & std::filesystem::perms::owner_exec,
            std::filesystem::perms::none);
  std::string report = players.file("report.json");
  ASSERT_EQ(runPlayer(exe, "--check-source '" + report + "'", players.file("config")), 0);
  SourceCheckReport r;
  ASSERT_TRUE(json::parse(slurp(report), r)) << slurp(report);
  // The player found its address in its own file and not in the fresh, empty configuration folder.
  EXPECT_EQ(r.Source, "embedded");
  EXPECT_EQ(r.URL, a.ConfigURL);
  EXPECT_TRUE(r.ConfigVerified) << r.Error;
  EXPECT_EQ(r.Error, "");
  // Three files went into each package: l2.exe and a.u in system, and l2.exe in system_ru.
  EXPECT_EQ(r.PatchFiles["interlude"], 3);
  EXPECT_EQ(r.PatchFiles["classic"], 3);

  // A second one into the same folder is refused and leaves the first as it was.
  std::string before = slurp(exe);
  auto again = s.exports().CreatePlayerExe(players.str());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "Файл уже существует: " + exe + ". Выберите другую папку");
  EXPECT_EQ(slurp(exe), before);
}

TEST(PlayerExe, TemplateSources) {
  const char* kNoTemplate =
      "В этой сборке админки нет шаблона EXE. Используйте готовую Kelvo Admin из выпуска";
  const char* kChanged = "Шаблон последней сборки отсутствует или изменён";
  {
    AdminSetup s{std::string()};  // no template at all
    s.placeExe();
    // An address is set, so the missing template is the only reason left for the refusal.
    s.app->withHeld([](HeldRecords& h) { h.admin.ConfigURL = "https://cdn.example/l.json"; });
    auto r = s.exports().CreatePlayerExe(s.root.file("players"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), kNoTemplate);
    EXPECT_FALSE(std::filesystem::exists(s.root.file("players/Kelvo Updater.exe")));
  }
  // content is the text the written file must begin with and is looked at only when want is empty.
  struct Case {
    const char* name;
    std::string version;
    bool changed;
    std::string want;  // "" = success
    std::string content;
  };
  // The rows are relative to the program's own version. A workshop release of the same or a newer
  // version is used and must match its hash; an older one is passed over before its changed file
  // can matter, and the carried template is written.
  const Case cases[] = {
      {"same version, intact", "0.1.16", false, "", "workshop template"},
      {"newer, changed", "0.2.0", true, kChanged, ""},
      {"same, changed", "0.1.16", true, kChanged, ""},
      {"older is ignored", "0.1.15", true, "", "carried template"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir ws, carried;
    carried.write("t.bin", "carried template");
    ws.write("CMakeLists.txt", "");
    ws.write("prepare-ui.cjs", "");
    ws.write("build/template.bin", "workshop template");
    // The hash is that of the unaltered text. Overwriting the template afterwards makes file and
    // record disagree.
    WorkshopRelease rel{.Version = c.version,
                        .Template = "build/template.bin",
                        .TemplateHash = Sha256::hexOf("workshop template")};
    ws.write("backend/release.json", json::indented(rel));
    if (c.changed) ws.write("build/template.bin", "altered");
    AdminSetup s(carried.file("t.bin"));
    s.app->withHeld([&](HeldRecords& h) {
      h.admin.ConfigURL = "https://cdn.example/l.json";
      h.admin.Workspace = ws.str();
    });
    auto r = s.exports().CreatePlayerExe(s.root.file("players"));
    if (!c.want.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.want);
      EXPECT_FALSE(std::filesystem::exists(s.root.file("players/Kelvo Updater.exe")));
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    std::string written = slurp(*r);
    // Only the beginning is compared, because the written file also holds the settings that Read
    // takes out below.
    EXPECT_EQ(written.substr(0, c.content.size()), c.content);
    auto settings = launcherfile::Read(*r);
    ASSERT_TRUE(settings.status);
    // The executable must trust the key of the administrator who wrote it, whichever template it
    // was made from.
    EXPECT_EQ(settings.record.PublicKey, heldKeys(*s.app).publicKey);
  }
}

TEST(PlayerExe, AFailedWriteLeavesNoFolderItMadeBehind) {
  TempDir templates;
  // On Linux a folder can be opened for reading, but reading it fails. The error thus comes after
  // the template was opened, later than it would for a missing file.
  const std::string unreadable = templates.file("a folder");  // opens, but reads fail
  std::filesystem::create_directories(unreadable);
  const char* kUnreadable = "Не удалось прочитать шаблон EXE";
  struct Case {
    const char* name;
    std::string templ;
    std::string existing;  // a folder there before the call, which stays
    std::string folder;    // the chosen folder
    std::string want;      // "" = the system's own error
  };
  // The last row fails while folders are being made: 300 characters exceed the usual limit of 255
  // bytes for a name, so "made" is possible and the level below it is not.
  const Case cases[] = {
      {"unreadable template, new folders", unreadable, "", "players/deep", kUnreadable},
      {"unreadable template, below an existing folder", unreadable, "existing",
       "existing/players/deep", kUnreadable},
      {"a folder name the system refuses", KELVO_PLAYER_EXE, "", "made/" + std::string(300, 'x'),
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AdminSetup s(c.templ);
    s.app->withHeld([](HeldRecords& h) { h.admin.ConfigURL = "https://cdn.example/l.json"; });
    TempDir out;
    if (!c.existing.empty()) std::filesystem::create_directories(out.file(c.existing));
    auto r = s.exports().CreatePlayerExe(out.file(c.folder));
    ASSERT_FALSE(r);
    if (!c.want.empty()) {
      EXPECT_EQ(r.error().message(), c.want);
    }
    // Listing the top folder is enough to find leftovers at any depth, since a deeper one would
    // keep its parent alive. Only what stood there before may remain.
    std::vector<std::string> left = platform::listFolder(out.str()).value();
    EXPECT_EQ(left, c.existing.empty() ? std::vector<std::string>{}
                                       : std::vector<std::string>{c.existing});
    // The same one level down: for "existing/players/deep" both new levels must be gone, while
    // "existing" stays, empty as before.
    if (!c.existing.empty()) {
      EXPECT_EQ(platform::listFolder(out.file(c.existing)).value(), std::vector<std::string>{});
    }
  }
}

// KELVO_CARRIED_TEMPLATE is what the build was configured to carry: this
// build's kelvo-player, another file, or nothing.
TEST(PlayerExe, AdminBuildCarriesTheConfiguredTemplate) {
  // A player executable carries none.
  EXPECT_FALSE(*readCarriedTemplate(KELVO_PLAYER_EXE));
  // Two layers: the outer result fails when the carried data is damaged, and the inner optional is
  // empty when the executable carries nothing.
  auto carried = readCarriedTemplate(KELVO_ADMIN_EXE);
  ASSERT_TRUE(carried) << carried.error().message();
  const std::string configured = KELVO_CARRIED_TEMPLATE;
  // Even without a template one thing is checked before the skip, namely that the executable
  // reports none.
  if (configured.empty()) {
    EXPECT_FALSE(*carried);
    GTEST_SKIP() << "kelvo-admin was built without a template (KELVO_PLAYER_TEMPLATE=none); "
                    "a damaged one needs one to damage";
  }
  ASSERT_TRUE(*carried);
  EXPECT_EQ(**carried, slurp(configured));
  // A damaged footer is an error.
  TempDir dir;
  std::string copy = dir.file("admin");
  std::filesystem::copy_file(KELVO_ADMIN_EXE, copy);
  {
    // Opened for reading as well as writing, since output alone would empty the copy.
    std::fstream f(copy, std::ios::in | std::ios::out | std::ios::binary);
    // The changed byte lies ten bytes ahead of the last kTemplateFooterSize bytes of the file.
    f.seekp(-std::streamoff(kTemplateFooterSize + 10), std::ios::end);
    f.put('\x7f');
  }
  EXPECT_FALSE(readCarriedTemplate(copy));
}

TEST(PrepareLauncher, ChecksVersionAndFiles) {
  AdminSetup s;
  TempDir out;
  const std::string url = "https://cdn.example/Kelvo-Updater.exe";
  struct Case {
    std::string exe, version, want;
  };
  // The name the command gives its copy in the output folder. It serves as the expected result
  // and, in the last row, as the source.
  const std::string dist =
      out.file(std::string("Kelvo-Updater-") + KELVO_EXPECTED_VERSION + ".exe");
  // The order matters, as the rows share one output folder. The third creates dist, and the fourth
  // then passes it back as the source, so source and target are one file. "1.2" fails by its form,
  // while "9.9.9" is well formed but not the executable's version.
  const Case cases[] = {
      {KELVO_PLAYER_EXE, "1.2", "Версия должна иметь вид 1.2.3"},
      {KELVO_PLAYER_EXE, "9.9.9", "Указанная версия не совпадает с версией внутри EXE"},
      {KELVO_PLAYER_EXE, KELVO_EXPECTED_VERSION, ""},
      {dist, KELVO_EXPECTED_VERSION, "Исходный файл и результат совпадают"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    auto r = s.exports().PrepareLauncher(c.exe, out.str(), url, c.version);
    if (!c.want.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.want);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(slurp(dist), slurp(KELVO_PLAYER_EXE));
    // Hash and size are taken from the original, and the copy was just shown to equal it, so the
    // record describes the file that will be offered.
    LauncherUpdate want{.Version = KELVO_EXPECTED_VERSION,
                        .URL = url,
                        .SHA256 = Sha256::hexOf(slurp(KELVO_PLAYER_EXE)),
                        .Size = std::int64_t(std::filesystem::file_size(KELVO_PLAYER_EXE))};
    EXPECT_EQ(s.held().Config.Launcher, want);
    // The same record has to be in memory and in admin.json, not merely in one of them.
    AdminSettings stored;
    ASSERT_TRUE(json::parse(slurp(s.data("admin.json")), stored));
    EXPECT_EQ(stored.Config.Launcher, want);
  }
}

// The workshop's template is written into the player executable exactly as
// it was checked against the release record, even when the file changes
// right after the check (here: in place, at its second open).
TEST(PlayerExe, WritesTheWorkshopTemplateThatWasChecked) {
  TempDir ws;
  ws.write("CMakeLists.txt", "");
  ws.write("prepare-ui.cjs", "");
  const std::string templ = ws.write("build/template.bin", "workshop template");
  // The program's own version, so the workshop's template is preferred to the carried one.
  WorkshopRelease rel{.Version = KELVO_EXPECTED_VERSION,
                      .Template = "build/template.bin",
                      .TemplateHash = Sha256::hexOf("workshop template")};
  ws.write("backend/release.json", json::indented(rel));
  AdminSetup s;
  s.app->withHeld([&](HeldRecords& h) {
    h.admin.ConfigURL = "https://cdn.example/l.json";
    h.admin.Workspace = ws.str();
  });
  int opens = 0;
  // Declared outside the block so that it outlives the hook; the starting error is only there to
  // be replaced.
  Result<std::string> r = fail("not run");
  {
    OpenHook hook(templ, [&](const std::string& path) {
      // Truncating in place keeps the same file, so even a handle opened before would see the new
      // text. The comparison with 2 lets the change happen once.
      if (path == templ && ++opens == 2) std::ofstream(templ, std::ios::trunc) << "altered";
    });
    r = s.exports().CreatePlayerExe(s.root.file("players"));
  }
  // Makes sure the hook saw the template being opened; otherwise the test would prove nothing.
  ASSERT_GE(opens, 1);
  // Two outcomes are right: a refusal because the change was noticed, or an executable made from
  // the checked bytes. Writing "altered" is not.
  if (!r) {
    EXPECT_EQ(r.error().message(), "Шаблон последней сборки отсутствует или изменён");
    return;
  }
  const std::string written = slurp(*r);
  // 17 is the length of "workshop template".
  EXPECT_EQ(written.substr(0, 17), "workshop template") << written.substr(0, 17);
}

// Two calls that change the administrator settings at once: the first is
// held where it writes admin.json while the second runs, until the second
// has ended or waits for it. The file ends with what memory holds, and the
// change of the call that ended last is in both.
TEST(AdminFile, OverlappingChangesLeaveTheFileAsMemoryHoldsIt) {
  // Each case is a different second call against the same first one, with a test for the trace
  // that call leaves.
  struct Case {
    const char* name;
    std::function<Status(AdminSetup&, const std::string& out)> second;
    std::function<bool(const AdminSettings&)> kept;  // the second call's change
  };
  const Case cases[] = {
      {"SaveAdmin",
       [](AdminSetup& s, const std::string&) {
         // Reads the settings while the first call is in progress, so this may already be the
         // point where the second call has to wait.
         AdminSettings a = s.held();
         a.ConfigURL = "https://cdn.example/other.json";
         return s.admin().SaveAdmin(a);
       },
       [](const AdminSettings& a) { return a.ConfigURL == "https://cdn.example/other.json"; }},
      {"PrepareLauncher",
       [](AdminSetup& s, const std::string& out) {
         return s.exports().PrepareLauncher(KELVO_PLAYER_EXE, out, "https://cdn.example/second.exe",
                                            KELVO_EXPECTED_VERSION);
       },
       [](const AdminSettings& a) {
         return a.Config.Launcher.URL == "https://cdn.example/second.exe";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AdminSetup s;
    TempDir out1, out2;
    std::mutex m;
    std::condition_variable cv;
    bool holding = false, release = false, secondDone = false;
    std::atomic<int> secondThread{0};
    Status first, second;
    {
      OpenHook hook(s.data(".kelvo-write-"), [&](const std::string&) {
        std::unique_lock lock(m);
        // Without this return the second writer would wait for release as well, and secondDone
        // could not become true. The flag stays set, so later writes pass too.
        if (holding) return;  // only the first writer is held
        holding = true;
        cv.notify_all();
        // The wait gives up m while it sleeps, which lets the other threads enter the hook and
        // change the flags.
        cv.wait(lock, [&] { return release; });
      });
      std::thread a([&] {
        first = s.exports().PrepareLauncher(
            KELVO_PLAYER_EXE, out1.str(), "https://cdn.example/first.exe", KELVO_EXPECTED_VERSION);
      });
      {
        std::unique_lock lock(m);
        // EXPECT and not ASSERT: leaving the function here would destroy a thread that is not
        // joined, and that ends the whole program.
        EXPECT_TRUE(cv.wait_for(lock, 60s, [&] { return holding; }));
      }
      std::thread b([&] {
        // The kernel's number for the thread, needed to look up its system call; std::thread::id
        // does not give it.
        secondThread = static_cast<int>(::gettid());
        second = c.second(s, out2.str());
        std::lock_guard lock(m);
        secondDone = true;
        cv.notify_all();
      });
      // The second call either ends, or sleeps on a lock the first holds.
      EXPECT_TRUE(waitFor([&] {
        std::lock_guard lock(m);
        // Zero means that the thread has not started yet. On Linux a thread waiting for a mutex
        // sleeps in futex, so this state shows that the second call is stuck and the first may go
        // on.
        return secondDone || (secondThread != 0 && blockedSyscall(secondThread) == SYS_futex);
      }));
      {
        std::lock_guard lock(m);
        // Set under m, so the held writer cannot miss the change between testing the flag and
        // going to sleep.
        release = true;
        cv.notify_all();
      }
      // Both threads end while the hook and the flags it uses still exist. The joins also make
      // first and second readable here without a lock.
      a.join();
      b.join();
    }
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_TRUE(second) << second.error().message();
    AdminSettings stored;
    ASSERT_TRUE(json::parse(slurp(s.data("admin.json")), stored));
    // An older record written last would leave the file behind memory, and this comparison finds
    // it.
    EXPECT_EQ(stored, s.held());
    // Agreement alone is not enough: both could have lost the second change together.
    EXPECT_TRUE(c.kept(s.held()));
  }
}

}  // namespace
}  // namespace kelvo::testing
