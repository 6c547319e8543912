// The player's settings, the download cache, the pickers and links.
#pragma once

#include <string>

#include "app/app.h"

namespace kelvo {

class SettingsCommands {
 public:
  explicit SettingsCommands(App& app) : app_(app) {}

  Status OpenURL(const std::string& url);
  Status SaveSettings(kelvo::Settings s);
  Result<std::string> ChooseFolder();
  Result<std::string> ChooseExe();
  Status ClearCache();

  // Binds OpenURL, SaveSettings, ChooseFolder, ChooseExe, ClearCache.
  static void bind(MethodTable& table);

 private:
  App& app_;
};

}  // namespace kelvo
