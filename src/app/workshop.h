// Administrator edition: the workshop folder, its interface settings, and
// the build and publication of new launcher versions.
#pragma once

#include <string>

#include "app/app.h"

namespace kelvo {

class WorkshopCommands {
 public:
  explicit WorkshopCommands(App& app) : app_(app) {}

  Result<WorkshopState> GetWorkshop();
  Status SetWorkshopRoot(const std::string& folder);
  Status SaveInterface(InterfaceConfig ic);
  Result<WorkshopRelease> BuildWorkshop();
  Status PublishWorkshop(bool withExecutable);

  // Binds GetWorkshop, SetWorkshopRoot, SaveInterface, BuildWorkshop,
  // PublishWorkshop (administrator rows; the first three have answers of
  // their own in the player edition).
  static void bind(MethodTable& table);

 private:
  App& app_;
};

}  // namespace kelvo
