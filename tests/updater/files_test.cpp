
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "platform/files.h"
#include "platform/folder.h"
#include "platform/platform.h"
#include "support/file_modes.h"
#include "support/temp_dir.h"
#include "updater/model.h"

namespace kelvo {
namespace {

using testing::slurp;
using testing::TempDir;

std::vector<std::string> names(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (auto& e : std::filesystem::directory_iterator(dir))
    out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(WriteAtomic, CreatesFoldersAndReplaces) {
  TempDir dir;
  std::string target = dir.file("a/b/settings.json");
  ASSERT_TRUE(WriteAtomic(target, "one"));
  EXPECT_EQ(slurp(target), "one");
  EXPECT_EQ(std::filesystem::status(dir.file("a/b")).permissions(),
            std::filesystem::perms::owner_all);
  ASSERT_TRUE(WriteAtomic(target, std::string("two\0bytes", 9)));
  EXPECT_EQ(slurp(target), std::string("two\0bytes", 9));
  EXPECT_EQ(names(dir.path() / "a/b"), std::vector<std::string>{"settings.json"});
}

TEST(WriteAtomic, VisibilityDecidesWhoMayRead) {
  struct Case {
    Visibility visibility;
    mode_t umask;
    unsigned file, folder;
  };
  const Case cases[] = {
      {Visibility::OwnerOnly, 022, 0600, 0700},
      {Visibility::OwnerOnly, 0, 0600, 0700},
      {Visibility::Public, 022, 0644, 0755},
      {Visibility::Public, 027, 0640, 0750},  // the user's umask still rules
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "visibility " << static_cast<int>(c.visibility)
                                      << " umask 0" << std::oct << c.umask);
    testing::ScopedUmask mask(c.umask);
    TempDir dir;
    // A file that was there before, owner-only, is replaced with the mode
    // asked for now.
    std::string old = dir.write("old.json", "old");
    ASSERT_TRUE(platform::setMode(old, 0600));
    ASSERT_TRUE(WriteAtomic(old, "new", c.visibility));
    EXPECT_EQ(testing::modeOf(old), c.file);

    std::string made = dir.file("made/sub/doc.json");
    ASSERT_TRUE(WriteJSON(made, Bootstrap{.ConfigURL = "https://h/l.json"}, c.visibility));
    EXPECT_EQ(testing::modeOf(made), c.file);
    EXPECT_EQ(testing::modeOf(dir.file("made")), c.folder);
    EXPECT_EQ(testing::modeOf(dir.file("made/sub")), c.folder);
  }
}

TEST(WriteAtomic, FailureLeavesTargetAndNoTemporary) {
  if (platform::isSuperUser()) {
    // Root ignores folder permissions; use a target that is a folder instead,
    // so the rename fails after the temporary file was written.
    TempDir dir;
    std::filesystem::create_directories(dir.path() / "target.json" / "inner");
    dir.write("target.json/inner/x", "keep");
    auto s = WriteAtomic(dir.file("target.json"), "new");
    ASSERT_FALSE(s);
    EXPECT_EQ(names(dir.path()), std::vector<std::string>{"target.json"});
    EXPECT_EQ(slurp(dir.file("target.json/inner/x")), "keep");
  }
  TempDir dir;
  std::string target = dir.write("ro/settings.json", "old");
  ASSERT_TRUE(platform::setMode(dir.file("ro"), 0500));
  if (!platform::isSuperUser()) {
    auto s = WriteAtomic(target, "new");
    ASSERT_FALSE(s);
    EXPECT_EQ(slurp(target), "old");
    EXPECT_EQ(names(dir.path() / "ro"), std::vector<std::string>{"settings.json"});
  }
  // A folder that cannot be created (a file stands in the way).
  dir.write("file", "x");
  EXPECT_FALSE(WriteAtomic(dir.file("file/sub/x.json"), "y"));
}

TEST(WriteJSON, IndentedWithoutFinalLineBreak) {
  TempDir dir;
  Bootstrap b{.ConfigURL = "https://h/launcher.json?a=1&b=2", .PublicKey = "k"};
  ASSERT_TRUE(WriteJSON(dir.file("source.json"), b));
  std::string text = slurp(dir.file("source.json"));
  EXPECT_EQ(
      text,
      "{\n  \"configUrl\": \"https://h/launcher.json?a=1\\u0026b=2\",\n  \"publicKey\": \"k\"\n}");
  Bootstrap back;
  ASSERT_TRUE(json::parse(ReadFile(dir.file("source.json")).value(), back));
  EXPECT_EQ(back, b);
  auto missing = ReadFile(dir.file("none.json"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(Code::NotFound));
}

// Walks below an open folder, with the kernel resolving whole paths and
// part by part: a link, a file, a pipe or a missing folder anywhere on the
// way stops the walk with its reason, and nothing outside is created,
// opened or deleted.
TEST(FolderWalk, StopsAtLinksAndNonFoldersOnTheWay) {
  namespace fs = std::filesystem;
  using platform::Blocked;
  using platform::Folder;
  TempDir dir;
  std::string outside = dir.file("outside");
  fs::create_directories(outside + "/x");
  dir.write("outside/x/keep", "outside");
  std::string root = dir.file("root");
  fs::create_directories(root + "/a/b");
  dir.write("root/a/file", "data");
  fs::create_symlink(outside, root + "/a/link");
  ASSERT_TRUE(platform::makeFifo(root + "/a/pipe", 0600));
  fs::create_directories(root + "/tree/sub");
  fs::create_symlink(outside, root + "/tree/sub/link");

  struct Case {
    std::string rel;
    Folder::Create create;
    Blocked blocked;  // None: the walk succeeds
  };
  const Case cases[] = {
      {"a/b", Folder::Create::No, Blocked::None},
      {"a", Folder::Create::No, Blocked::None},
      {"a/link", Folder::Create::No, Blocked::Link},
      {"a/link/x", Folder::Create::No, Blocked::Link},
      {"a/link/new", Folder::Create::Missing, Blocked::Link},
      {"a/file/x", Folder::Create::No, Blocked::NotFolder},
      {"a/file/new", Folder::Create::Missing, Blocked::NotFolder},
      {"a/pipe", Folder::Create::No, Blocked::NotFolder},
      {"a/none/x", Folder::Create::No, Blocked::Missing},
      {"a/new/deeper", Folder::Create::Missing, Blocked::None},
  };
  for (bool kernel : {true, false}) {
    platform::resolveInKernel(kernel);
    auto top = Folder::open(root);
    ASSERT_TRUE(top);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.rel + (kernel ? " (kernel)" : " (part by part)"));
      Blocked why = Blocked::None;
      auto f = top->folder(c.rel, c.create, 0700, &why);
      EXPECT_EQ(why, c.blocked);
      EXPECT_EQ(f.has_value(), c.blocked == Blocked::None);
      if (f) {
        EXPECT_EQ(f->path(), root + "/" + c.rel);
      }
    }
    // Entries themselves are never followed.
    auto a = top->folder("a").value();
    EXPECT_EQ(a.info("link").value().kind, platform::FileInfo::Kind::Link);
    EXPECT_FALSE(FileReader::openIn(a, "link"));
    EXPECT_FALSE(FileReader::openIn(a, "pipe"));  // refused at once, not waited on
    EXPECT_FALSE(FileWriter::createIn(a, "link"));
    EXPECT_EQ(slurp(FileReader::openIn(a, "file").value().path()), "data");
    fs::remove_all(root + "/a/new");
  }
  platform::resolveInKernel(true);
  EXPECT_EQ(names(outside), std::vector<std::string>{"x"});
  EXPECT_EQ(names(outside + "/x"), std::vector<std::string>{"keep"});

  // A whole tree goes, the links in it but not what they point to; a
  // folder that is itself a link is refused.
  Blocked why = Blocked::None;
  EXPECT_FALSE(Folder::open(root + "/a/link", false, &why));
  EXPECT_EQ(why, Blocked::Link);
  auto top = Folder::open(root).value();
  ASSERT_TRUE(top.removeTree("tree"));
  EXPECT_FALSE(fs::exists(root + "/tree"));
  EXPECT_EQ(slurp(outside + "/x/keep"), "outside");
}

}  // namespace
}  // namespace kelvo
