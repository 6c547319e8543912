/*
 * Runs the packer against small client folders built in a temporary directory and checks the
 * signed manifest, the compressed objects and the progress records it leaves. A shared fixture
 * makes a new key pair per test, writes source files, starts the packer through a helper that
 * collects progress, and verifies the manifest with the public key. Tests of reuse pack twice into
 * one folder, since the second run reads the manifest and objects left by the first. Tests of
 * interruption install a hook that fires between hashing a file and compressing it, then change
 * the file or cancel. The last test packs equal input with different numbers of workers and
 * compares the resulting folders byte for byte.
 */
#include "updater/pack.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/sha256.h"
#include "platform/files.h"
#include "support/file_modes.h"
#include "support/temp_dir.h"
#include "updater/compression.h"
#include "updater/rules.h"
#include "updater/signature.h"

namespace kelvo {

// Readable failure output for progress records.
static void PrintTo(const Progress& p, std::ostream* os) {
  *os << json::compact(p);
}

namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::TempDir;

// This text is sent for a file before it is known whether its old object can be reused. A file
// that is reused therefore gives two records, this one and then kReused, and a file that is
// compressed gives just this one.
constexpr std::string_view kCompressing = "Сжатие файлов";
constexpr std::string_view kReused = "Архив проверен, повторное сжатие не требуется";
constexpr std::string_view kOutside = "Папка результата должна находиться вне исходного клиента";

// Partly repetitive, partly random, so that compression has work to do.
std::string sample(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  // Blocks of 512 bytes alternate: bytes 0 to 511 cycle through five letters, 512 to 1023 are
  // random, and so on. Content shorter than 513 bytes has no random part, so two such samples of
  // one length are equal when their seeds are equal modulo 5.
  for (std::size_t i = 0; i < n; ++i)
    s[i] = (i / 512) % 2 ? static_cast<char>(gen()) : static_cast<char>('a' + (i + seed) % 5);
  return s;
}

// Expected records are compared whole with the received ones, so phase, message, file and both
// counters must all match.
Progress record(std::string_view phase, std::string_view message, std::string_view file,
                std::int64_t done, std::int64_t total) {
  return Progress{.Phase = std::string(phase),
                  .Message = std::string(message),
                  .File = std::string(file),
                  .Done = done,
                  .Total = total};
}

// The objects folder as name -> (inode, modification time), to tell whether
// anything was written there.
std::map<std::string, std::pair<std::uint64_t, std::int64_t>> snapshot(const fs::path& objects) {
  std::map<std::string, std::pair<std::uint64_t, std::int64_t>> out;
  for (const auto& e : fs::directory_iterator(objects)) {
    auto st = platform::fileInfo(e.path(), platform::Links::Stat);
    EXPECT_TRUE(st && st->exists()) << e.path();
    // An object rewritten in place gets a new modification time, and one replaced by renaming a
    // new file over it gets another inode. Keeping both lets a comparison of two snapshots notice
    // either kind of write.
    if (st) out[e.path().filename().string()] = {st->inode, st->modifiedNs};
  }
  return out;
}

bool temporaryLeft(const fs::path& objects) {
  // Some tests ask after a run that was refused before the folder was made. Iterating over a
  // missing folder would throw, so it counts as having nothing left.
  if (!fs::exists(objects)) return false;
  for (const auto& e : fs::directory_iterator(objects))
    if (e.path().filename().string().starts_with(".packing-")) return true;
  return false;
}

// Reads until the reader returns zero bytes, and passes on any error from opening or decoding
// through TRY. The codec is the manifest's Compression value, which is empty for gzip objects; the
// name "gzip" is used by one test as well.
Result<std::string> unpack(const std::string& object, std::string_view codec) {
  FileReader f = TRY(FileReader::open(object));
  auto r = TRY(archiveReader(f, codec));
  std::string out;
  std::vector<char> buf(65536);
  for (;;) {
    std::size_t n = TRY(r->read(buf));
    if (n == 0) return out;
    out.append(buf.data(), n);
  }
}

// A named pipe put in place of a previous object. The packer opens it while
// checking whether that object can be reused, between hashing the file and
// compressing it; `action` runs exactly then, while the packer waits for the
// pipe's end, so the test can change the world at that point deterministically.
// Runs `action` once, right after the packer has hashed `path` and before
// it compresses it.
class AfterDigest {
 public:
  // The hook keeps a pointer to this object, so the object must stay in place until the pack call
  // has returned. Declare it just before the call, in the same scope.
  AfterDigest(std::string path, std::function<void()> action) {
    setAfterDigestHook(
        [this, path = std::move(path), action = std::move(action)](std::string_view p) {
          // The path is compared first, so calls for other files return without touching reached_,
          // even when they come from other worker threads. The flag is set before the action runs,
          // so a second call for the same path does nothing.
          if (p != path || reached_) return;
          reached_ = true;
          action();
        });
  }
  // The hook is global state. Clearing it here keeps it from calling into a destroyed object
  // during the next loop round or test.
  ~AfterDigest() { setAfterDigestHook({}); }
  bool reached() const { return reached_; }

 private:
  bool reached_ = false;
};

// The aliases further down, such as PackWalk, give groups of tests their own suite names over this
// one fixture. Googletest builds a new instance for each test, so keys, folders and records are
// not carried over.
class PackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed assertion here keeps the test body from running, so the tests can use the keys
    // without checking them.
    auto k = NewKeys();
    ASSERT_TRUE(k) << k.error().message();
    keys = *k;
  }

  fs::path source() const { return tmp.path() / "client"; }
  // Neither this folder nor its parent is created here; the packer has to make them. It lies
  // beside the client folder because a package inside the source is refused.
  fs::path package() const { return tmp.path() / "packages" / "interlude"; }
  fs::path objects() const { return package() / "objects"; }
  std::string manifestPath() const { return (package() / "patch.manifest.json").string(); }

  std::string put(std::string_view rel, std::string_view content) {
    return tmp.write((fs::path("client") / rel).string(), content);
  }

  // A small client: two files with equal content, an empty one, a settings
  // file that players keep, and names whose byte order differs from the
  // order of whole paths.
  void sampleClient() {
    put("B.bin", sample(70000, 1));
    put("a/x.dat", sample(5000, 2));
    put("a.txt", "same content");
    put("system/Option.ini", "[Video]\nWidth=1024\n");
    put("system/empty.dat", "");
    put("system/l2.exe", sample(300000, 3));
    put("Ж/копия.txt", "same content");
  }
  // This is the order expected in the manifest, and tests rely on the indexes: 2 and 6 have equal
  // content, 4 is empty, 5 is the large executable. Paths are ordered folder name by folder name,
  // so "a/x.dat" comes before "a.txt" although '.' is a smaller byte than '/'. A new sample file
  // means checking those indexes again.
  const std::vector<std::string> kSamplePaths = {
      "B.bin",         "a/x.dat",    "a.txt", "system/Option.ini", "system/empty.dat",
      "system/l2.exe", "Ж/копия.txt"};

  PackRequest request(std::string preset = "zstd-balanced") const {
    PackRequest r;
    r.Compression = std::move(preset);
    r.ReuseArchives = true;
    r.Source = source().string();
    r.Output = package().string();
    r.Profile = "interlude";
    r.Kind = "patch";
    r.Version = "2024.05.01";
    // An explicitly empty list differs from a default one: the manifest shows it as [] instead of
    // null.
    r.Bases = List<std::string>::emptyList();
    r.Exclude = List<std::string>::emptyList();
    // The second path matches no file of the sample client, so a preserve entry without a file
    // must not make packing fail.
    r.Preserve = {"system/Option.ini", "system_ru/Option.ini"};
    return r;
  }

  Result<std::string> pack(const PackRequest& req, const Ctx& ctx = Ctx::background(),
                           int workers = 0) {
    // The records are those of the latest call through this helper. The callback appends without a
    // lock, so it relies on the packer not reporting from two threads at once.
    progress.clear();
    return Pack(
        ctx, keys.Private, [&](const Progress& p) { progress.push_back(p); }, req, workers);
  }

  Manifest manifest() const {
    Manifest m;
    // A manifest that does not verify is recorded as a failure but does not end the test, and the
    // caller still gets the value back. The path read is that of the patch manifest in the default
    // package folder, so runs with another kind or output verify their file themselves.
    Status ok = Verify(slurp(manifestPath()), keys.Public, m);
    EXPECT_TRUE(ok) << ok.error().message();
    return m;
  }
  std::string payload() const {
    return verifiedPayload(slurp(manifestPath()), keys.Public).value_or("");
  }

  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    // Naming the data member directly extends the life of the temporary Manifest to the end of the
    // loop. Going through a function that returns a reference would not do that.
    for (const File& f : manifest().Files)
      out.push_back(f.Path);
    return out;
  }

  TempDir tmp;
  KeyPair keys;
  std::vector<Progress> progress;
};

// ---- checks before any work ----

using PackChecks = PackTest;

// The expected order of checks is preset, client, kind, the two folders, their position, then the
// download addresses. Several cases also break something that is checked later, so the message
// shows which check came first.
TEST_F(PackChecks, RefusesBadRequestsInOrder) {
  put("system/l2.exe", "exe");
  struct Case {
    const char* name;
    std::function<void(PackRequest&)> change;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"bare codec name, with every later fault too",
       [](PackRequest& r) {
         r.Compression = "zstd";
         r.Profile = "";
         r.Kind = "";
         r.Source = "";
       },
       "Неизвестный режим сжатия"},
      {"unknown preset", [](PackRequest& r) { r.Compression = "gzip"; },
       "Неизвестный режим сжатия"},
      {"no client",
       [](PackRequest& r) {
         // The capital letter alone makes the name invalid, as profile names are matched exactly.
         // The empty kind would give a different message if it were looked at earlier.
         r.Profile = "Interlude";
         r.Kind = "";
       },
       "Выберите клиент"},
      {"no kind",
       [](PackRequest& r) {
         r.Kind = "delta";
         r.Output = "";
       },
       "Выберите патч или полный клиент"},
      {"no source", [](PackRequest& r) { r.Source = ""; },
       "Укажите исходную папку и папку результата"},
      {"no output", [](PackRequest& r) { r.Output = ""; },
       "Укажите исходную папку и папку результата"},
      {"package folder inside, before a bad base",
       [this](PackRequest& r) {
         // The unsupported address would produce an address error if the bases were checked before
         // the position of the folders.
         r.Output = (source() / "out").string();
         r.Bases = {"ftp://example.com/"};
       },
       std::string(kOutside)},
      {"remote plain HTTP base after a good one",
       [](PackRequest& r) {
         // The first address is acceptable, so the error can only come from looking beyond the
         // first entry of the list.
         r.Bases = {"https://cdn.example.com/interlude", "http://example.com/interlude"};
       },
       "Для удалённых обновлений нужен HTTPS"},
      {"base with a user name", [](PackRequest& r) { r.Bases = {"https://user@example.com/"}; },
       "Некорректный адрес загрузки"},
  };
  for (const Case& c : cases) {
    PackRequest req = request();
    c.change(req);
    auto r = pack(req);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
    // A refused request must have no side effects: no progress is reported and no objects folder
    // appears.
    EXPECT_TRUE(progress.empty()) << c.name;
    EXPECT_FALSE(fs::exists(objects())) << c.name;
  }

  // A missing source is the file system's error, reported before the
  // addresses are looked at.
  PackRequest req = request();
  req.Source = (tmp.path() / "missing").string();
  req.Bases = {"ftp://example.com/"};
  auto r = pack(req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(Code::NotFound)) << r.error().message();
}

TEST_F(PackChecks, PackageFolderMustLieOutsideTheSource) {
  put("system/l2.exe", "exe");
  fs::create_directories(source() / "sub");
  // The link lies outside the client folder, but an output below it ends up in client/sub.
  // Comparing the paths as written would miss this, so the packer has to resolve links first.
  fs::create_symlink(source() / "sub", tmp.path() / "into-source");
  struct Case {
    const char* name;
    fs::path output;
    bool accepted;
  };
  // Two cases guard against comparing text instead of path components. The folder "..pkg" starts
  // with two dots yet is an ordinary child of the source, and "client2" starts with "client" yet
  // is a sibling. The source's parent is accepted because the package then lies next to the
  // client, not in it.
  const Case cases[] = {
      {"the source itself", source(), false},
      {"inside the source", source() / "packages" / "interlude", false},
      {"inside, named like a parent", source() / "..pkg", false},
      {"reached through a link into the source", tmp.path() / "into-source" / "pkg", false},
      {"the source's own parent", tmp.path(), true},
      {"beside the source", tmp.path() / "packages" / "interlude", true},
      {"a sibling sharing the name's start", tmp.path() / "client2", true},
  };
  for (const Case& c : cases) {
    PackRequest req = request();
    req.Output = c.output.string();
    auto r = pack(req);
    if (c.accepted) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      // The packer returns the path with links resolved. The canonical form can be computed only
      // now, because fs::canonical needs the folder to exist and the packer has just created it.
      EXPECT_EQ(*r, (fs::canonical(c.output) / "patch.manifest.json").string()) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), kOutside) << c.name;
    }
  }
}

// ---- collecting files ----

using PackWalk = PackTest;

// The names mix letter case, as in "Logs/Client.LOG" and "old.BAK", and some lie in subfolders, so
// the built-in patterns must ignore case and apply at depth where needed.
TEST_F(PackWalk, LeavesOutFixedExclusionsWhateverTheRequestSays) {
  put("Logs/Client.LOG", "log");
  put("screenshots/a/b.png", "png");
  put("crash.dmp", "dump");
  put("system/l2.tmp", "tmp");
  put("system/old.BAK", "bak");
  put(".kelvo-stage-1/system/l2.exe", "staged");
  put("kelvo-bootstrap.json", "{}");
  put("tools/Kelvo Updater.exe", "launcher");
  put("Kelvo Admin.exe", "admin");
  put("maps/big.unr", "map");
  put("system/l2.exe", "exe");
  // A folder is matched by its own name as well: everything below goes.
  put("system/.kelvo-write-1/kept.txt", "left over");
  put("system/l2.exe", "exe");
  // Excluded links are skipped like any excluded entry, even dangling ones.
  fs::create_directories(source() / "screenshots");
  fs::create_symlink("/nowhere", source() / "screenshots" / "latest.png");
  fs::create_symlink(source() / "maps" / "big.unr", source() / "maps" / "link.unr");

  PackRequest req = request();
  // The pattern has spaces around it, capital letters and a backslash, and must still match the
  // folder "maps". It also covers the link placed there, which would otherwise stop the run.
  req.Exclude = {" MAPS\\* "};
  auto r = pack(req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(paths(), (std::vector<std::string>{"system/l2.exe"}));

  // Once the maps folder is no longer excluded, the link in it would be refused as unsupported, so
  // it has to go before the second run. That run shows that the built-in exclusions hold without
  // any from the request.
  fs::remove(source() / "maps" / "link.unr");
  req.Exclude = {};
  ASSERT_TRUE(pack(req));
  EXPECT_EQ(paths(), (std::vector<std::string>{"maps/big.unr", "system/l2.exe"}));
}

TEST_F(PackWalk, RefusesEntriesThatCannotBePacked) {
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string want;
  };
  // Each message names the offending entry by its path relative to the source. The linked folder
  // is reported as "sys" itself, so it is not followed into the files behind it.
  const std::vector<Case> cases = {
      {"link to a file",
       [&] { fs::create_symlink(source() / "system" / "l2.exe", source() / "system" / "l2.lnk"); },
       "Ссылки в пакете не поддерживаются: system/l2.lnk"},
      {"link to a folder",
       [&] { fs::create_directory_symlink(source() / "system", source() / "sys"); },
       "Ссылки в пакете не поддерживаются: sys"},
      {"named pipe", [&] { ASSERT_TRUE(platform::makeFifo(source() / "pipe", 0600)); },
       "Неподдерживаемый тип файла: pipe"},
      {"reserved name", [&] { put("system/aux.ini", "x"); },
       "Зарезервированное имя: system/aux.ini"},
      {"name with a colon", [&] { put("a:b.txt", "x"); }, "Недопустимый путь: a:b.txt"},
      {"name that is not UTF-8", [&] { put("bad\xff.txt", "x"); },
       "Недопустимый путь: bad\xff.txt"},
      {"names equal but for letter case",
       [&] {
         // This case needs a file system that tells letter case apart. "System" sorts before
         // "system", so the second path, system/a.INI, is the one reported as the duplicate.
         put("System/A.ini", "x");
         put("system/a.INI", "y");
       },
       "Повтор пути: system/a.INI"},
  };
  for (const Case& c : cases) {
    // Starting from an empty folder keeps the entry of one case from causing the error of the
    // next. The ordinary file added after it means the run cannot fail merely for lack of files.
    fs::remove_all(source());
    put("system/l2.exe", "exe");
    c.make();
    auto r = pack(request());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
    EXPECT_FALSE(fs::exists(manifestPath())) << c.name;
    EXPECT_FALSE(temporaryLeft(objects())) << c.name;
  }
}

TEST_F(PackWalk, NothingLeftToPack) {
  put("logs/game.log", "log");
  put("screenshots/shot.bmp", "bmp");
  // Folders are not packed for their own sake, so nested empty ones do not count as something to
  // pack.
  fs::create_directories(source() / "empty" / "deeper");
  PackRequest req = request();
  auto r = pack(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Нет файлов для упаковки");

  put("readme.txt", "text");
  req.Exclude = {"*.txt"};
  r = pack(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Нет файлов для упаковки");
  EXPECT_FALSE(fs::exists(manifestPath()));
}

// ---- the package ----

using PackObjects = PackTest;

TEST_F(PackObjects, WritesVerifiableManifestAndObjects) {
  sampleClient();
  PackRequest req = request();
  req.Output = (tmp.path() / "new" / "packages" / "interlude").string();
  // Declared outside the block so that the result outlives the temporary umask, which is restored
  // as soon as packing is done.
  Result<std::string> r;
  {
    // The package is what the hosting serves: under the usual umask every
    // folder and file of it can be read by a web server of another user.
    testing::ScopedUmask mask(022);
    r = pack(req);
  }
  ASSERT_TRUE(r) << r.error().message();
  const fs::path pkg = fs::canonical(req.Output);
  EXPECT_EQ(*r, (pkg / "patch.manifest.json").string());
  // With umask 022, folders requested as 0777 become 0755 and files requested as 0666 become 0644.
  // The outermost new folder is checked too, since a closed parent would hide everything below it.
  EXPECT_EQ(testing::modeOf((tmp.path() / "new").string()), 0755u);
  EXPECT_EQ(testing::modeOf((pkg / "objects").string()), 0755u);
  EXPECT_EQ(testing::modeOf(*r), 0644u);
  EXPECT_EQ(testing::hiddenFromOthers((tmp.path() / "new").string()), std::vector<std::string>());

  Manifest m;
  Status ok = Verify(slurp(*r), keys.Public, m);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(m.CompressionPreset, "zstd-balanced");
  EXPECT_EQ(m.Schema, 2);
  EXPECT_EQ(m.Profile, "interlude");
  EXPECT_EQ(m.Kind, "patch");
  EXPECT_EQ(m.Version, "2024.05.01");
  EXPECT_TRUE(ValidateLocalManifest(m, "interlude", "patch"));

  ASSERT_EQ(m.Files.size(), kSamplePaths.size());
  std::set<std::string> archives;
  for (std::size_t i = 0; i < m.Files.size(); ++i) {
    const File& f = m.Files[i];
    SCOPED_TRACE(f.Path);
    EXPECT_EQ(f.Path, kSamplePaths[i]);
    const std::string content = slurp((source() / f.Path).string());
    EXPECT_EQ(f.Size, static_cast<std::int64_t>(content.size()));
    EXPECT_EQ(f.SHA256, Sha256::hexOf(content));
    EXPECT_EQ(f.Compression, "zstd");
    // An object is named after the digest of its compressed bytes, while SHA256 is the digest of
    // the original content. Reuse looks objects up by the latter.
    EXPECT_EQ(f.Archive, "objects/" + f.ArchiveSHA256 + ".zst");
    const std::string object = slurp((pkg / f.Archive).string());
    EXPECT_EQ(Sha256::hexOf(object), f.ArchiveSHA256);
    EXPECT_EQ(f.ArchiveSize, static_cast<std::int64_t>(object.size()));
    // This holds for the empty file as well, because its compressed form still has a frame around
    // no data.
    EXPECT_GT(f.ArchiveSize, 0);
    auto back = unpack((pkg / f.Archive).string(), f.Compression);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, content);
    EXPECT_EQ(f.Preserve, f.Path == "system/Option.ini");
    archives.insert(f.Archive);
  }
  // Equal contents share one object; nothing else is in the folder.
  EXPECT_EQ(m.Files[2].Archive, m.Files[6].Archive);
  EXPECT_EQ(m.Files[4].Size, 0);
  // Seven paths with one pair of equal files make six objects. The same count in the folder shows
  // that no temporary file was left behind.
  EXPECT_EQ(archives.size(), kSamplePaths.size() - 1);
  EXPECT_EQ(snapshot(pkg / "objects").size(), archives.size());

  // Each file gives one record whose Done is the number of files before it, so the counter runs
  // from 0 to 6 and the closing record says 7 of 7. The second of the equal files is not reported
  // as reused, since that message is for objects of an earlier package.
  std::vector<Progress> want;
  const auto n = static_cast<std::int64_t>(kSamplePaths.size());
  for (std::int64_t i = 0; i < n; ++i)
    want.push_back(record("packing", kCompressing, kSamplePaths[i], i, n));
  want.push_back(record("complete", "Пакет готов: " + *r, "", n, n));
  EXPECT_EQ(progress, want);
}

TEST_F(PackObjects, PresetsDecideCodecSchemaAndNamesDeterministically) {
  sampleClient();
  struct Case {
    std::string preset, manifestPreset, extension, compression;
    int schema;
  };
  // An empty preset stands for gzip-1, and the manifest shows the resolved name. Gzip packages
  // keep schema 1 and an empty codec name, while zstd packages use schema 2 and name the codec.
  const Case cases[] = {
      {"", "gzip-1", ".gz", "", 1},
      {"gzip-9", "gzip-9", ".gz", "", 1},
      {"zstd-fast", "zstd-fast", ".zst", "zstd", 2},
      {"zstd-max", "zstd-max", ".zst", "zstd", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.preset);
    std::vector<Manifest> runs;
    for (const char* folder : {"one", "two"}) {
      PackRequest req = request(c.preset);
      // Reuse is switched off and each run has its own folder, so both really compress and equal
      // results show that compression is repeatable.
      req.ReuseArchives = false;
      req.Output = (tmp.path() / c.manifestPreset / folder).string();
      auto r = pack(req);
      ASSERT_TRUE(r) << r.error().message();
      Manifest m;
      ASSERT_TRUE(Verify(slurp(*r), keys.Public, m));
      runs.push_back(m);
    }
    const Manifest& m = runs[0];
    EXPECT_EQ(m.CompressionPreset, c.manifestPreset);
    EXPECT_EQ(m.Schema, c.schema);
    // Equal input and preset give equal objects, so equal names.
    EXPECT_EQ(m.Files, runs[1].Files);
    for (const File& f : m.Files) {
      EXPECT_EQ(f.Compression, c.compression);
      EXPECT_EQ(f.Archive, "objects/" + f.ArchiveSHA256 + c.extension);
      const fs::path object = tmp.path() / c.manifestPreset / "one" / f.Archive;
      // The fallback is "?" and not an empty string, because an empty one would equal the content
      // of system/empty.dat and hide a failed unpacking there.
      EXPECT_EQ(unpack(object.string(), f.Compression).value_or("?"),
                slurp((source() / f.Path).string()));
    }
  }
}

TEST_F(PackObjects, ManifestKeepsBasesAsGiven) {
  put("system/l2.exe", "exe");
  PackRequest req = request("gzip-6");
  // A default list is written as null and an empty one as []. The difference matters because the
  // signature covers these exact bytes.
  req.Bases = List<std::string>();
  ASSERT_TRUE(pack(req));
  EXPECT_NE(payload().find("\"bases\":null,"), std::string::npos) << payload();

  req.Bases = List<std::string>::emptyList();
  ASSERT_TRUE(pack(req));
  EXPECT_NE(payload().find("\"bases\":[],"), std::string::npos) << payload();
  // gzip entries carry no codec name
  EXPECT_EQ(payload().find("\"compression\""), std::string::npos) << payload();

  // Plain HTTP is accepted here because the address is the local machine. The trailing slash of
  // the first address must come back unchanged.
  req.Bases = {"https://cdn.example.com/interlude/", "http://127.0.0.1:8080/interlude"};
  req.Kind = "full";
  auto r = pack(req);
  ASSERT_TRUE(r);
  // The kind is part of the manifest's file name, so a full package and a patch can share one
  // folder.
  EXPECT_EQ(*r, (fs::canonical(package()) / "full.manifest.json").string());
  Manifest m;
  ASSERT_TRUE(Verify(slurp(*r), keys.Public, m));
  EXPECT_EQ(m.Bases, req.Bases);
  EXPECT_EQ(m.Kind, "full");
}

TEST_F(PackObjects, SigningFailureWritesNoManifest) {
  put("system/l2.exe", "exe");
  // Calls the packer directly because the helper passes the private key. It also gives no progress
  // callback, which the packer must tolerate.
  auto r = Pack(Ctx::background(), keys.Public, nullptr, request());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Некорректный ключ подписи");
  EXPECT_FALSE(fs::exists(manifestPath()));
  EXPECT_FALSE(temporaryLeft(objects()));
}

// ---- reuse of the previous package ----

using PackReuse = PackTest;

TEST_F(PackReuse, UnchangedClientIsOnlyHashed) {
  sampleClient();
  ASSERT_TRUE(pack(request()));
  const Manifest first = manifest();
  const auto before = snapshot(objects());

  auto r = pack(request());
  ASSERT_TRUE(r) << r.error().message();
  // Equal inodes and modification times show that no object was rewritten, not even with identical
  // bytes.
  EXPECT_EQ(snapshot(objects()), before);
  EXPECT_EQ(manifest().Files, first.Files);
  // Seven reused files give two records each, the second with Done one higher, and with the
  // closing record that makes fifteen.
  std::vector<Progress> want;
  const auto n = static_cast<std::int64_t>(kSamplePaths.size());
  for (std::int64_t i = 0; i < n; ++i) {
    want.push_back(record("packing", kCompressing, kSamplePaths[i], i, n));
    want.push_back(record("packing", kReused, kSamplePaths[i], i + 1, n));
  }
  want.push_back(record("complete", "Пакет готов: " + *r, "", n, n));
  EXPECT_EQ(progress, want);
}

TEST_F(PackReuse, OnlyChangedFilesAndDamagedObjectsAreCompressed) {
  sampleClient();
  ASSERT_TRUE(pack(request()));
  const Manifest first = manifest();

  // A changed file, a new file taking the content of another, and a damaged
  // object of a third.
  put("B.bin", sample(70000, 9));
  put("a/y.dat", sample(5000, 2));
  const File& exe = first.Files[5];
  ASSERT_EQ(exe.Path, "system/l2.exe");
  // Cutting the object in half leaves the manifest entry and the file name valid, so only a check
  // of the object itself can reveal the damage.
  fs::resize_file(package() / exe.Archive, static_cast<std::uintmax_t>(exe.ArchiveSize / 2));

  ASSERT_TRUE(pack(request()));
  std::map<std::string, int> records;  // file -> number of records
  std::set<std::string> compressed;
  for (std::size_t i = 0; i < progress.size(); ++i) {
    ++records[progress[i].File];
    // A "compressing" record followed directly by a "reused" one means no compression took place.
    // The rest were really compressed.
    if (progress[i].Message == kCompressing &&
        (i + 1 == progress.size() || progress[i + 1].Message != kReused))
      compressed.insert(progress[i].File);
  }
  EXPECT_EQ(compressed, (std::set<std::string>{"B.bin", "system/l2.exe"}));
  // The new file has the content of a/x.dat, so it is served by the existing object: objects are
  // found by content digest, not by path.
  EXPECT_EQ(records["a/y.dat"], 2);

  const Manifest second = manifest();
  // The new a/y.dat takes index 2 and moves the later entries up by one, which is why the
  // executable is at 5 in the first manifest and at 6 in the second.
  ASSERT_EQ(second.Files.size(), first.Files.size() + 1);
  EXPECT_NE(second.Files[0].SHA256, first.Files[0].SHA256);
  EXPECT_EQ(second.Files[2].Path, "a/y.dat");
  EXPECT_EQ(second.Files[2].Archive, first.Files[1].Archive);
  // The damaged object was written again with the same bytes and name.
  EXPECT_EQ(second.Files[6], exe);
  EXPECT_EQ(Sha256::hexOf(slurp((package() / exe.Archive).string())), exe.ArchiveSHA256);
}

TEST_F(PackReuse, PresetChangeCompressesEverythingAgain) {
  sampleClient();
  ASSERT_TRUE(pack(request("zstd-balanced")));
  // The content digests still match the previous package, but its objects were made with another
  // preset and may not be mixed into this one.
  auto r = pack(request("gzip-6"));
  ASSERT_TRUE(r) << r.error().message();
  for (const Progress& p : progress)
    EXPECT_NE(p.Message, kReused) << p.File;
  const Manifest m = manifest();
  EXPECT_EQ(m.Schema, 1);
  EXPECT_EQ(m.CompressionPreset, "gzip-6");
  EXPECT_EQ(payload().find("\"compression\""), std::string::npos);
  for (const File& f : m.Files) {
    EXPECT_TRUE(f.Archive.ends_with(".gz")) << f.Archive;
    EXPECT_EQ(unpack((package() / f.Archive).string(), "gzip").value_or("?"),
              slurp((source() / f.Path).string()));
  }
}

TEST_F(PackReuse, PreviousObjectsOnlyFromATrustedMatchingManifest) {
  sampleClient();
  ASSERT_TRUE(pack(request("")));
  const std::string folder = package().string();
  const std::string signedManifest = slurp(manifestPath());
  const Manifest m = manifest();

  // The package was made with the empty preset, recorded as gzip-1, so asking with either spelling
  // must match.
  auto prev = previousObjects(folder, keys.Private, request("gzip-1"));
  // The map is keyed by the digest of the original content, so the two equal files share one key
  // and seven entries become six.
  EXPECT_EQ(prev.size(), kSamplePaths.size() - 1);
  // Of two entries with the same content the later one is kept.
  EXPECT_EQ(prev.at(m.Files[2].SHA256), m.Files[6]);
  EXPECT_EQ(prev.at(m.Files[0].SHA256), m.Files[0]);

  const KeyPair other = NewKeys().value();
  struct Case {
    const char* name;
    std::string key;
    std::function<void(PackRequest&)> change;
  };
  // Each case differs from the accepted request in one respect. The result is an empty map and not
  // an error, so an unusable previous package merely means that everything is compressed again.
  const std::vector<Case> cases = {
      {"another preset", keys.Private, [](PackRequest& r) { r.Compression = "gzip-6"; }},
      {"another key pair", other.Private, [](PackRequest&) {}},
      {"a public key only", keys.Public, [](PackRequest&) {}},
      {"a key that is not base64", "not a key", [](PackRequest&) {}},
      {"another client", keys.Private, [](PackRequest& r) { r.Profile = "classic"; }},
      {"another kind without a manifest", keys.Private, [](PackRequest& r) { r.Kind = "full"; }},
  };
  for (const Case& c : cases) {
    PackRequest req = request("");
    c.change(req);
    EXPECT_TRUE(previousObjects(folder, c.key, req).empty()) << c.name;
  }

  // A manifest is read up to 32 MiB: trailing white space within the limit
  // still verifies, beyond it nothing is reused.
  std::ofstream(manifestPath(), std::ios::binary) << signedManifest << std::string(1024, ' ');
  EXPECT_EQ(previousObjects(folder, keys.Private, request("")).size(), prev.size());
  // The padding brings the file to 33,554,433 bytes, one more than 32 MiB. Only the size differs
  // from the accepted case above, since the added spaces do not affect the signature.
  std::ofstream(manifestPath(), std::ios::binary)
      << signedManifest << std::string((32u << 20) + 1 - signedManifest.size(), ' ');
  EXPECT_TRUE(previousObjects(folder, keys.Private, request("")).empty());

  std::string tampered = signedManifest;
  // The searched text is 14 characters long, so offset 15 is the second character of the
  // signature. Flipping its lowest bit leaves the length and the surrounding JSON as they were.
  tampered[tampered.find("\"signature\": \"") + 15] ^= 1;
  std::ofstream(manifestPath(), std::ios::binary) << tampered;
  EXPECT_TRUE(previousObjects(folder, keys.Private, request("")).empty());
}

// ---- files changing under the packer, and cancellation ----

using PackInterrupted = PackTest;

TEST_F(PackInterrupted, FileWrittenBetweenHashingAndCompressing) {
  sampleClient();
  ASSERT_TRUE(pack(request()));
  const std::string previous = slurp(manifestPath());
  // Copied by value, because the manifest it comes from is a temporary that is gone after this
  // statement.
  const File exe = manifest().Files[5];
  const std::string exePath = (source() / exe.Path).string();

  // Same size, new content: only the content hash can tell.
  std::string rewritten = slurp(exePath);
  rewritten[1000] ^= 1;
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  // Moves the time relative to the current one, so a shift of 1 changes it by the smallest step.
  // The packer must refuse on that alone, which needs a file system that stores nanoseconds.
  auto shiftTime = [&](long nanoseconds) {
    auto t = fs::last_write_time(exePath);
    fs::last_write_time(exePath, t + std::chrono::nanoseconds(nanoseconds));
  };
  const Case cases[] = {
      {"appended", [&] { std::ofstream(exePath, std::ios::app) << "more"; }},
      {"touched a nanosecond later, content unchanged", [&] { shiftTime(1); }},
      {"rewritten in place, modification time put back",
       [&] {
         auto t = fs::last_write_time(exePath);
         // Adding the in flag opens the file without truncating it, so size and inode stay the
         // same. The temporary stream is closed at the end of the statement, so the data is
         // written before the time is put back; the other order would leave a new time.
         std::ofstream(exePath, std::ios::binary | std::ios::in) << rewritten;
         fs::last_write_time(exePath, t);
       }},
  };
  for (int workers : {1, 4}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.name << ", " << workers << " workers");
      // Undoes the change made by the previous case, so each one starts from the size and content
      // that the first package was made from.
      put(exe.Path, sample(300000, 3));
      // Not reusable: the packer must compress it again.
      fs::remove(package() / exe.Archive);
      AfterDigest gate(exe.Path, c.change);
      auto r = pack(request(), Ctx::background(), workers);
      EXPECT_TRUE(gate.reached());
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "Файл изменён во время упаковки: system/l2.exe");
      EXPECT_FALSE(temporaryLeft(objects()));
      // A failed run must leave the earlier manifest byte for byte as it was, so the previous
      // package description is not lost.
      EXPECT_EQ(slurp(manifestPath()), previous);
    }
  }
}

TEST_F(PackInterrupted, CancellationLeavesNoTemporaryObjectOrManifest) {
  sampleClient();
  for (int workers : {1, 4}) {
    SCOPED_TRACE(::testing::Message() << workers << " workers");
    fs::remove_all(package());
    // Cancelled while the first file is about to be hashed: no file has
    // been touched yet, whatever the number of workers.
    {
      Ctx ctx = Ctx::withCancel(Ctx::background());
      // Calls the packer directly, since the callback has to cancel instead of collecting records.
      // The first record is sent before its file is hashed, so the run stops there.
      auto r = Pack(
          ctx, keys.Private, [&](const Progress&) { ctx.cancel(); }, request(), workers);
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is(Code::Canceled)) << r.error().message();
      EXPECT_FALSE(fs::exists(manifestPath()));
      // fs::is_empty throws for a missing folder, so this also requires that the objects folder
      // was created before the first record.
      EXPECT_TRUE(fs::is_empty(objects()));
    }
    // Cancelled once a file is hashed: its compression starts and stops at
    // the first read, and the temporary object goes away.
    ASSERT_TRUE(pack(request(), Ctx::background(), workers));
    const std::string previous = slurp(manifestPath());
    const File exe = manifest().Files[5];
    Ctx ctx = Ctx::withCancel(Ctx::background());
    // Without its object the executable cannot be reused, so the run has to reach compression
    // after the hook has cancelled it.
    fs::remove(package() / exe.Archive);
    AfterDigest gate(exe.Path, [&] { ctx.cancel(); });
    auto r = pack(request(), ctx, workers);
    EXPECT_TRUE(gate.reached());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(Code::Canceled)) << r.error().message();
    EXPECT_FALSE(temporaryLeft(objects()));
    EXPECT_EQ(slurp(manifestPath()), previous);
    ASSERT_FALSE(progress.empty());
    if (workers == 1) {
      // The five files before it are reused and counted, so the record for the executable says 5
      // of 7 and nothing follows it.
      EXPECT_EQ(progress.back(), record("packing", kCompressing, "system/l2.exe", 5, 7));
    } else {
      // Files before it may still have been in hand on other threads: the
      // run stops at the first of them in list order, never after it.
      const Progress& last = progress.back();
      ASSERT_EQ(last.Message, kCompressing);
      ASSERT_LE(last.Done, 5);
      // Done is also the index of the file being reported. If the run stopped at Done 3, for
      // example, the record must name system/Option.ini.
      EXPECT_EQ(last.File, kSamplePaths[static_cast<std::size_t>(last.Done)]);
    }
  }
}

// ---- several workers ----

using PackWorkers = PackTest;

// Every file below `root` by relative path, with its bytes.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  // Folders are skipped and the manifest is included, so comparing two trees also requires equal
  // signatures.
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file())
      out[fs::relative(e.path(), root).generic_string()] = slurp(e.path().string());
  return out;
}

TEST_F(PackWorkers, OutputDoesNotDependOnTheirNumber) {
  // Many small files, some in shared folders, a few medium ones and one
  // large enough to be started first.
  sampleClient();
  // Sizes run from 100 to 5613 bytes in steps of 37. No two of these files have the same length,
  // so none shares an object with another by accident.
  for (int i = 0; i < 150; ++i)
    put("small/" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".dat",
        sample(static_cast<std::size_t>(100 + 37 * i), static_cast<unsigned>(i)));
  for (int i = 0; i < 4; ++i)
    put("medium/m" + std::to_string(i) + ".bin", sample(1u << 20, 50u + static_cast<unsigned>(i)));
  put("maps/huge.unr", sample(9u << 20, 99));
  // Equal contents in files that different threads pack.
  put("small/3/copy.dat", sample(100 + 37 * 10, 10));

  // The single-worker run must stay first, because the others are compared with it.
  const int counts[] = {1, 2, 5};
  // Packs with each number of workers into a folder of its own; the
  // progress records of the one-worker run.
  auto runAll = [&](const char* round, const std::string& preset, std::vector<Progress>& first) {
    std::vector<std::map<std::string, std::string>> outputs;
    std::vector<std::vector<Progress>> records;
    for (int workers : counts) {
      SCOPED_TRACE(::testing::Message() << round << ", " << workers << " workers");
      PackRequest req = request(preset);
      req.Output = (tmp.path() / ("w" + std::to_string(workers))).string();
      auto r = pack(req, Ctx::background(), workers);
      EXPECT_TRUE(r) << r.error().message();
      EXPECT_FALSE(temporaryLeft(fs::path(req.Output) / "objects"));
      outputs.push_back(tree(req.Output));
      // The closing record names the folder; all the others are the same.
      ASSERT_FALSE(progress.empty());
      EXPECT_EQ(progress.back().Phase, "complete");
      // The closing text contains the output path, which differs for each number of workers, so it
      // is dropped before the lists are compared.
      progress.pop_back();
      records.push_back(progress);
    }
    for (std::size_t k = 1; k < outputs.size(); ++k) {
      SCOPED_TRACE(::testing::Message() << round << ", " << counts[k] << " workers");
      // Equal counts, together with finding each path of the first tree in the other, prove that
      // both hold the same set of files.
      EXPECT_EQ(outputs[k].size(), outputs[0].size());
      for (const auto& [path, bytes] : outputs[0]) {
        auto it = outputs[k].find(path);
        ASSERT_NE(it, outputs[k].end()) << path;
        // Compared inside EXPECT_TRUE so that a mismatch prints the path and not megabytes of
        // binary content.
        EXPECT_TRUE(it->second == bytes) << path << " differs";
      }
      EXPECT_EQ(records[k], records[0]);
    }
    first = records[0];
  };

  std::vector<Progress> first, second, third;
  // The file small/3/copy.dat has the same content as small/3/f10.dat, yet neither may be reported
  // as reused in a first run, whichever thread finishes first.
  runAll("fresh", "zstd-balanced", first);
  for (const Progress& p : first)
    EXPECT_EQ(p.Message, kCompressing) << p.File;

  // Again with reuse after changes: a changed small file, a changed large
  // one, a new one and a damaged object.
  put("small/2/f9.dat", "changed");
  put("maps/huge.unr", sample(9u << 20, 98));
  put("new/added.txt", "added");
  // Each number of workers has its own package, so the same object, that of a/x.dat at index 1, is
  // damaged in each. Otherwise the records of the runs could not be equal.
  for (int workers : counts) {
    const fs::path out = tmp.path() / ("w" + std::to_string(workers));
    Manifest m;
    ASSERT_TRUE(Verify(slurp((out / "patch.manifest.json").string()), keys.Public, m));
    const File& victim = m.Files[1];
    fs::resize_file(out / victim.Archive, static_cast<std::uintmax_t>(victim.ArchiveSize / 2));
  }
  runAll("re-pack", "zstd-balanced", second);
  std::set<std::string> compressed;
  // The closing record was removed, so a file compressed last has no successor; the bounds test
  // covers that before the next record is read.
  for (std::size_t i = 0; i < second.size(); ++i)
    if (i + 1 == second.size() || second[i + 1].Message != kReused)
      if (second[i].Message == kCompressing) compressed.insert(second[i].File);
  EXPECT_EQ(compressed,
            (std::set<std::string>{"a/x.dat", "maps/huge.unr", "new/added.txt", "small/2/f9.dat"}));

  runAll("another preset", "gzip-6", third);
  for (const Progress& p : third)
    EXPECT_EQ(p.Message, kCompressing) << p.File;
}

}  // namespace
}  // namespace kelvo
