// The platform layer's guards on what a path names: named pipes where a
// regular file belongs, links under a program, the private runtime folder
// and the render node that decides how the window draws.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>

#include "platform/files.h"
#include "platform/net.h"
#include "platform/platform.h"
#include "support/temp_dir.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

template <class T>
Status statusOf(Result<T> r) {
  if (!r) return fail(r.error());
  return {};
}

TEST(RegularFiles, NamedPipeIsRefusedWithoutWaiting) {
  // Nobody writes to or reads from the pipe: a blocking open would wait for
  // good. Each open must come back at once with an error naming the path.
  struct Case {
    const char* name;
    std::function<Status(const std::string&)> open;
  };
  const Case cases[] = {
      {"ReadFile", [](const std::string& p) -> Status { return statusOf(ReadFile(p)); }},
      {"FileReader", [](const std::string& p) -> Status { return statusOf(FileReader::open(p)); }},
      {"FileReader no links",
       [](const std::string& p) -> Status {
         return statusOf(FileReader::open(p, FileReader::Follow::NoLinks));
       }},
      {"FileWriter",
       [](const std::string& p) -> Status { return statusOf(FileWriter::create(p)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string fifo = dir.file("settings.json");
    ASSERT_TRUE(platform::makeFifo(fifo, 0600));
    auto done = std::async(std::launch::async, c.open, fifo);
    if (done.wait_for(10s) != std::future_status::ready) {
      // Free the stuck open by holding both ends, then report.
      auto both = platform::openFile(fifo, platform::Access::ReadWrite, true);
      (void)done.get();
      FAIL() << "the open waited on a named pipe";
    }
    Status st = done.get();
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find(fifo), std::string::npos) << st.error().message();
  }
}

TEST(RegularFiles, NamedPipeWithAWriterIsStillRefused) {
  // With a writer present the open itself succeeds; the type check must
  // still refuse it, or the reads would wait for the writer.
  TempDir dir;
  std::string fifo = dir.file("kelvo-bootstrap.json");
  ASSERT_TRUE(platform::makeFifo(fifo, 0600));
  auto writer = platform::openFile(fifo, platform::Access::ReadWrite, true);
  ASSERT_TRUE(writer);
  auto done = std::async(std::launch::async, [&] { return ReadFile(fifo); });
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(done.get());
  EXPECT_EQ(ReadFile(dir.write("plain.json", "{}")).value(), "{}") << "regular files still read";
}

TEST(MakeExecutable, DoesNotFollowALink) {
  TempDir dir;
  std::string target = dir.write("elsewhere/tool", "#!/bin/sh\n");
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  std::string link = dir.file("game/Game.x86_64");
  fs::create_directories(dir.file("game"));
  fs::create_symlink(target, link);

  EXPECT_FALSE(platform::makeExecutable(link));
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read)
      << "the link's target was changed";

  // A regular program gets execute wherever reading is allowed.
  ASSERT_TRUE(platform::makeExecutable(target));
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

TEST(RenderDevice, NeedsARenderNodeThatOpens) {
  TempDir dir;
  fs::create_directories(dir.file("dri"));
  EXPECT_FALSE(platform::hasRenderDevice(dir.file("dri"))) << "an empty folder";
  dir.write("dri/card0", "");
  EXPECT_FALSE(platform::hasRenderDevice(dir.file("dri"))) << "a display node only";
  fs::create_directories(dir.file("dri/renderD128"));
  EXPECT_FALSE(platform::hasRenderDevice(dir.file("dri"))) << "a render node that does not open";
  dir.write("dri/renderD129", "");
  EXPECT_TRUE(platform::hasRenderDevice(dir.file("dri")));
  EXPECT_FALSE(platform::hasRenderDevice(dir.file("missing")));
}

// Sets the environment variables the runtime folder is chosen by for one
// test and puts the old values back.
class RuntimeFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto& [name, value] : saved_)
      if (const char* v = std::getenv(name)) value = v;
    ::setenv("XDG_CACHE_HOME", dir_.file("cache").c_str(), 1);
    ::unsetenv("XDG_RUNTIME_DIR");
  }
  void TearDown() override {
    for (auto& [name, value] : saved_)
      if (value)
        ::setenv(name, value->c_str(), 1);
      else
        ::unsetenv(name);
  }
  static fs::perms mode(const std::string& p) {
    return fs::symlink_status(p).permissions() & fs::perms::all;
  }

  TempDir dir_;
  std::pair<const char*, std::optional<std::string>> saved_[2] = {{"XDG_RUNTIME_DIR", {}},
                                                                  {"XDG_CACHE_HOME", {}}};
};

TEST_F(RuntimeFolder, UsesAPrivateRuntimeDirElseTheCacheFolder) {
  fs::create_directories(dir_.file("run"));
  fs::permissions(dir_.file("run"), fs::perms::owner_all);
  ::setenv("XDG_RUNTIME_DIR", dir_.file("run").c_str(), 1);
  EXPECT_EQ(platform::privateRuntimeFolder().value(), dir_.file("run"));

  // One others may enter is passed over; so is none at all.
  fs::permissions(dir_.file("run"), fs::perms::owner_all | fs::perms::others_exec);
  EXPECT_EQ(platform::privateRuntimeFolder().value(), dir_.file("cache/kelvo-runtime"));
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(platform::privateRuntimeFolder().value(), dir_.file("cache/kelvo-runtime"));
  EXPECT_EQ(mode(dir_.file("cache/kelvo-runtime")), fs::perms::owner_all);
}

TEST_F(RuntimeFolder, RefusesALinkOrAnOpenFolderInItsPlace) {
  fs::create_directories(dir_.file("cache"));
  fs::create_directories(dir_.file("elsewhere"));
  fs::permissions(dir_.file("elsewhere"), fs::perms::owner_all);
  fs::create_directory_symlink(dir_.file("elsewhere"), dir_.file("cache/kelvo-runtime"));
  EXPECT_FALSE(platform::privateRuntimeFolder()) << "a link is not followed";

  fs::remove(dir_.file("cache/kelvo-runtime"));
  fs::create_directories(dir_.file("cache/kelvo-runtime"));
  fs::permissions(dir_.file("cache/kelvo-runtime"),
                  fs::perms::owner_all | fs::perms::group_all | fs::perms::others_all);
  EXPECT_FALSE(platform::privateRuntimeFolder()) << "a folder others may write to is refused";
}

}  // namespace
}  // namespace kelvo
