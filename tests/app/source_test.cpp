// Where a player's releases come from, and the one-shot source check.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/app_fixture.h"
#include "app/publisher.h"
#include "app/source.h"
#include "launcherfile/trailer.h"

namespace kelvo::testing {
namespace {

// Writes a player executable with settings into `path`.
void writePlayer(const std::string& path, const Bootstrap& b,
                 const std::string& templ = "MZ program") {
  // A failed ASSERT here returns from this helper only; the calling test goes on without a
  // complete executable.
  std::istringstream in(templ);
  ASSERT_TRUE(launcherfile::Write(path, in, b.ConfigURL, b.PublicKey));
}

// Three places are tried in turn: the settings inside the executable, kelvo-bootstrap.json beside
// it, then source.json in the data folder. The first one present decides, even when it is
// unusable, and the label names it in either case.
TEST(LoadPlayerBootstrap, ResolvesInOrderWithLabels) {
  // One key serves all three records. They differ in the address alone, so the address tells which
  // of them was taken.
  KeyPair keys = NewKeys().value();
  Bootstrap embedded{.ConfigURL = "https://cdn.example/a/launcher.json", .PublicKey = keys.Public};
  Bootstrap legacy{.ConfigURL = "https://cdn.example/b/launcher.json", .PublicKey = keys.Public};
  Bootstrap saved{.ConfigURL = "https://cdn.example/c/launcher.json", .PublicKey = keys.Public};
  enum Exe { Plain, WithSettings, Damaged };
  struct Case {
    const char* name;
    Exe exe;
    std::string legacyFile, savedFile;  // "" for none
    std::string label;
    std::optional<Bootstrap> record;  // nothing: an error is expected
  };
  // Rows that expect an error show that the search does not move on. In "legacy not JSON" a good
  // saved record lies behind the broken file, and the result is still an error labelled "legacy".
  // Falling through would hide the damage and could connect a player to an outdated source.
  const Case cases[] = {
      {"embedded wins", WithSettings, json::indented(legacy), json::indented(saved), "embedded",
       embedded},
      {"legacy before saved", Plain, json::indented(legacy), json::indented(saved), "legacy",
       legacy},
      {"saved", Plain, "", json::indented(saved), "saved", saved},
      {"none", Plain, "", "", "none", Bootstrap{}},
      {"damaged trailer wins over both files", Damaged, json::indented(legacy),
       json::indented(saved), "embedded", std::nullopt},
      {"legacy not JSON", Plain, "{", json::indented(saved), "legacy", std::nullopt},
      {"saved with a bad key", Plain, "",
       json::indented(Bootstrap{.ConfigURL = saved.ConfigURL, .PublicKey = "AAAA"}), "saved",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string exe = dir.file("game/Kelvo Updater.exe");
    std::filesystem::create_directories(dir.file("game"));
    std::filesystem::create_directories(dir.file("data"));
    if (c.exe == Plain) dir.write("game/Kelvo Updater.exe", "MZ program");
    if (c.exe == WithSettings) writePlayer(exe, embedded);
    if (c.exe == Damaged) {
      writePlayer(exe, embedded);
      // Opening for both reading and writing keeps the contents; opening for output alone would
      // empty the file. One byte is then replaced 60 from the end, which lands in the added
      // settings and not in the program text at the front.
      std::fstream f(exe, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(-60, std::ios::end);
      f.put('#');
    }
    if (!c.legacyFile.empty()) dir.write("game/kelvo-bootstrap.json", c.legacyFile);
    if (!c.savedFile.empty()) dir.write("data/source.json", c.savedFile);

    BootstrapResult r = loadPlayerBootstrap(exe, dir.file("data"));
    // Checked for failing rows too, since the label has to say which source the error is about.
    EXPECT_EQ(r.label, c.label);
    if (c.record) {
      EXPECT_FALSE(r.error) << r.error->message();
      EXPECT_EQ(r.record, *c.record);
    } else {
      EXPECT_TRUE(r.error);
    }
    // source.json is written from the trailer only, and never otherwise.
    std::string savedNow = std::filesystem::exists(dir.file("data/source.json"))
                               ? slurp(dir.file("data/source.json"))
                               : "";
    // In "embedded wins" the file starts with the address under c/ and must end with the one under
    // a/. In the other rows it must equal what the row put there, or stay absent. A damaged
    // trailer therefore must not replace a good saved record.
    EXPECT_EQ(savedNow, c.exe == WithSettings ? json::indented(embedded) : c.savedFile);
  }
}

// The three starts share a data folder because it is derived from the executable's folder, which
// stays the same while the file in it is replaced.
TEST(LoadPlayerBootstrap, SettingsAreRememberedForALaterPlainCopy) {
  KeyPair keys = NewKeys().value();
  Bootstrap first{.ConfigURL = "https://cdn.example/one.json", .PublicKey = keys.Public};
  Bootstrap second{.ConfigURL = "https://cdn.example/two.json", .PublicKey = keys.Public};
  AppSetup setup;
  std::filesystem::create_directories(setup.root.file("game"));
  writePlayer(setup.exePath, first);
  // Starting the application is enough to save the record; no command is run.
  EXPECT_EQ(newApp(setup.env())->bootstrapLabel(), "embedded");

  // A newer build with other settings rewrites the saved record.
  std::filesystem::remove(setup.exePath);
  writePlayer(setup.exePath, second);
  auto app = newApp(setup.env());
  EXPECT_EQ(slurp(app->dataFolder() + "/source.json"), json::indented(second));

  // A plain copy in the same folder uses what was saved.
  std::filesystem::remove(setup.exePath);
  setup.placeExe();
  auto plain = newApp(setup.env());
  EXPECT_EQ(plain->bootstrapLabel(), "saved");
  // A source taken from the data folder counts as configured just as an embedded one does.
  EXPECT_TRUE(plain->State().Configured);
  EXPECT_EQ(plain->State().Message, "Готов к работе");
}

TEST(LoadPlayerBootstrap, UnwritableDataFolderIsASourceError) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  KeyPair keys = NewKeys().value();
  TempDir dir;
  std::filesystem::create_directories(dir.file("game"));
  std::filesystem::create_directories(dir.file("data"));
  writePlayer(dir.file("game/p.exe"),
              Bootstrap{.ConfigURL = "https://cdn.example/x.json", .PublicKey = keys.Public});
  // Read and execute without write: the folder can be entered, but no source.json can be created
  // in it.
  std::filesystem::permissions(
      dir.file("data"), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  BootstrapResult r = loadPlayerBootstrap(dir.file("game/p.exe"), dir.file("data"));
  // The embedded settings themselves were read, so the label stays. The error comes from failing
  // to save the copy.
  EXPECT_EQ(r.label, "embedded");
  EXPECT_TRUE(r.error);
}

// Runs the built player executable with a command line and environment.
int runPlayer(const std::string& exe, const std::string& args, const std::string& configHome) {
  // XDG_CONFIG_HOME keeps the run away from the real user's settings. The single quotes hold
  // "Kelvo Updater.exe" together as one word, so none of the paths may contain a single quote.
  std::string cmd = "XDG_CONFIG_HOME='" + configHome + "' '" + exe + "' " + args;
  // This is the raw status from std::system, not an exit code. Comparing it with 0 is sound, but
  // another value would need decoding first.
  return std::system(cmd.c_str());
}

TEST(CheckSource, BuiltPlayerWritesTheReport) {
  Publisher pub;
  TempDir client;
  client.write("system/l2.exe", "game program");
  client.write("system/a.u", "a");
  client.write("system/b.u", "b");
  // Classic gets an address for a full manifest and none for a patch. The check counts patch
  // manifests, so this address must bring neither an entry nor an error.
  Config c = configWith(pub.pack(client.str(), "interlude", "patch"), "", "",
                        pub.url("classic/full.manifest.json"));
  pub.publish(c);

  TempDir dir;
  std::string exe = dir.file("game/Kelvo Updater.exe");
  std::filesystem::create_directories(dir.file("game"));
  std::ifstream templ(KELVO_PLAYER_EXE, std::ios::binary);
  // The template is the real built player, so the report comes from a separate process that reads
  // its own embedded settings.
  ASSERT_TRUE(launcherfile::Write(exe, templ, pub.bootstrap().ConfigURL, pub.keys.Public));
  // Without the execute permission the shell could not start the file.
  std::filesystem::permissions(exe, std::filesystem::perms::owner_all);

  std::string report = dir.file("report.json");
  ASSERT_EQ(runPlayer(exe, "--check-source '" + report + "'", dir.file("config")), 0);
  SourceCheckReport r;
  ASSERT_TRUE(json::parse(slurp(report), r)) << slurp(report);
  EXPECT_EQ(r.Kind, "player");
  EXPECT_EQ(r.Version, KELVO_EXPECTED_VERSION);
  EXPECT_EQ(r.Source, "embedded");
  EXPECT_EQ(r.URL, pub.bootstrap().ConfigURL);
  EXPECT_TRUE(r.ConfigVerified);
  EXPECT_EQ(r.Error, "");
  EXPECT_EQ(r.PatchFiles.size(), 1u) << "a profile without a patch address gets no entry";
  // The three files packed above: l2.exe, a.u and b.u.
  EXPECT_EQ(r.PatchFiles["interlude"], 3);

  // A failing second manifest keeps the first count and reports the failure.
  Config broken = configWith(c.Profiles[0].PatchURL, "", pub.url("classic/missing.json"), "");
  pub.publish(broken);
  // The exit status stays 0 although a manifest is missing. Whoever runs the check has to read
  // Error in the report.
  ASSERT_EQ(runPlayer(exe, "--check-source '" + report + "'", dir.file("config")), 0);
  // Cleared so that values from the earlier report cannot pass for values in this one.
  r = {};
  ASSERT_TRUE(json::parse(slurp(report), r));
  EXPECT_TRUE(r.ConfigVerified);
  EXPECT_EQ(r.PatchFiles["interlude"], 3);
  EXPECT_NE(r.Error, "");

  // An unreachable source.
  pub.server.stop();
  ASSERT_EQ(runPlayer(exe, "--check-source '" + report + "'", dir.file("config")), 0);
  r = {};
  ASSERT_TRUE(json::parse(slurp(report), r));
  // With the server gone the configuration cannot be fetched, and so no manifest address is known
  // to count.
  EXPECT_FALSE(r.ConfigVerified);
  EXPECT_NE(r.Error, "");
  EXPECT_TRUE(r.PatchFiles.empty());
  // With nothing counted the report still holds an empty map and not null, so a reader can go
  // through it without a special case.
  EXPECT_FALSE(r.PatchFiles.null());
}

TEST(CheckSource, WithoutAPathOpensTheWindowInstead) {
  TempDir dir;
  std::filesystem::create_directories(dir.file("game"));
  std::string exe = dir.file("game/player");
  std::filesystem::copy_file(KELVO_PLAYER_EXE, exe);
  // No display here, so the window cannot start and says so in the data
  // folder. A private runtime folder keeps it clear of windows other tests
  // hold open (one window per user and edition).
  std::filesystem::create_directories(dir.file("run"));
  std::filesystem::permissions(dir.file("run"), std::filesystem::perms::owner_all);
  // Removing both display variables keeps a desktop session from showing a real window during the
  // test.
  std::string cmd = "env -u DISPLAY -u WAYLAND_DISPLAY XDG_RUNTIME_DIR='" + dir.file("run") +
                    "' XDG_CONFIG_HOME='" + dir.file("config") + "' '" + exe +
                    "' --check-source > /dev/null 2>&1";
  // A window that cannot start also ends with status 0, so the error file is the sign to look for.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // Repeats the edition, path and configuration root that the process had, so that dataFolderFor
  // arrives at the folder the process used.
  AppEnvironment env;
  env.kind = "player";
  env.exePath = exe;
  env.userConfigDir = dir.file("config");
  EXPECT_TRUE(std::filesystem::exists(dataFolderFor(env) + "/startup-error.txt"));
}

}  // namespace
}  // namespace kelvo::testing
