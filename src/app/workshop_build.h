// The steps of a workshop build and publication: running the workshop's own
// tools, placing the built executables, and the plan that publishes a
// release.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "publisher/publish.h"
#include "updater/model.h"

namespace kelvo {

// The most of a failed tool's output that its error carries.
inline constexpr std::size_t kToolOutputTail = 8000;

// The workshop's tools, by their place in the workshop folder.
std::string workshopCMake(const std::string& root);
std::string workshopNode(const std::string& root);

// Refuses a workshop folder whose path the build tools cannot take: the
// build tool splits lists at ";" and breaks on "[", "]", "#", "<", ">", "|",
// "\", quotes and line breaks in its paths.
Status checkBuildRoot(const std::string& root);

// The release build's tree, kept in the toolchain's cache so that a release
// rebuilds only what changed since the last one.
std::string releaseTree(const std::string& root);

// Configures the release build of `version` in releaseTree(root), then
// builds the resource generator and runs it: it writes the version source
// that both executables are built with. The workshop path reaches the build
// tool only as arguments of their own, never inside a flags string that a
// shell or a list would split.
Status configureRelease(const Ctx& ctx, const std::string& root, const std::string& version);

// Runs `exe` with `args` in `workDir` and waits for it. The tool sees a fixed
// environment of its own, not the launcher's: a build takes no compiler
// flags, toolchain files or settings from whoever started the launcher. For
// the build tool (".../cmake/bin/cmake") its cache lives in the "build-cache"
// folder beside its root. Standard output and error are captured together;
// a failure carries their last kToolOutputTail bytes. Cancelling `ctx`
// kills the tool with everything it started and answers the cancellation.
Status buildCommand(const Ctx& ctx, const std::string& workDir, const std::string& exe,
                    const std::vector<std::string>& args);

// Copies `source` to `dest` through a checked temporary file beside it. When
// `dest` cannot be replaced (typically a running program), the copy gets the
// name with " " + version inserted before ".exe". Returns the path written.
Result<std::string> distributeEXE(const std::string& source, const std::string& dest,
                                  const std::string& version);

// What a publication answers when the release's executable is not the one
// built.
inline constexpr char kPlayerChanged[] = "EXE последней сборки изменён или отсутствует";

// The plan that publishes `config` (and, when `player` is not empty, that
// executable as the launcher update) under the profile's public address.
// The executable must still have the digest `playerHash`, the one recorded
// when it was built: the plan and the transfer, which checks every byte it
// sends against the plan, then carry exactly those bytes.
Result<publisher::Plan> workshopPlan(const std::string& configURL, const std::string& publicURL,
                                     const std::string& privateKey, const std::string& player,
                                     std::string_view playerHash, Config config);

std::string digestBytes(std::string_view bytes);

}  // namespace kelvo
