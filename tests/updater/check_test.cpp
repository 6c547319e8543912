// The check phase: files read on several threads but settled in list order,
// and the index of confirmed files that the quick check trusts.
#include "updater/check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/sha256.h"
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

File listed(const std::string& path, const std::string& content) {
  return File{.Path = path,
              .Size = static_cast<std::int64_t>(content.size()),
              .SHA256 = Sha256::hexOf(content)};
}

// A client folder of `n` small files in a few folders, with its list.
struct Tree {
  TempDir dir;
  Manifest m;
  explicit Tree(int n) {
    for (int i = 0; i < n; ++i) {
      std::string path = "d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".bin";
      std::string content(100 + i, static_cast<char>('a' + i % 26));
      dir.write(path, content);
      m.Files.push_back(listed(path, content));
    }
  }
  platform::Folder folder() const { return platform::Folder::open(dir.str()).value(); }
};

TEST(CheckClient, SettlesInListOrderWhateverThreadReadsAFile) {
  Tree t(300);
  // Every kind of verdict among them: changed, shortened, missing, a
  // missing folder, a kept file the player changed.
  t.dir.write("d1/f1.bin", std::string(101, 'z'));
  t.dir.write("d2/f2.bin", "short");
  fs::remove(t.dir.file("d3/f3.bin"));
  t.m.Files.push_back(listed("nowhere/deep/x.bin", "x"));
  t.m.Files[4].Preserve = true;
  t.dir.write(t.m.Files[4].Path, "the player's own");

  for (int helpers : {0, 1, 3}) {
    SCOPED_TRACE(helpers);
    std::vector<Progress> seen;
    auto out = CheckClient(Ctx::background(), t.folder(), t.m, {.helpers = helpers},
                           [&](const Progress& p) { seen.push_back(p); });
    ASSERT_TRUE(out) << out.error().message();
    ASSERT_EQ(out->size(), t.m.Files.size());
    for (std::size_t i = 0; i < out->size(); ++i) {
      bool stale = i == 1 || i == 2 || i == 3 || i + 1 == out->size();
      EXPECT_EQ((*out)[i].current, !stale) << i;
      EXPECT_EQ((*out)[i].exists, i != 3 && i + 1 != out->size()) << i;
    }
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front().Done, 1);
    EXPECT_EQ(seen.back().Done, static_cast<std::int64_t>(t.m.Files.size()));
    for (std::size_t k = 0; k < seen.size(); ++k) {
      EXPECT_EQ(seen[k].Phase, "checking");
      EXPECT_EQ(seen[k].File, t.m.Files[static_cast<std::size_t>(seen[k].Done - 1)].Path);
      if (k > 0) {
        EXPECT_GT(seen[k].Done, seen[k - 1].Done);
      }
    }
  }
}

TEST(CheckClient, FailsWithTheFirstFaultInListOrder) {
  Tree t(200);
  // A folder where a file is listed late, a link where one is listed
  // earlier: the earlier one is the answer, however the reading is shared.
  fs::remove(t.dir.file("d3/f150.bin"));
  fs::create_directory(t.dir.file("d3/f150.bin"));
  fs::remove(t.dir.file("d5/f40.bin"));
  fs::create_symlink("/etc/passwd", t.dir.file("d5/f40.bin"));
  for (int helpers : {0, 3}) {
    auto out = CheckClient(Ctx::background(), t.folder(), t.m, {.helpers = helpers},
                           [](const Progress&) {});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "Ссылка в папке клиента: d5/f40.bin");
  }
  fs::remove(t.dir.file("d5/f40.bin"));
  auto out =
      CheckClient(Ctx::background(), t.folder(), t.m, {.helpers = 3}, [](const Progress&) {});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "Путь занят не файлом: d3/f150.bin");
}

TEST(CheckClient, StopsWhenCancelled) {
  Tree t(400);
  Ctx ctx = Ctx::withCancel(Ctx::background());
  int reports = 0;
  auto out = CheckClient(ctx, t.folder(), t.m, {.helpers = 2}, [&](const Progress&) {
    if (++reports == 1) ctx.cancel();
  });
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().is(Code::Canceled));
}

// The whole update run with the index of confirmed files.
struct QuickCheck : ::testing::Test {
  TempDir dir;
  HttpServer server;
  Package pkg{server};
  Engine engine;
  std::string client = dir.file("client");
  std::string index = dir.file("data/file-index.bin");
  std::mutex mu;
  std::vector<Progress> records;

  QuickCheck() {
    engine.CacheDir = dir.file("cache");
    engine.IndexFile = index;
    engine.Emit = [this](const Progress& p) {
      std::lock_guard l(mu);
      records.push_back(p);
    };
    pkg.add("system/l2.exe", std::string(5000, 'e'));
    pkg.add("system/data.ini", "data=1\n");
    pkg.add("maps/a.unr", std::string(3000, 'm'));
  }
  Status run(std::string_view kind) {
    pkg.manifest_.Kind = std::string(kind);
    std::string url = pkg.publish();
    {
      std::lock_guard l(mu);
      records.clear();
    }
    return engine.Run(Ctx::background(), client, url, pkg.publicKey(), "classic", kind, 2, true);
  }
  std::string last() {
    std::lock_guard l(mu);
    return records.back().Message;
  }
  std::string path(const std::string& rel) { return client + "/" + rel; }

  // An index that vouches for the file at `rel` as it stands now, with the
  // listed digest: what the quick check would trust without reading it.
  void vouchFor(const std::string& rel, std::string_view folder) {
    struct stat st {};
    ASSERT_EQ(::lstat(path(rel).c_str(), &st), 0);
    IndexedFile f{.device = st.st_dev,
                  .inode = st.st_ino,
                  .size = st.st_size,
                  .modifiedNs = st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec,
                  .changedNs = st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec};
    ASSERT_TRUE(digestFromHex(Sha256::hexOf(pkg.contents_[rel]), f.sha256));
    ASSERT_TRUE(FileIndex::save(index, folder, {{rel, f}}));
  }
};

// Changes a file in place, same size, and puts its modification time back.
void rewriteKeepingTime(const std::string& file, const std::string& content) {
  auto when = fs::last_write_time(file);
  std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
  fs::last_write_time(file, when);
}

TEST_F(QuickCheck, TrustsOnlyFilesUnchangedSinceTheyWereConfirmed) {
  ASSERT_TRUE(run("patch"));
  EXPECT_EQ(last(), "Обновление завершено");
  ASSERT_TRUE(fs::exists(index));
  EXPECT_EQ(FileIndex::load(index, client).size(), 3u);  // installed files are remembered
  struct stat written {};
  ASSERT_EQ(::stat(index.c_str(), &written), 0);
  ASSERT_TRUE(run("patch"));
  EXPECT_EQ(last(), "Все файлы актуальны");
  // Nothing new to remember: the index file is left as it was.
  struct stat after {};
  ASSERT_EQ(::stat(index.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, written.st_ino);

  // Changed in place with the time put back: the change time still tells.
  rewriteKeepingTime(path("system/data.ini"), "data=2\n");
  // Replaced by another file of the same size and time: a new inode.
  std::string other = path("maps/other.unr");
  std::ofstream(other) << std::string(3000, 'x');
  fs::last_write_time(other, fs::last_write_time(path("maps/a.unr")));
  fs::rename(other, path("maps/a.unr"));
  ASSERT_TRUE(run("patch"));
  EXPECT_EQ(last(), "Обновление завершено");
  EXPECT_EQ(slurp(path("system/data.ini")), "data=1\n");
  EXPECT_EQ(slurp(path("maps/a.unr")), std::string(3000, 'm'));
}

// Once a run has confirmed every file of a manifest, the index vouches for
// that manifest and a quick check of it only looks at the files. Whatever
// changed since (the files, or the manifest) must still be found.
TEST_F(QuickCheck, IndexVouchingForTheManifestStillSeesEveryChange) {
  pkg.add("system/user.ini", "mine=1\n", true);
  struct Case {
    const char* what;
    std::function<void()> change;
    std::function<void()> expect;
    bool refused = false;  // not something an update replaces: the run fails
  };
  std::vector<Case> cases = {
      {"a file changed in place, its time put back",
       [&] { rewriteKeepingTime(path("system/data.ini"), "data=2\n"); },
       [&] { EXPECT_EQ(slurp(path("system/data.ini")), "data=1\n"); }},
      {"a file removed", [&] { fs::remove(path("maps/a.unr")); },
       [&] { EXPECT_EQ(slurp(path("maps/a.unr")), std::string(3000, 'm')); }},
      {"a kept file removed", [&] { fs::remove(path("system/user.ini")); },
       [&] { EXPECT_EQ(slurp(path("system/user.ini")), "mine=1\n"); }},
      {"a file replaced by a folder",
       [&] {
         fs::remove(path("maps/a.unr"));
         fs::create_directory(path("maps/a.unr"));
       },
       [&] { fs::remove(path("maps/a.unr")); }, true},
      {"the manifest changed, the files did not",
       [&] {
         std::erase_if(pkg.manifest_.Files,
                       [](const File& f) { return f.Path == "system/data.ini"; });
         pkg.add("system/data.ini", "data=3\n");
       },
       [&] { EXPECT_EQ(slurp(path("system/data.ini")), "data=3\n"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(run("patch"));
    ASSERT_TRUE(run("patch"));
    EXPECT_EQ(last(), "Все файлы актуальны");
    ASSERT_TRUE(FileIndex::load(index, client).vouches());
    c.change();
    Status s = run("patch");
    if (c.refused) {
      EXPECT_FALSE(s);
    } else {
      ASSERT_TRUE(s) << s.error().message();
      EXPECT_EQ(last(), "Обновление завершено");
    }
    c.expect();
  }
}

TEST(FileIndexFile, ListVouchesForEveryManifestSavedWithItUnchanged) {
  TempDir dir;
  std::string index = dir.file("file-index.bin");
  IndexedFile state{.device = 1, .inode = 2, .size = 3, .modifiedNs = 4, .changedNs = 5};
  std::vector<IndexEntry> list = {{"a.bin", state}, {"kept.ini", {}, true}};
  auto full = manifestKey("signature 1", "key", "classic", "full");
  auto patch = manifestKey("signature 2", "key", "classic", "patch");
  ASSERT_TRUE(FileIndex::save(index, "/client", list, full));
  ASSERT_TRUE(FileIndex::save(index, "/client", list, patch));
  auto read = FileIndex::load(index, "/client");
  EXPECT_TRUE(read.confirms(full));
  EXPECT_TRUE(read.confirms(patch));
  EXPECT_EQ(read.size(), 1u);  // the kept file has no record
  ASSERT_EQ(read.count(), 2u);
  EXPECT_EQ(read.entry(1).path, "kept.ini");
  EXPECT_TRUE(read.entry(1).preserve);
  EXPECT_EQ(read.find("a.bin", 0), state);
  EXPECT_EQ(read.find("a.bin"), state);  // found without the hint too
  EXPECT_EQ(read.find("kept.ini"), std::nullopt);

  // Another list vouches only for the manifest it was saved with; a list
  // saved without one vouches for none.
  list[0].state.changedNs = 6;
  ASSERT_TRUE(FileIndex::save(index, "/client", list, patch));
  read = FileIndex::load(index, "/client");
  EXPECT_FALSE(read.confirms(full));
  EXPECT_TRUE(read.confirms(patch));
  ASSERT_TRUE(FileIndex::save(index, "/client", list));
  EXPECT_FALSE(FileIndex::load(index, "/client").vouches());
  EXPECT_FALSE(FileIndex::load(index, "/elsewhere").vouches());
}

TEST_F(QuickCheck, TheFullCheckReadsEveryFileWhateverTheIndexSays) {
  ASSERT_TRUE(run("patch"));
  // A change the index cannot see (its record made to match the changed
  // file): the quick check trusts it, the full check does not.
  rewriteKeepingTime(path("system/data.ini"), "data=2\n");
  vouchFor("system/data.ini", client);
  ASSERT_TRUE(run("patch"));
  EXPECT_EQ(slurp(path("system/data.ini")), "data=2\n");
  ASSERT_TRUE(run("full"));
  EXPECT_EQ(slurp(path("system/data.ini")), "data=1\n");
  // ...and the full check renewed the index for every file.
  EXPECT_EQ(FileIndex::load(index, client).size(), 3u);
}

TEST_F(QuickCheck, DamagedOrForeignIndexIsIgnored) {
  ASSERT_TRUE(run("patch"));
  struct Case {
    const char* what;
    std::function<void()> spoil;
  };
  std::vector<Case> cases = {
      {"one byte flipped",
       [&] {
         std::string bytes = slurp(index);
         bytes[bytes.size() / 2] ^= 1;
         std::ofstream(index, std::ios::binary | std::ios::trunc) << bytes;
       }},
      {"cut short",
       [&] {
         std::string bytes = slurp(index);
         std::ofstream(index, std::ios::binary | std::ios::trunc)
             << bytes.substr(0, bytes.size() - 9);
       }},
      {"another folder's",
       [&] {
         fs::remove(index);
         vouchFor("system/data.ini", client + "-elsewhere");
       }},
      {"not an index", [&] { std::ofstream(index, std::ios::trunc) << "{}"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    rewriteKeepingTime(path("system/data.ini"), "data=2\n");
    vouchFor("system/data.ini", client);
    c.spoil();
    ASSERT_TRUE(run("patch"));
    EXPECT_EQ(last(), "Обновление завершено");
    EXPECT_EQ(slurp(path("system/data.ini")), "data=1\n");
    // Rebuilt by that run.
    EXPECT_EQ(FileIndex::load(index, client).size(), 3u);
  }
}

}  // namespace
}  // namespace kelvo
