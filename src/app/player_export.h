// Administrator edition: player executables carrying the source settings,
// the configuration export and the registration of a new launcher version.
#pragma once

#include <string>

#include "app/app.h"

namespace kelvo {

class PlayerExportCommands {
 public:
  explicit PlayerExportCommands(App& app) : app_(app) {}

  Result<std::string> CreatePlayerExe(const std::string& folder);
  Result<std::string> ExportConfig(const std::string& folder);
  Status PrepareLauncher(const std::string& exe, const std::string& output,
                         const std::string& address, const std::string& version);

  // Binds CreatePlayerExe, ExportConfig, PrepareLauncher (administrator rows).
  static void bind(MethodTable& table);

 private:
  App& app_;
};

}  // namespace kelvo
