// Administrator edition: uploading packages to the hosting profiles.
#pragma once

#include <string>

#include "app/app.h"

namespace kelvo {

class UploadCommands {
 public:
  explicit UploadCommands(App& app) : app_(app) {}

  Status UploadPackage();
  Result<std::string> TestUploadConnection();
  Result<std::string> ProbeUploadFingerprint();

  // Binds UploadPackage, TestUploadConnection, ProbeUploadFingerprint
  // (administrator rows).
  static void bind(MethodTable& table);

 private:
  [[maybe_unused]] App& app_;
};

}  // namespace kelvo
