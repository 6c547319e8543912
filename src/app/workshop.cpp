#include "app/workshop.h"

#include "app/methods.h"
#include "app/start.h"
#include "app/texts.h"

namespace kelvo {

namespace {

constexpr char kRootLocked[] = "Рабочую папку сейчас менять нельзя";

// Without a workshop the page shows why and offers to choose one.
WorkshopState noWorkshop(const char* why) {
  WorkshopState ws;
  ws.Interface = defaultInterface();
  ws.Message = why;
  return ws;
}

}  // namespace

void WorkshopCommands::bind(MethodTable& t) {
  // The player edition answers the workshop page with a state that says why
  // there is none, refuses a workshop folder with the same text as a busy
  // administrator, and refuses interface settings after the busy check.
  t.addAdmin("GetWorkshop", &WorkshopCommands::GetWorkshop,
             [](App&) -> Result<WorkshopState> { return noWorkshop(texts::kAdminOnly); });
  t.addAdmin("SetWorkshopRoot", &WorkshopCommands::SetWorkshopRoot,
             [](App&) -> Status { return fail(kRootLocked); });
  t.addAdmin("SaveInterface", &WorkshopCommands::SaveInterface, [](App& app) -> Status {
    if (app.isBusy()) return fail(texts::kWaitForOperation);
    return refuseAdministratorMethod(app);
  });
  t.addAdmin("BuildWorkshop", &WorkshopCommands::BuildWorkshop);
  t.addAdmin("PublishWorkshop", &WorkshopCommands::PublishWorkshop);
}

Result<WorkshopState> WorkshopCommands::GetWorkshop() {
  return noWorkshop(texts::kNotInThisBuild);
}

Status WorkshopCommands::SetWorkshopRoot(const std::string&) {
  if (app_.isBusy()) return fail(kRootLocked);
  return fail(texts::kNotInThisBuild);
}

Status WorkshopCommands::SaveInterface(InterfaceConfig) {
  if (app_.isBusy()) return fail(texts::kWaitForOperation);
  return fail(texts::kNotInThisBuild);
}

Result<WorkshopRelease> WorkshopCommands::BuildWorkshop() {
  return fail(texts::kNotInThisBuild);
}

Status WorkshopCommands::PublishWorkshop(bool) {
  return fail(texts::kNotInThisBuild);
}

}  // namespace kelvo
