#include "updater/rules.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <limits>

#include "support/temp_dir.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// "" for success, the error text otherwise; keeps the tables short.
template <class R>
std::string errorOf(const R& r) {
  return r ? std::string() : r.error().message();
}

const std::string kBadAddress = "Некорректный адрес загрузки";
const std::string kNeedHTTPS = "Для удалённых обновлений нужен HTTPS";

// ---- ValidRelative ----

TEST(ValidRelative, AcceptsOrdinaryPaths) {
  for (std::string_view p : {"system/l2.exe", "CONSOLE.txt", "COM10", "COMx", "LPT", "a/.hidden",
                             " leading/ space", "Папка/Файл.txt", "tab\there", "x/con1/prn_"}) {
    EXPECT_TRUE(ValidRelative(p)) << p;
  }
}

TEST(ValidRelative, RefusesMalformedPaths) {
  std::vector<std::string> bad = {
      "",
      "system\\l2.exe",
      "/system/l2.exe",
      "system//l2.exe",
      "system/l2.exe/",
      "system/l2.exe.",
      "system/l2.exe ",
      "system /l2.exe",
      ".",
      "a/./b",
      "a/../b",
      "..",
      "c:/x",
      std::string("a\0b", 3),
  };
  for (char c : std::string_view("<>\"|?*"))
    bad.push_back(std::string("a") + c + "b");
  for (const auto& p : bad) {
    EXPECT_EQ(errorOf(ValidRelative(p)), "Недопустимый путь: " + p) << p;
  }
}

TEST(ValidRelative, RefusesReservedDeviceNames) {
  for (std::string_view p : {"con", "Con.txt", "dir/aux.log", "COM1", "lpt9.dat", "COM0", "nul",
                             "a/Prn.tar.gz/b", "x/lPt5"}) {
    EXPECT_EQ(errorOf(ValidRelative(p)), "Зарезервированное имя: " + std::string(p)) << p;
  }
}

TEST(ValidRelative, LengthLimitIsInBytes) {
  EXPECT_TRUE(ValidRelative(std::string(230, 'a')));
  EXPECT_EQ(errorOf(ValidRelative(std::string(231, 'a'))),
            "Недопустимый путь: " + std::string(231, 'a'));
  // 115 two-byte letters are 230 bytes; one more is too long.
  std::string cyr;
  for (int i = 0; i < 115; ++i)
    cyr += "ж";
  EXPECT_TRUE(ValidRelative(cyr));
  EXPECT_FALSE(ValidRelative(cyr + "ж"));
}

TEST(ValidRelative, SegmentsAreCheckedInOrder) {
  EXPECT_EQ(errorOf(ValidRelative("aux/a/")), "Зарезервированное имя: aux/a/");
  EXPECT_EQ(errorOf(ValidRelative("a//aux")), "Недопустимый путь: a//aux");
}

// ---- Matches ----

struct MatchCase {
  std::string path;
  std::vector<std::string_view> patterns;
  bool want;
};

bool matchesList(std::string_view path, const std::vector<std::string_view>& patterns) {
  List<std::string> list;
  for (auto p : patterns)
    list.emplace_back(p);
  return Matches(path, list);
}

TEST(Matches, GlobRules) {
  const MatchCase cases[] = {
      // "*" and "?" cross "/"; case is ignored.
      {"logs/Game.LOG", {"*.log"}, true},
      {"a/b", {"a?b"}, true},
      {"a/b/c.txt", {"a*.txt"}, true},
      {"a.txt", {"a.txt?"}, false},
      // Patterns without "/" also match the last element alone.
      {"sub/Kelvo Updater.exe", {"Kelvo Updater.exe"}, true},
      {"a/b/c", {"b"}, false},
      {"a/x/c", {"x/c"}, false},
      {"a/.kelvo-stage-1/x", {".kelvo-*"}, false},
      {".kelvo-stage-1/x", {".kelvo-*"}, true},
      // "dir/*" covers everything below a top-level dir.
      {"screenshots/2026/a.png", {"screenshots/*"}, true},
      {"old/screenshots/a.png", {"screenshots/*"}, false},
      // Backslashes, surrounding space and capitals in patterns.
      {"system/option.ini", {"System\\Option.ini"}, true},
      {"a.log", {" \t*.LOG\n"}, true},
      {"a.log", {"\u00a0*.log\u3000"}, true},
      // Empty patterns are skipped, later ones still tried.
      {"a", {"", "   "}, false},
      {"a/b.dat", {"", "*.txt", "b.*"}, true},
      // Classes, ranges and negation.
      {"file7.txt", {"file[0-9].txt"}, true},
      {"fileX.txt", {"file[0-9].txt"}, false},
      {"fileX.txt", {"file[^0-9].txt"}, true},
      {"file7.txt", {"file[^0-9].txt"}, false},
      {"b", {"[abc]"}, true},
      {"d", {"[abc]"}, false},
      {"B", {"[a-c]"}, true},
      {"-", {"[a-]"}, true},
      {"a/b", {"a[/]b"}, true},
      // An open class matches nothing as a glob, but "dir/*" still applies.
      {"a[b", {"a[b"}, false},
      {"logs[x", {"logs[*"}, false},
      {"logs[/a/b", {"logs[/*"}, true},
      // Letters of other scripts: case-insensitive, one character each.
      {"Скриншоты/Экран.PNG", {"скриншоты/*"}, true},
      {"Я.txt", {"?.txt"}, true},
      {"Я.txt", {"??.txt"}, false},
      {"Ж.txt", {"[а-я].txt"}, true},
      {"ÄRGER.ini", {"ärger.*"}, true},
  };
  for (const auto& c : cases) {
    std::string label = c.path + " ~ " + std::string(c.patterns.back());
    EXPECT_EQ(matchesList(c.path, c.patterns), c.want) << label;
    if (c.patterns.size() == 1) {
      EXPECT_EQ(Matches(c.path, {c.patterns[0]}), c.want) << label;
    }
  }
}

TEST(Matches, ManyStarsDoNotBlowUp) {
  std::string path(2000, 'a');
  EXPECT_FALSE(Matches(path, {"*a*a*a*a*a*a*a*a*a*a*a*a*b"}));
  EXPECT_TRUE(Matches(path + "b", {"*a*a*a*a*a*a*a*a*a*a*a*a*b"}));
}

// ---- safeTarget ----

TEST(SafeTarget, JoinsExistingAndMissingPaths) {
  TempDir dir;
  dir.write("system/l2.exe", "x");
  EXPECT_EQ(safeTarget(dir.str(), "system/l2.exe").value(), dir.str() + "/system/l2.exe");
  EXPECT_EQ(safeTarget(dir.str() + "/", "new/deep/file.dat").value(),
            dir.str() + "/new/deep/file.dat");
  // A plain file where a folder is expected is not a link; later steps
  // report it when they try to create the folder.
  EXPECT_EQ(safeTarget(dir.str(), "system/l2.exe/x").value(), dir.str() + "/system/l2.exe/x");
}

TEST(SafeTarget, RefusesInvalidPathsBeforeTouchingDisk) {
  EXPECT_EQ(errorOf(safeTarget("/nonexistent-kelvo-folder", "a/../b")),
            "Недопустимый путь: a/../b");
}

TEST(SafeTarget, RefusesLinkedClientFolder) {
  TempDir dir;
  fs::create_directory(dir.path() / "real");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  for (const std::string& folder : {dir.file("link"), dir.file("link") + "/"}) {
    EXPECT_EQ(errorOf(safeTarget(folder, "system/l2.exe")), "Папка клиента не должна быть ссылкой")
        << folder;
  }
}

TEST(SafeTarget, RefusesLinksInsideTheFolder) {
  TempDir dir;
  TempDir outside;
  outside.write("l2.exe", "x");
  fs::create_directories(dir.path() / "client/data");
  fs::create_directory_symlink(outside.path(), dir.path() / "client/system");
  fs::create_symlink(outside.file("l2.exe"), dir.path() / "client/data/file.dat");
  fs::create_symlink(dir.path() / "missing", dir.path() / "client/dangling");
  std::string client = dir.file("client");
  for (std::string rel : {"system/l2.exe", "system/missing/x", "data/file.dat", "dangling"}) {
    EXPECT_EQ(errorOf(safeTarget(client, rel)), "Ссылка в папке клиента: " + rel) << rel;
  }
}

TEST(SafeTarget, ReportsFileSystemErrors) {
  auto missing = safeTarget("/nonexistent-kelvo-folder", "a");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(Code::NotFound));
  EXPECT_NE(missing.error().message().find("/nonexistent-kelvo-folder"), std::string::npos);

  // A folder whose joined paths exceed the system's path limit: examining
  // the first prefix fails with an error other than "not found".
  TempDir dir;
  fs::path deep = dir.path();
  while (deep.string().size() < 3900)
    deep /= std::string(200, 'd');
  fs::create_directories(deep);
  std::string rel = std::string(200, 'r') + "/x";
  auto tooLong = safeTarget(deep.string(), rel);
  ASSERT_FALSE(tooLong);
  EXPECT_FALSE(tooLong.error().is(Code::NotFound));
  EXPECT_NE(tooLong.error().message().find(std::string(200, 'r')), std::string::npos);
}

// ---- CheckURL ----

TEST(CheckURL, AcceptsHTTPSAndLocalHTTP) {
  for (std::string_view u : {
           "https://example.com/launcher.json",
           "HTTPS://Example.COM",
           "https://example.com:443/a/b?c=d&e=%20#frag",
           "https://игра.рф/files/patch.manifest.json",
           "https://[2001:db8::1]/x",
           "https://[::ffff:192.0.2.1]:8443/",
           "https://example.com/a@b",
           "http://localhost:8080/x",
           "HtTp://127.0.0.1/x",
           "http://[::1]:8080/x",
           "http://localhost#@evil.example",
       }) {
    EXPECT_EQ(errorOf(CheckURL(u)), "") << u;
  }
}

TEST(CheckURL, RequiresHTTPSForAnythingButLocalHTTP) {
  for (std::string_view u : {
           "http://LOCALHOST/x",
           "http://192.168.1.10/x",
           "http://example.com",
           "http://localhost.evil.example/",
           "http://127.0.0.1.evil.example/",
           "http://[0:0:0:0:0:0:0:1]/",
           "http://evil.example?@localhost",
           "ftp://example.com/x",
           "git+ssh://example.com/x",
       }) {
    EXPECT_EQ(errorOf(CheckURL(u)), kNeedHTTPS) << u;
  }
}

TEST(CheckURL, RefusesMalformedAddresses) {
  for (std::string_view u : {
           "",
           "example.com/x",
           "//example.com/x",
           "https:example.com",
           "https:/example.com",
           "1https://example.com",
           "https://user@example.com/",
           "https://user:secret@example.com/",
           "ftp://user@example.com/",
           "http://localhost%40evil@example.com",
           "https:///x",
           "https://:443/x",
           "https://[]/x",
           "https://exa mple.com",
           "https://example.com/a b",
           "https://example.com/\x01",
           "https://example.com/\x7f",
           " https://example.com",
           "https://example.com\\@evil.example",
           "https://example.com/%zz",
           "https://example.com:port/",
           "https://example.com:99999/",
           "https://example.com:-1/",
           "https://[::1/x",
           "https://[localhost]/",
           "https://[1::2::3]/",
           "https://[1:2:3:4:5:6:7:8:9]/",
           "https://[1:2:3:4::5:6:7:8]/",
           "https://[::ffff:192.0.2.01]/",
           "https://[::1]x/",
           "https://::1/",
           "https://exa<mple.com/",
       }) {
    EXPECT_EQ(errorOf(CheckURL(u)), kBadAddress) << u;
  }
}

// ---- ValidateConfig ----

Config validConfig() {
  Config c;
  c.Schema = 1;
  c.Profiles = {Profile{.ID = "interlude", .Executable = "system/l2.exe"},
                Profile{.ID = "classic",
                        .Executable = "system_ru/L2.EXE",
                        .EnglishExecutable = "system_en/l2.bin"}};
  return c;
}

InterfaceConfig validInterface() {
  InterfaceConfig ic;
  for (std::int64_t id : {3, 1, 4, 2})
    ic.Servers.push_back(ServerCard{.ID = id, .Name = "Сервер", .Rate = 100, .Status = "open"});
  ic.Links = {{"discord", "https://discord.example/x"}, {"support", ""}};
  return ic;
}

template <class T>
struct Mutation {
  const char* name;
  std::function<void(T&)> change;
  std::string want;
};

TEST(ValidateConfig, Rules) {
  const Mutation<Config> cases[] = {
      {"valid", [](Config&) {}, ""},
      {"schema 2", [](Config& c) { c.Schema = 2; }, "Нужны два профиля: interlude и classic"},
      {"one profile", [](Config& c) { c.Profiles.pop_back(); },
       "Нужны два профиля: interlude и classic"},
      {"three profiles", [](Config& c) { c.Profiles.push_back(c.Profiles[0]); },
       "Нужны два профиля: interlude и classic"},
      {"id case", [](Config& c) { c.Profiles[0].ID = "Interlude"; }, "Некорректный ID клиента"},
      {"id repeated", [](Config& c) { c.Profiles[1].ID = "interlude"; }, "Некорректный ID клиента"},
      {"bad executable", [](Config& c) { c.Profiles[1].Executable = "system\\l2.exe"; },
       "Недопустимый путь: system\\l2.exe"},
      {"bad english executable", [](Config& c) { c.Profiles[0].EnglishExecutable = "x/con.exe"; },
       "Зарезервированное имя: x/con.exe"},
      {"no extension", [](Config& c) { c.Profiles[0].Executable = "system/l2"; },
       "Запускаемый файл должен быть EXE"},
      {"dot only in folder", [](Config& c) { c.Profiles[0].Executable = "sys.exe/l2"; },
       "Запускаемый файл должен быть EXE"},
      {"other extension", [](Config& c) { c.Profiles[0].Executable = "system/l2.exe.bak"; },
       "Запускаемый файл должен быть EXE"},
      // The interface is checked first, whatever else is wrong.
      {"bad interface first",
       [](Config& c) {
         c.Schema = 2;
         c.Interface = validInterface();
         c.Interface->Servers.pop_back();
       },
       "В настройках должны быть четыре карточки серверов"},
      {"valid interface", [](Config& c) { c.Interface = validInterface(); }, ""},
  };
  for (const auto& tc : cases) {
    Config c = validConfig();
    tc.change(c);
    EXPECT_EQ(errorOf(ValidateConfig(c)), tc.want) << tc.name;
  }
}

// ---- ValidateInterface ----

TEST(ValidateInterface, Rules) {
  const std::string order = "Порядок должен содержать все четыре сервера";
  const std::string orderRepeat = "В порядке серверов есть повтор или неверный номер";
  const std::string idRate = "Некорректный номер или рейт сервера";
  const std::string tooLong = "Слишком длинная подпись сервера";
  std::string cyr60;
  for (int i = 0; i < 60; ++i)
    cyr60 += "я";
  const Mutation<InterfaceConfig> cases[] = {
      {"valid", [](InterfaceConfig&) {}, ""},
      {"order reversed",
       [](InterfaceConfig& ic) {
         ic.ServerOrder = {4, 3, 2, 1};
       },
       ""},
      {"order empty", [](InterfaceConfig& ic) { ic.ServerOrder = List<std::int64_t>::emptyList(); },
       ""},
      {"order short",
       [](InterfaceConfig& ic) {
         ic.ServerOrder = {1, 2, 3};
       },
       order},
      {"order long",
       [](InterfaceConfig& ic) {
         ic.ServerOrder = {1, 2, 3, 4, 1};
       },
       order},
      {"order repeat",
       [](InterfaceConfig& ic) {
         ic.ServerOrder = {1, 2, 2, 3};
       },
       orderRepeat},
      {"order zero",
       [](InterfaceConfig& ic) {
         ic.ServerOrder = {0, 1, 2, 3};
       },
       orderRepeat},
      {"order five",
       [](InterfaceConfig& ic) {
         ic.ServerOrder = {1, 2, 3, 5};
       },
       orderRepeat},
      {"order before cards",
       [](InterfaceConfig& ic) {
         ic.ServerOrder = {1};
         ic.Servers.clear();
       },
       order},
      {"three cards", [](InterfaceConfig& ic) { ic.Servers.pop_back(); },
       "В настройках должны быть четыре карточки серверов"},
      {"id zero", [](InterfaceConfig& ic) { ic.Servers[0].ID = 0; }, idRate},
      {"id five", [](InterfaceConfig& ic) { ic.Servers[0].ID = 5; }, idRate},
      {"id repeat", [](InterfaceConfig& ic) { ic.Servers[3].ID = 3; }, idRate},
      {"negative rate", [](InterfaceConfig& ic) { ic.Servers[1].Rate = -1; }, idRate},
      {"rate limit", [](InterfaceConfig& ic) { ic.Servers[1].Rate = 1000000; }, ""},
      {"rate over", [](InterfaceConfig& ic) { ic.Servers[1].Rate = 1000001; }, idRate},
      {"name 120 bytes", [&](InterfaceConfig& ic) { ic.Servers[2].Name = cyr60; }, ""},
      {"name 122 bytes", [&](InterfaceConfig& ic) { ic.Servers[2].Name = cyr60 + "я"; }, tooLong},
      {"start date", [](InterfaceConfig& ic) { ic.Servers[2].StartDate = std::string(61, '1'); },
       tooLong},
      {"obt date", [](InterfaceConfig& ic) { ic.Servers[2].OBTDate = std::string(61, '1'); },
       tooLong},
      {"status case", [](InterfaceConfig& ic) { ic.Servers[0].Status = "Open"; },
       "Неизвестный статус сервера"},
      {"status empty", [](InterfaceConfig& ic) { ic.Servers[0].Status = ""; },
       "Неизвестный статус сервера"},
      {"card http", [](InterfaceConfig& ic) { ic.Servers[3].URL = "http://example.com"; },
       "Ссылка сервера 2: Для удалённых обновлений нужен HTTPS"},
      {"unknown link", [](InterfaceConfig& ic) { ic.Links["forum"] = ""; },
       "Неизвестная ссылка меню"},
      {"partial link name", [](InterfaceConfig& ic) { ic.Links["count"] = ""; },
       "Неизвестная ссылка меню"},
      {"empty link name", [](InterfaceConfig& ic) { ic.Links[""] = ""; },
       "Неизвестная ссылка меню"},
      {"bad link", [](InterfaceConfig& ic) { ic.Links["telegram"] = "https://u@t.example"; },
       "Ссылка telegram: Некорректный адрес загрузки"},
  };
  for (const auto& tc : cases) {
    InterfaceConfig ic = validInterface();
    tc.change(ic);
    EXPECT_EQ(errorOf(ValidateInterface(ic)), tc.want) << tc.name;
  }
}

TEST(ValidateInterface, WrappedAddressErrorKeepsCause) {
  InterfaceConfig ic = validInterface();
  ic.Servers[0].URL = "ftp://example.com";
  auto s = ValidateInterface(ic);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "Ссылка сервера 3: " + kNeedHTTPS);
  ASSERT_NE(s.error().cause(), nullptr);
  EXPECT_EQ(s.error().cause()->message(), kNeedHTTPS);
}

// ---- ValidateLocalManifest ----

File entry(std::string path) {
  return File{.Path = std::move(path),
              .Size = 10,
              .SHA256 = std::string(64, 'a'),
              .Archive = "objects/" + std::string(64, 'b') + ".gz",
              .ArchiveSize = 5,
              .ArchiveSHA256 = std::string(64, 'b')};
}

Manifest validManifest() {
  Manifest m;
  m.Schema = 1;
  m.Profile = "interlude";
  m.Kind = "patch";
  m.Bases = {"https://cdn.example/interlude/"};
  m.Files = {entry("system/l2.exe"), entry("System/L2.ini"), entry("a/.kelvo-stage-1/x")};
  return m;
}

TEST(ValidateLocalManifest, Rules) {
  const std::string other = "Список обновлений относится к другому клиенту или режиму";
  const std::string count = "Некорректное количество файлов";
  const std::string format = "Неподдерживаемый формат пакета; обновите лаунчер";
  const std::string sizeSha = "Некорректные размер или SHA-256";
  const std::string service = "Служебный файл нельзя включить в игровой пакет: ";
  const Mutation<Manifest> cases[] = {
      {"valid", [](Manifest&) {}, ""},
      {"schema 2 with zstd",
       [](Manifest& m) {
         m.Schema = 2;
         m.Files[1].Compression = "zstd";
       },
       ""},
      {"no bases", [](Manifest& m) { m.Bases.setNull(); }, ""},
      {"schema 0", [](Manifest& m) { m.Schema = 0; }, other},
      {"later schema", [](Manifest& m) { m.Schema = 3; }, other},
      {"other profile", [](Manifest& m) { m.Profile = "classic"; }, other},
      {"other kind", [](Manifest& m) { m.Kind = "full"; }, other},
      {"kind case", [](Manifest& m) { m.Kind = "Patch"; }, other},
      {"no files", [](Manifest& m) { m.Files.clear(); }, count},
      {"http base",
       [](Manifest& m) {
         m.Bases = {"https://ok.example/", "http://cdn.example/", "x"};
       },
       kNeedHTTPS},
      {"zstd in schema 1", [](Manifest& m) { m.Files[1].Compression = "zstd"; }, format},
      {"unknown codec", [](Manifest& m) { m.Files[0].Compression = "GZIP"; }, format},
      {"codec before path",
       [](Manifest& m) {
         m.Files[0].Compression = "xz";
         m.Files[0].Path = "/abs";
       },
       format},
      {"gzip named", [](Manifest& m) { m.Files[0].Compression = "gzip"; }, ""},
      {"bad path", [](Manifest& m) { m.Files[2].Path = "a/../x"; }, "Недопустимый путь: a/../x"},
      {"bad archive", [](Manifest& m) { m.Files[2].Archive = "objects\\x"; },
       "Недопустимый путь: objects\\x"},
      {"negative size", [](Manifest& m) { m.Files[0].Size = -1; }, sizeSha},
      {"empty file", [](Manifest& m) { m.Files[0].Size = 0; }, ""},
      {"empty archive", [](Manifest& m) { m.Files[0].ArchiveSize = 0; }, sizeSha},
      // Sizes up to 2^53 pass; above it a reader's limit of size + 1 would
      // overflow near 2^63.
      {"largest size", [](Manifest& m) { m.Files[0].Size = std::int64_t{1} << 53; }, ""},
      {"largest archive", [](Manifest& m) { m.Files[0].ArchiveSize = std::int64_t{1} << 53; }, ""},
      {"size past 2^53", [](Manifest& m) { m.Files[0].Size = (std::int64_t{1} << 53) + 1; },
       sizeSha},
      {"archive past 2^53",
       [](Manifest& m) { m.Files[1].ArchiveSize = (std::int64_t{1} << 53) + 1; }, sizeSha},
      {"size at the top",
       [](Manifest& m) { m.Files[2].Size = std::numeric_limits<std::int64_t>::max(); }, sizeSha},
      {"archive at the top",
       [](Manifest& m) { m.Files[0].ArchiveSize = std::numeric_limits<std::int64_t>::max(); },
       sizeSha},
      {"upper-case sha", [](Manifest& m) { m.Files[0].SHA256 = std::string(64, 'A'); }, sizeSha},
      {"short sha", [](Manifest& m) { m.Files[0].SHA256.pop_back(); }, sizeSha},
      {"non-hex archive sha", [](Manifest& m) { m.Files[0].ArchiveSHA256[10] = 'g'; }, sizeSha},
      {"duplicate path",
       [](Manifest& m) {
         m.Files.push_back(entry("system/A.INI"));
         m.Files.push_back(entry("SYSTEM/l2.ini"));
       },
       "Повтор пути: SYSTEM/l2.ini"},
      {"duplicate beyond ascii",
       [](Manifest& m) {
         m.Files.push_back(entry("Папка/Файл.txt"));
         m.Files.push_back(entry("папка/фАЙЛ.txt"));
       },
       "Повтор пути: папка/фАЙЛ.txt"},
      {"lock file", [](Manifest& m) { m.Files[0].Path = ".kelvo-update.lock"; },
       service + ".kelvo-update.lock"},
      {"staging folder", [](Manifest& m) { m.Files[0].Path = ".kelvo-stage-1/a"; },
       service + ".kelvo-stage-1/a"},
      {"bootstrap", [](Manifest& m) { m.Files[0].Path = "Kelvo-Bootstrap.json"; },
       service + "Kelvo-Bootstrap.json"},
      {"nested updater", [](Manifest& m) { m.Files[0].Path = "sub/kelvo updater.EXE"; },
       service + "sub/kelvo updater.EXE"},
      {"admin", [](Manifest& m) { m.Files[0].Path = "Kelvo Admin.exe"; },
       service + "Kelvo Admin.exe"},
  };
  for (const auto& tc : cases) {
    Manifest m = validManifest();
    tc.change(m);
    EXPECT_EQ(errorOf(ValidateLocalManifest(m, "interlude", "patch")), tc.want) << tc.name;
  }
}

TEST(ValidateLocalManifest, FileCountLimit) {
  // The entries themselves are checked after the count: a bad first entry
  // shows that the count passed.
  Manifest m = validManifest();
  m.Files.resize(500000);
  m.Files[0].Compression = "xz";
  EXPECT_EQ(errorOf(ValidateLocalManifest(m, "interlude", "patch")),
            "Неподдерживаемый формат пакета; обновите лаунчер");
  m.Files.emplace_back();
  EXPECT_EQ(errorOf(ValidateLocalManifest(m, "interlude", "patch")),
            "Некорректное количество файлов");
}

TEST(ValidateLocalManifest, FindsDuplicatesAmongManyEntries) {
  Manifest m = validManifest();
  for (int i = 0; i < 5000; ++i)
    m.Files.push_back(entry("data/f" + std::to_string(i) + ".dat"));
  EXPECT_TRUE(ValidateLocalManifest(m, "interlude", "patch"));
  m.Files.push_back(entry("DATA/F1234.dat"));
  EXPECT_EQ(errorOf(ValidateLocalManifest(m, "interlude", "patch")), "Повтор пути: DATA/F1234.dat");
}

}  // namespace
}  // namespace kelvo
