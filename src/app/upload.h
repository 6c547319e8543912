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

// Uploads the package that the pack request describes (and, when asked,
// the configuration) to the selected hosting profile; the pack command
// calls it on its own operation after a successful pack with `AfterPack`.
Status uploadPackage(App& app, const Ctx& ctx, const AdminSettings& settings);

}  // namespace kelvo
