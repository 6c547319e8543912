// The workshop folder and its release record, shared by the workshop
// commands and the player executables.
#pragma once

#include <string>

#include "app/app.h"

namespace kelvo {

// The workshop folder: the folder of the running executable or one of the
// four above it, else the saved `Workspace`; the first that holds both
// "prepare-ui.cjs" and the root build file, made absolute.
Result<std::string> workshopRoot(App& app);

struct ReleaseRead {
  WorkshopRelease record;  // absolute paths; what was decoded, also on error
  Status status;
};

// "backend/release.json" of the workshop folder. A missing file is an empty
// record and no error.
ReleaseRead readRelease(const std::string& root);

}  // namespace kelvo
