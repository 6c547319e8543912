// The release build's first steps, run for real in a workshop whose folder
// name holds a space, "$" and a backtick command: the build tool configures
// the copied source tree, the compiler builds the resource generator and the
// generator runs. The folder stays one path everywhere and nothing in its
// name is run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "app/workshop_build.h"
#include "platform/platform.h"
#include "support/temp_dir.h"

namespace kelvo::testing {
namespace {

namespace fs = std::filesystem;

// Runs a program to its end; its exit code, and its output in `out`.
int run(const std::string& program, const std::vector<std::string>& args, std::string* out) {
  auto child =
      platform::ChildProcess::start(program, args, {.captureOutput = true, .captureErrors = true});
  EXPECT_TRUE(child) << child.error().message();
  if (!child) return -1;
  std::string text;
  char buf[4096];
  for (auto n = child->read(buf); n && *n > 0; n = child->read(buf))
    text.append(buf, *n);
  if (out) *out = text;
  auto status = child->wait();
  return status ? *status : -1;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    out.push_back(line);
  return out;
}

// The repository's files as git sees them, the page libraries linked in and
// the tools linked by the repository's own script.
void copySources(const std::string& root) {
  std::string listed;
  ASSERT_EQ(run("git",
                {"-C", KELVO_SOURCE_DIR, "-c", "core.quotepath=off", "ls-files", "--cached",
                 "--others", "--exclude-standard"},
                &listed),
            0)
      << listed;
  for (const std::string& rel : lines(listed)) {
    const fs::path from = fs::path(KELVO_SOURCE_DIR) / rel;
    if (!fs::is_regular_file(fs::symlink_status(from))) continue;  // deleted or a link
    fs::create_directories((fs::path(root) / rel).parent_path());
    fs::copy_file(from, fs::path(root) / rel);
  }
  fs::create_directory_symlink(fs::canonical(fs::path(KELVO_SOURCE_DIR) / "node_modules"),
                               fs::path(root) / "node_modules");
  std::string out;
  ASSERT_EQ(run("/bin/bash", {root + "/scripts/workshop-tools.sh", root}, &out), 0) << out;
}

TEST(WorkshopPaths, FolderWithSpacesDollarsAndBackticksStaysOnePath) {
  TempDir dir;
  // The command in the name would leave this file behind if a shell ran it.
  const std::string home = dir.file("home");
  const std::string ran = home + "-ran";
  fs::create_directories(home);
  const std::string root = dir.file("work shop $HOME `touch $HOME-ran`");
  copySources(root);
  ASSERT_FALSE(::testing::Test::HasFailure());
  ASSERT_TRUE(checkBuildRoot(root));

  const std::string savedHome = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", home.c_str(), 1);
  Status configured = configureRelease(Ctx::background(), root, "0.1.17");
  ::setenv("HOME", savedHome.c_str(), 1);
  ASSERT_TRUE(configured) << configured.error().message();
  EXPECT_FALSE(fs::exists(ran));
  // The generator ran with the folder as its argument and wrote there.
  EXPECT_TRUE(fs::exists(root + "/build/resources/version_resource.cpp"));

  // The generator's compile as the build hands it to the shell: the shell
  // takes it apart into the compiler's arguments, and the prefix map is one
  // of them, naming the folder exactly.
  std::string commands;
  ASSERT_EQ(run(root + "/.tools/cmake/bin/ninja",
                {"-C", releaseTree(root), "-t", "commands", "kelvo-resources"}, &commands),
            0)
      << commands;
  std::string compile;
  for (const std::string& line : lines(commands))
    if (line.find("main.cpp.o") != std::string::npos && line.find(" -c ") != std::string::npos)
      compile = line;
  ASSERT_FALSE(compile.empty()) << commands;
  std::string args;
  ::setenv("HOME", home.c_str(), 1);
  const int printed = run("/bin/sh", {"-c", "printf '%s\\n' " + compile}, &args);
  ::setenv("HOME", savedHome.c_str(), 1);
  ASSERT_EQ(printed, 0) << args;
  EXPECT_FALSE(fs::exists(ran));
  const std::vector<std::string> given = lines(args);
  EXPECT_NE(std::find(given.begin(), given.end(), "-ffile-prefix-map=" + root + "/="), given.end())
      << args;
}

}  // namespace
}  // namespace kelvo::testing
