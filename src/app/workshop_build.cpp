#include "app/workshop_build.h"

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "app/texts.h"
#include "base/sha256.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "publisher/settings.h"
#include "updater/rules.h"
#include "updater/signature.h"
#include "updater/version.h"

namespace kelvo {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBuildFailed = "Ошибка сборки: %w\n%s";
constexpr char kCopyUnchecked[] = "Не удалось проверить копию EXE";
constexpr char kAddressMismatch[] =
    "Адрес launcher.json не совпадает с выбранным хостингом. Проверьте публичный адрес профиля";

// The folders that every tool finds its helpers in: its own folder first,
// then the system's, never the caller's PATH.
constexpr char kSystemPath[] = "/usr/local/bin:/usr/bin:/bin";

bool isBuildTool(const fs::path& exe) {
  return exe.filename() == "cmake" && exe.parent_path().filename() == "bin" &&
         exe.parent_path().parent_path().filename() == "cmake";
}

// The tool's whole environment. Nothing of the launcher's own environment
// passes except the home and temporary folders, so that compiler flags,
// toolchain files, generators or cache settings set for other work cannot
// change what a release is built from.
std::vector<std::string> toolEnvironment(const fs::path& exe, const std::string& workDir) {
  std::vector<std::string> env;
  std::string path = exe.parent_path().string();
  if (isBuildTool(exe)) {
    // The toolchain's root holds "bin"; the script runner and the cache lie
    // beside it in ".tools".
    const fs::path root = exe.parent_path().parent_path();
    const fs::path tools = root.parent_path();
    path += ":" + (tools / "node").string();
    const fs::path cache = tools / "build-cache";
    env.push_back("CCACHE_DIR=" + (cache / "ccache").string());
    env.push_back("CCACHE_BASEDIR=" + workDir);
    env.push_back("CMAKE_BUILD_PARALLEL_LEVEL=" +
                  std::to_string(std::max(1u, std::thread::hardware_concurrency())));
  }
  env.push_back("PATH=" + path + ":" + kSystemPath);
  env.push_back("LANG=C.UTF-8");
  for (const char* name : {"HOME", "TMPDIR"})
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  return env;
}

Error toolFailed(const Error& why, std::string output) {
  if (output.size() > kToolOutputTail) output.erase(0, output.size() - kToolOutputTail);
  return Error::wrap(kBuildFailed, why, output);
}

// Removes a temporary file on every way out.
struct TempFile {
  std::string path;
  ~TempFile() {
    if (!path.empty()) (void)platform::removeFile(path);
  }
};

}  // namespace

std::string workshopCMake(const std::string& root) {
  return platform::joinNative(root, ".tools/cmake/bin/cmake");
}

std::string workshopNode(const std::string& root) {
  return platform::joinNative(root, ".tools/node/node");
}

Status checkBuildRoot(const std::string& root) {
  for (char c : root) {
    if (c == '\n' || c == '\r') return fail(texts::kWorkshopPathUnusable, "перевод строки");
    if (std::string_view(";#[]<>|\\\"").find(c) != std::string_view::npos)
      return fail(texts::kWorkshopPathUnusable, "«" + std::string(1, c) + "»");
  }
  return {};
}

std::string releaseTree(const std::string& root) {
  return platform::joinNative(root, ".tools/build-cache/release");
}

Status configureRelease(const Ctx& ctx, const std::string& root, const std::string& version) {
  const std::string cmake = workshopCMake(root);
  const std::string tree = releaseTree(root);
  TRY(buildCommand(
      ctx, root, cmake,
      {"-S", root, "-B", tree, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
       // Symbol tables and debug information stay out of the executables,
       // and so does the workshop's own path: the project maps it away in
       // every compile (KELVO_TRIM_PREFIX).
       "-DCMAKE_EXE_LINKER_FLAGS=-s", "-DKELVO_TRIM_PREFIX=" + root,
       "-DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF", "-DKELVO_TESTS=OFF", "-DKELVO_BENCH=OFF",
       "-DKELVO_VERSION=" + version,
       "-DKELVO_VERSION_SOURCE=" +
           platform::joinNative(root, "build/resources/version_resource.cpp"),
       "-DKELVO_PLAYER_TEMPLATE=" + platform::joinNative(root, "build/player-template.exe")}));
  TRY(buildCommand(ctx, root, cmake, {"--build", tree, "--target", "kelvo-resources"}));
  return buildCommand(ctx, root, platform::joinNative(tree, "kelvo-resources"),
                      {root, "--version", version});
}

Status buildCommand(const Ctx& ctx, const std::string& workDir, const std::string& exe,
                    const std::vector<std::string>& args) {
  TRY(ctx.check());
  platform::ChildProcess::Options options{.env = toolEnvironment(exe, workDir),
                                          .cleanEnv = true,
                                          .captureOutput = true,
                                          .captureErrors = true,
                                          .workDir = workDir,
                                          .ownGroup = true};
  auto child = platform::ChildProcess::start(exe, args, options);
  if (!child) return fail(toolFailed(child.error(), ""));
  std::string output;
  Result<int> status = 0;
  {
    // Until the tool has been collected, a cancellation ends it with
    // everything it started: its process group, its descendants and
    // whatever still holds its output. The output may end long before the
    // tool does, and a process of its own session may keep it open after.
    Ctx::Registration stop = ctx.onCancel([&c = *child] { c.killAll(); });
    char buf[65536];
    for (;;) {
      auto n = child->read(buf);
      if (!n || *n == 0) break;
      output.append(buf, *n);
      if (output.size() > 8 * kToolOutputTail) output.erase(0, output.size() - kToolOutputTail);
    }
    status = child->wait();
  }
  if (ctx.done()) return fail(*ctx.err());
  if (!status) return fail(toolFailed(status.error(), std::move(output)));
  if (*status == -1)
    return fail(toolFailed(Error("процесс остановлен сигналом"), std::move(output)));
  if (*status != 0)
    return fail(toolFailed(Error(strf("код завершения %d", *status)), std::move(output)));
  return {};
}

Result<std::string> distributeEXE(const std::string& source, const std::string& dest,
                                  const std::string& version) {
  const std::string dir = fs::path(dest).parent_path().string();
  TRY(MakeFolders(dir, 0755));
  const FileDigest want = TRY(DigestContext(Ctx::background(), source));
  TempFile temp{platform::joinNative(dir, ".kelvo-distribute-" + randomDecimal() + ".tmp")};
  {
    auto created = TRY(FileWriter::create(temp.path, FileWriter::Mode::Exclusive, 0755));
    TRY(created.close());
  }
  TRY(copyFile(source, temp.path));
  auto copied = DigestContext(Ctx::background(), temp.path);
  if (!copied || copied->SHA256 != want.SHA256) return fail(kCopyUnchecked);
  // The copy keeps the source's permission to run.
  TRY(platform::makeExecutable(temp.path));
  if (platform::renamePath(temp.path, dest)) {
    temp.path.clear();
    return dest;
  }
  std::string alternative = dest;
  if (alternative.ends_with(".exe")) alternative.resize(alternative.size() - 4);
  alternative += " " + version + ".exe";
  TRY(platform::renamePath(temp.path, alternative));
  temp.path.clear();
  return alternative;
}

Result<publisher::Plan> workshopPlan(const std::string& configURL, const std::string& publicURL,
                                     const std::string& privateKey, const std::string& player,
                                     std::string_view playerHash, Config config) {
  const std::string root = TRY(publisher::PublicRoot(publicURL));
  if (configURL != root + "/launcher.json") return fail(kAddressMismatch);
  publisher::Plan plan;
  if (!player.empty()) {
    const std::string version = TRY(executableVersion(player));
    const FileDigest digest = TRY(DigestContext(Ctx::background(), player));
    if (digest.SHA256 != playerHash) return fail(kPlayerChanged);
    const std::string name = "Kelvo-Updater-" + version + ".exe";
    config.Launcher = LauncherUpdate{
        .Version = version, .URL = root + "/" + name, .SHA256 = digest.SHA256, .Size = digest.Size};
    plan.Files.push_back(publisher::Asset{
        .Local = player, .Remote = name, .Hash = digest.SHA256, .Size = digest.Size});
  }
  TRY(ValidateConfig(config));
  std::string signedBytes = TRY(Sign(config, privateKey));
  const auto size = static_cast<std::int64_t>(signedBytes.size());
  plan.Files.push_back(publisher::Asset{.Remote = "launcher.json",
                                        .Hash = digestBytes(signedBytes),
                                        .Size = size,
                                        .Data = std::move(signedBytes)});
  for (const publisher::Asset& a : plan.Files)
    plan.Total += a.Size;
  plan.Config = std::move(config);
  plan.ConfigURL = configURL;
  return plan;
}

std::string digestBytes(std::string_view bytes) {
  return Sha256::hexOf(bytes);
}

}  // namespace kelvo
