// The launcher replacing itself with a newer published build.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"

namespace kelvo {

class SelfUpdateCommands {
 public:
  explicit SelfUpdateCommands(App& app) : app_(app) {}

  Status SelfUpdate();
  Result<bool> AutoUpdateStartup();

  // Downloads and checks the announced launcher, starts the replacer and
  // asks the window to quit.
  Status stageSelf(const Ctx& op, const std::string& version, const std::string& url,
                   const std::string& sha256, std::int64_t size);

  // Binds SelfUpdate, AutoUpdateStartup.
  static void bind(MethodTable& table);

 private:
  App& app_;
};

// What the replacer needs from the system; tests replace the parts.
struct ReplacerHooks {
  // Starts a program detached and watches it for `watch`: its exit code
  // when it ended within that time (platform::startAndWatch).
  std::function<Result<std::optional<int>>(
      const std::string& program, const std::vector<std::string>& args, const std::string& workDir,
      std::chrono::milliseconds watch)>
      start;
  // Leaves the replacer's error where the next start of the launcher finds
  // it; called before the old launcher is started again.
  std::function<void(const Error&)> report;
  // How long the old launcher may take to end.
  std::chrono::milliseconds waitLimit{60000};
  // How long the new launcher is watched: one that fails within this time
  // is replaced by the old one again.
  std::chrono::milliseconds watch{5000};
};

// The checks of the hand-over arguments (target executable, staged file,
// digest, process id) that come before the replacer changes anything. The
// launcher makes them before it hands over, so that a hand-over the
// replacer would refuse never makes it quit.
Status checkHandOver(const std::vector<std::string>& args);

// The replacer step of a self-update ("--apply-update" and its arguments).
// Every failure is reported; when the old launcher is still whole at its
// path and no longer runs, it is started again.
Status applySelfUpdate(const std::vector<std::string>& args, const ReplacerHooks& hooks);

// The file a failed hand-over leaves its error in, in the user's private
// runtime folder.
inline constexpr char kHandOverErrorFile[] = "kelvo-selfupdate-error.txt";

}  // namespace kelvo
