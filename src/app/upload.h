// Administrator edition: uploading packages to the hosting profiles.
#pragma once

#include <string>

#include "app/app.h"

namespace kelvo {

class UploadCommands {
 public:
  explicit UploadCommands(App& app) : app_(app) {}

  // Starts the upload of the last built package as a background operation.
  Status UploadPackage();
  // Logs in to the selected profile and checks its folder; writes nothing.
  Result<std::string> TestUploadConnection();
  // The selected SFTP profile's host key fingerprint; needs no password.
  Result<std::string> ProbeUploadFingerprint();

  // Binds UploadPackage, TestUploadConnection, ProbeUploadFingerprint
  // (administrator rows).
  static void bind(MethodTable& table);

 private:
  App& app_;
};

// The selected profile with its clear password filled in (in memory only).
Result<UploadServer> uploadServer(const UploadSettings& upload);

// Uploads the package that the settings' pack request names to the selected
// profile: the local copies of the signed documents and, with the
// configuration, the bootstrap record are written to the output folder
// first; after a publication that included the configuration the settings
// are stored and held with the published configuration. Runs on the
// operation's task with its context; `settings` is the operation's copy.
Status uploadPackage(App& app, const Ctx& ctx, const AdminSettings& settings);

}  // namespace kelvo
