// The workshop folder and the files in its "backend" folder: the interface
// settings, the latest release record, the next version number and the
// build lock. Shared by the workshop commands and the player executables.
#pragma once

#include <optional>
#include <string>

#include "app/app.h"
#include "platform/lock.h"

namespace kelvo {

// The workshop folder: the folder of the running executable or one of the
// four above it, else the saved `Workspace`; the first that holds both
// "prepare-ui.cjs" and the root build file, made absolute.
Result<std::string> workshopRoot(App& app);

// True when `dir` directly holds both marker files.
bool isWorkshopFolder(const std::string& dir);

// The interface settings of the workshop: "backend/interface.json" read over
// a copy of `held` (or the defaults when there is none). A missing file is
// created with that starting value.
Result<InterfaceConfig> readInterface(const std::string& root,
                                      const std::optional<InterfaceConfig>& held);

struct ReleaseRead {
  WorkshopRelease record;  // absolute paths; what was decoded, also on error
  Status status;
};

// "backend/release.json" of the workshop folder. A missing file is an empty
// record and no error.
ReleaseRead readRelease(const std::string& root);

// The record with each path inside the workshop folder made relative to it
// ("/"-separated); paths outside it stay absolute.
WorkshopRelease portableRelease(const std::string& root, WorkshopRelease r);

// The version after the highest of the launcher's own, the held
// configuration's launcher, the workshop's latest release and every release
// folder.
Result<std::string> nextWorkshopVersion(const std::string& root, const std::string& own,
                                        const std::string& configured);

// Keeps other builds out of the workshop folder while it lives. The lock is
// the open, locked "backend/build.lock", so a file left by a crash never
// blocks; releasing deletes it.
class WorkshopLock {
 public:
  explicit WorkshopLock(platform::FileLock lock) : lock_(std::move(lock)) {}
  void unlock() { lock_.release(); }

 private:
  platform::FileLock lock_;
};
Result<WorkshopLock> lockWorkshop(const std::string& root);

}  // namespace kelvo
