// Start-up defaults, the data folder, and the player's settings commands.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/app_fixture.h"
#include "app/methods.h"
#include "app/settings.h"
#include "base/sha256.h"

namespace kelvo::testing {
namespace {

// Both rejected limits in the table below, -1 and 1001, must give this one text. The range
// includes 0, which stands for no limit.
constexpr char kBadSpeedLimit[] =
    "Ограничение скорости: целое число МБ/с от 0 до 1000 (0 — без ограничения)";

// SaveSettings accepts this record as it stands (the "valid" row changes nothing), so a row that
// alters it knows where its error comes from. SpeedLimit keeps its default, and
// SpeedLimitRoundTrip counts on that when it adds the key to this record's JSON by hand.
Settings validSettings() {
  Settings s;
  s.Selected = "interlude";
  s.Folders = Map<std::string>::emptyMap();
  s.Folders["interlude"] = "/games/interlude";
  s.Concurrent = 4;
  s.Cache = true;
  s.Language = "ru";
  s.AfterLaunch = "minimize";
  return s;
}

TEST(Startup, DataFolderDependsOnTheExecutableFolderIgnoringCase) {
  AppSetup setup;
  AppEnvironment a = setup.env();
  // Works on a copy, so the rows can try other paths while the rest of the environment stays that
  // of `a`.
  auto folderFor = [&](const char* exePath) {
    AppEnvironment env = a;
    env.exePath = exePath;
    return dataFolderFor(env);
  };
  a.exePath = "/Games/Kelvo/Kelvo Updater.exe";
  // The name is the first 12 hex digits of the SHA-256 of the executable's folder, lower-cased and
  // without the file name: "/Games/Kelvo/Kelvo Updater.exe" is hashed as "/games/kelvo". If this
  // derivation changes, settings already stored under the old name are no longer found.
  EXPECT_EQ(dataFolderFor(a), setup.root.file("config/KelvoOwnLauncher/player/") +
                                  Sha256::hexOf("/games/kelvo").substr(0, 12));

  struct Case {
    const char* exePath;
    const char* otherExePath;
    bool sameFolder;
  };
  // The program's own name plays no part, and case is folded for Greek and Cyrillic as well as
  // Latin letters. Accents still count: "Ωμέγα" and "Ωμεγα" are two folders. So do longer names
  // that begin alike, such as kelvo and kelvo2.
  const Case cases[] = {
      {"/Games/Kelvo/Kelvo Updater.exe", "/games/KELVO/other.exe", true},
      {"/Games/Kelvo/Kelvo Updater.exe", "/games/kelvo2/Kelvo Updater.exe", false},
      {"/Παιχνίδια/Ωμέγα/Kelvo.exe", "/ΠΑΙΧΝΊΔΙΑ/ωμέγα/kelvo.exe", true},
      {"/Παιχνίδια/Ωμέγα/Kelvo.exe", "/Παιχνίδια/Ωμεγα/Kelvo.exe", false},
      {"/Игры/Клиент/Kelvo.exe", "/игры/КЛИЕНТ/Kelvo.exe", true},
      {"/Игры/Клиент/Kelvo.exe", "/Игры/Клиенты/Kelvo.exe", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.exePath) + " / " + c.otherExePath);
    EXPECT_EQ(folderFor(c.exePath) == folderFor(c.otherExePath), c.sameFolder);
  }

  // The executable path copied from `a` leaves no trace here: the administrator's folder carries
  // no hash.
  AppEnvironment admin = a;
  admin.kind = "admin";
  EXPECT_EQ(dataFolderFor(admin), setup.root.file("config/KelvoOwnLauncher/admin"));
}

// Starts the application four times over one root and changes files in between, because stored
// settings and the kind of client folder are looked at on start.
TEST(Startup, DefaultsAndStoredSettingsMerge) {
  AppSetup setup;
  setup.placeExe();
  std::string game = setup.root.file("game");
  {
    auto app = newApp(setup.env());
    State s = app->State();
    EXPECT_TRUE(std::filesystem::is_directory(app->dataFolder()));
    EXPECT_EQ(s.Settings.Selected, "interlude");
    // Just the selected profile gets a default folder, the one the executable is in. Classic has
    // no entry at this point.
    EXPECT_EQ(s.Settings.Folders.size(), 1u);
    EXPECT_EQ(s.Settings.Folders["interlude"], game);
    EXPECT_EQ(s.Settings.Concurrent, 4);
    EXPECT_TRUE(s.Settings.Cache);
    EXPECT_EQ(s.Settings.Language, "ru");
    EXPECT_EQ(s.Settings.AfterLaunch, "minimize");
    ASSERT_EQ(s.Config.Profiles.size(), 2u);
    EXPECT_EQ(s.Config.Profiles[1].EnglishExecutable, "system_en/l2.exe");
    EXPECT_EQ(s.Config.News.size(), 1u);
    EXPECT_EQ(s.Admin.Pack.Exclude.size(), 9u);
    EXPECT_EQ(s.Admin.Pack.Preserve.size(), 9u);
  }

  // A client folder with the Russian program selects "classic".
  setup.root.write("game/system_ru/l2.exe", "game");
  {
    auto app = newApp(setup.env());
    // Nothing has been saved yet, so the choice comes from the folder's contents alone.
    EXPECT_EQ(app->State().Settings.Selected, "classic");
    EXPECT_EQ(app->State().Settings.Folders["classic"], game);

    // Stored settings override the selection; their folders join the default one.
    setup.root.write(
        "config/KelvoOwnLauncher/player/" +
            std::filesystem::path(app->dataFolder()).filename().string() + "/settings.json",
        R"({"selected":"interlude","folders":{"interlude":"/srv/il"},"concurrent":7})");
  }
  auto app = newApp(setup.env());
  State s = app->State();
  EXPECT_EQ(s.Settings.Selected, "interlude");
  EXPECT_EQ(s.Settings.Concurrent, 7);
  EXPECT_EQ(s.Settings.Folders["interlude"], "/srv/il");
  // The stored file names no classic folder. This entry comes from the detected default, so the
  // two maps are joined key by key, and the stored value wins for a key found in both.
  EXPECT_EQ(s.Settings.Folders["classic"], game);

  // "folders": null leaves an empty map, not an absent one.
  setup.root.write("config/KelvoOwnLauncher/player/" +
                       std::filesystem::path(app->dataFolder()).filename().string() +
                       "/settings.json",
                   R"({"folders":null})");
  auto cleared = newApp(setup.env());
  EXPECT_FALSE(cleared->State().Settings.Folders.null());
  // Unlike the object above, a stored null also removes the default entry, although the Russian
  // program is still in the folder.
  EXPECT_TRUE(cleared->State().Settings.Folders.empty());
}

// Each row alters a valid record, saves it and looks at the returned status, the state in memory
// and settings.json. A refused record must change neither state nor file; an accepted one must
// reach both.
TEST(SaveSettings, ChecksInOrderAndStoresOnlyValidRecords) {
  struct Case {
    const char* name;
    std::function<void(Settings&)> change;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"valid", [](Settings&) {}, nullptr},
      {"unknown client", [](Settings& s) { s.Selected = "Classic"; }, "Неизвестный клиент"},
      {"zero downloads", [](Settings& s) { s.Concurrent = 0; }, "Количество загрузок: от 1 до 20"},
      {"21 downloads", [](Settings& s) { s.Concurrent = 21; }, "Количество загрузок: от 1 до 20"},
      {"1 download", [](Settings& s) { s.Concurrent = 1; }, nullptr},
      {"20 downloads", [](Settings& s) { s.Concurrent = 20; }, nullptr},
      {"language case", [](Settings& s) { s.Language = "RU"; }, "Язык клиента: RU или EN"},
      {"after launch", [](Settings& s) { s.AfterLaunch = "hide"; },
       "Некорректное действие после запуска"},
      {"profile key case", [](Settings& s) { s.Folders["Interlude"] = ""; }, "Неизвестный профиль"},
      {"relative folder", [](Settings& s) { s.Folders["classic"] = "games/classic"; },
       "Нужен абсолютный путь к папке клиента"},
      {"empty folder", [](Settings& s) { s.Folders["classic"] = ""; }, nullptr},
      {"same folder",
       [](Settings& s) {
         // Both spellings come down to "/games/client": the first loses its trailing slash, the
         // second its "." and the "other/.." pair, and case is folded. Comparing the raw strings
         // would let this pair through.
         s.Folders["interlude"] = "/Games/Client/";
         s.Folders["classic"] = "/games/./other/../client";
       },
       "Interlude и Classic должны использовать разные папки"},
      {"same Greek folder",
       [](Settings& s) {
         s.Folders["interlude"] = "/Παιχνίδια/Ωμέγα";
         // The capital "Ί" keeps its accent and folds to "ί", so the case-insensitive match holds,
         // trailing slash or not.
         s.Folders["classic"] = "/ΠΑΙΧΝΊΔΙΑ/ωμέγα/";
       },
       "Interlude и Classic должны использовать разные папки"},
      {"same Cyrillic folder",
       [](Settings& s) {
         s.Folders["interlude"] = "/Игры/Клиент";
         s.Folders["classic"] = "/игры/КЛИЕНТ";
       },
       "Interlude и Classic должны использовать разные папки"},
      {"Greek folders apart by an accent",
       [](Settings& s) {
         s.Folders["interlude"] = "/Παιχνίδια/Ωμέγα";
         // One accent less makes this another folder, by the same rule that names the data folder.
         s.Folders["classic"] = "/Παιχνίδια/Ωμεγα";
       },
       nullptr},
      {"two empty folders",
       [](Settings& s) {
         // The strings are equal, but an empty one means that no folder is chosen, so the check
         // for a shared folder has to pass over them.
         s.Folders["interlude"] = "";
         s.Folders["classic"] = "";
       },
       nullptr},
      {"null folders", [](Settings& s) { s.Folders.setNull(); }, nullptr},
      {"negative speed limit", [](Settings& s) { s.SpeedLimit = -1; }, kBadSpeedLimit},
      {"speed limit 1001", [](Settings& s) { s.SpeedLimit = 1001; }, kBadSpeedLimit},
      {"speed limit 1", [](Settings& s) { s.SpeedLimit = 1; }, nullptr},
      {"speed limit 1000", [](Settings& s) { s.SpeedLimit = 1000; }, nullptr},
      {"first check wins",
       [](Settings& s) {
         // Two fields are wrong and one message comes back: the client is checked before the
         // number of downloads.
         s.Selected = "x";
         s.Concurrent = 0;
       },
       "Неизвестный клиент"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh root for each row. A settings.json left by an accepted row would defeat the check
    // that a refused one writes no file.
    AppSetup setup;
    setup.placeExe();
    auto app = newApp(setup.env());
    std::string file = app->dataFolder() + "/settings.json";
    Settings before = app->State().Settings;
    Settings s = validSettings();
    c.change(s);
    Status st = SettingsCommands(*app).SaveSettings(s);
    if (c.error) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
      EXPECT_FALSE(std::filesystem::exists(file));
      EXPECT_EQ(app->State().Settings, before);
      continue;
    }
    ASSERT_TRUE(st) << st.error().message();
    // SaveSettings stores a null map as an empty one, so the expected record gets the same change
    // before it is compared.
    if (s.Folders.null()) s.Folders = Map<std::string>::emptyMap();
    EXPECT_EQ(app->State().Settings, s);
    Settings stored;
    ASSERT_TRUE(json::parse(slurp(file), stored));
    EXPECT_EQ(stored, s);
    EXPECT_FALSE(stored.Folders.null());
  }
}

// The limit is stored only when there is one, so files without it (older
// launchers wrote none) and files with it read the same way back.
TEST(SaveSettings, SpeedLimitRoundTrip) {
  AppSetup setup;
  setup.placeExe();
  auto app = newApp(setup.env());
  std::string file = app->dataFolder() + "/settings.json";
  EXPECT_EQ(app->State().Settings.SpeedLimit, 0);

  Settings s = validSettings();
  s.SpeedLimit = 20;
  ASSERT_TRUE(SettingsCommands(*app).SaveSettings(s));
  EXPECT_NE(slurp(file).find("\"speedLimit\": 20"), std::string::npos) << slurp(file);
  // A second application has nothing in memory, so the value it shows was read from the file.
  EXPECT_EQ(newApp(setup.env())->State().Settings.SpeedLimit, 20);

  s.SpeedLimit = 0;
  ASSERT_TRUE(SettingsCommands(*app).SaveSettings(s));
  // Going back to 0 must remove the key, not leave the 20 from the save before.
  EXPECT_EQ(slurp(file).find("speedLimit"), std::string::npos) << slurp(file);
  EXPECT_EQ(newApp(setup.env())->State().Settings.SpeedLimit, 0);

  // A value the page sends that is no whole number never reaches the check,
  // and nothing is saved.
  s.SpeedLimit = 5;
  // Saving 5 first makes a refusal visible: a call that wrongly took effect would replace it in
  // memory and on disk.
  ASSERT_TRUE(SettingsCommands(*app).SaveSettings(s));
  // The table's entry takes its arguments as JSON text, the way the page sends them, and it is
  // this decoding that must refuse 2.5.
  MethodTable table = assembleMethods("player");
  std::string sent = json::compact(validSettings());
  // Puts the key before the closing brace, so {...} becomes {...,"speedLimit":2.5}.
  sent.insert(sent.size() - 1, ",\"speedLimit\":2.5");
  std::string_view args[] = {sent};
  EXPECT_FALSE((*table.find("SaveSettings"))(*app, args));
  EXPECT_EQ(app->State().Settings.SpeedLimit, 5);
  EXPECT_EQ(newApp(setup.env())->State().Settings.SpeedLimit, 5);
}

TEST(SaveSettings, RefusedWhileAnOperationRuns) {
  AppSetup setup;
  setup.placeExe();
  auto app = newApp(setup.env());
  std::filesystem::create_directories(app->dataFolder() + "/cache/objects");
  // Takes the application's one operation slot without doing any work, until end() gives it back.
  Ctx op = app->begin().value();
  // Both commands run while the list is built, before the first pass of the loop and while the
  // slot is still taken.
  for (Status st : {SettingsCommands(*app).SaveSettings(validSettings()),
                    SettingsCommands(*app).ClearCache()}) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "Дождитесь завершения операции");
  }
  EXPECT_TRUE(std::filesystem::exists(app->dataFolder() + "/cache/objects"));
  app->end({});

  ASSERT_TRUE(SettingsCommands(*app).ClearCache());
  // The whole cache folder goes, not just the objects in it.
  EXPECT_FALSE(std::filesystem::exists(app->dataFolder() + "/cache"));
  EXPECT_TRUE(SettingsCommands(*app).ClearCache()) << "a missing cache is no error";
}

TEST(PickersAndLinks, GoThroughTheWindow) {
  AppSetup setup;
  setup.placeExe();
  auto app = newApp(setup.env());
  // Stands in for the real window: it answers pickers with `pick`, empty at first, and notes the
  // calls it gets in order.
  RecordingWindow window(app.get());
  app->startup(&window);

  // Cancelling is a success with an empty string, so callers must test for "" and not for an
  // error.
  EXPECT_EQ(SettingsCommands(*app).ChooseFolder().value(), "") << "cancelled picker";
  window.pick = "/home/player/game";
  EXPECT_EQ(SettingsCommands(*app).ChooseFolder().value(), "/home/player/game");
  EXPECT_EQ(SettingsCommands(*app).ChooseExe().value(), "/home/player/game");

  auto bad = SettingsCommands(*app).OpenURL("http://example.com/");
  ASSERT_FALSE(bad) << "plain HTTP to a remote host is refused";
  EXPECT_TRUE(SettingsCommands(*app).OpenURL("https://example.com/news?id=1"));

  // The refused HTTP address has no entry, which shows that the address is checked before the
  // window is asked to open it. The cancelled picker does have one.
  EXPECT_EQ(window.calls(),
            (std::vector<std::string>{"folder:Выберите папку", "folder:Выберите папку",
                                      "file:Новая версия Kelvo Updater|Программы Windows|*.exe",
                                      "open:https://example.com/news?id=1"}));
}

}  // namespace
}  // namespace kelvo::testing
