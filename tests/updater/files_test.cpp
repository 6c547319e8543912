
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/files.h"
#include "platform/platform.h"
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

}  // namespace
}  // namespace kelvo
