// The launcher replacing itself with a newer published build.
#pragma once

#include <chrono>
#include <cstdint>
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

// The replacer step of a self-update ("--apply-update" and its arguments).
// `start` launches the new executable; `waitLimit` bounds the wait for the
// old process.
Status applySelfUpdate(const std::vector<std::string>& args, const ProcessStart& start,
                       std::chrono::milliseconds waitLimit = std::chrono::milliseconds(60000));

}  // namespace kelvo
