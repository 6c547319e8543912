// Where a player launcher's releases come from, and the source check.
#pragma once

#include <optional>
#include <string>

#include "app/app.h"

namespace kelvo {

struct BootstrapResult {
  Bootstrap record;
  std::string label;
  std::optional<Error> error;
};
// Resolves the release source: the executable's settings trailer, else
// kelvo-bootstrap.json beside it, else the saved source.json.
BootstrapResult loadPlayerBootstrap(const std::string& exePath, const std::string& dataDir);

// The source check mode: refreshes the configuration, reads every patch
// manifest it names and writes the report to `reportPath`.
void checkSource(App& app, const std::string& reportPath);

}  // namespace kelvo
