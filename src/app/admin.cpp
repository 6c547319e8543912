// Administrator commands. The player edition refuses each of them; the
// administrator's own work is added command family by command family.
#include "app/app.h"

namespace kelvo {

namespace {

constexpr char kAdminOnly[] = "Нужна программа администратора";
constexpr char kWaitForOperation[] = "Дождитесь завершения операции";
constexpr char kNotInThisBuild[] = "Эта команда ещё не поддерживается этой сборкой Kelvo Admin";

}  // namespace

Result<std::string> App::CreatePlayerExe(const std::string&) {
  if (!isAdmin()) return fail(kAdminOnly);
  if (isBusy()) return fail(kWaitForOperation);
  return fail(kNotInThisBuild);
}

Result<std::string> App::ExportConfig(const std::string&) {
  if (!isAdmin()) return fail(kAdminOnly);
  if (isBusy()) return fail(kWaitForOperation);
  return fail(kNotInThisBuild);
}

Status App::PrepareLauncher(const std::string&, const std::string&, const std::string&,
                            const std::string&) {
  if (!isAdmin()) return fail(kAdminOnly);
  if (isBusy()) return fail(kWaitForOperation);
  return fail(kNotInThisBuild);
}

Status App::SaveAdmin(AdminSettings) {
  if (!isAdmin()) return fail(kAdminOnly);
  if (isBusy()) return fail(kWaitForOperation);
  return fail(kNotInThisBuild);
}

Status App::Pack() {
  if (!isAdmin()) return fail(kAdminOnly);
  return fail(kNotInThisBuild);
}

Status App::UploadPackage() {
  if (!isAdmin()) return fail(kAdminOnly);
  return fail(kNotInThisBuild);
}

Result<std::string> App::TestUploadConnection() {
  if (!isAdmin()) return fail(kAdminOnly);
  return fail(kNotInThisBuild);
}

Result<std::string> App::ProbeUploadFingerprint() {
  if (!isAdmin()) return fail(kAdminOnly);
  return fail(kNotInThisBuild);
}

Result<WorkshopState> App::GetWorkshop() {
  // Without a workshop the page shows why and offers to choose one.
  WorkshopState ws;
  ws.Interface = defaultInterface();
  ws.Message = isAdmin() ? kNotInThisBuild : kAdminOnly;
  return ws;
}

Status App::SetWorkshopRoot(const std::string&) {
  if (!isAdmin() || isBusy()) return fail("Рабочую папку сейчас менять нельзя");
  return fail(kNotInThisBuild);
}

Status App::SaveInterface(InterfaceConfig) {
  if (isBusy()) return fail(kWaitForOperation);
  if (!isAdmin()) return fail(kAdminOnly);
  return fail(kNotInThisBuild);
}

Result<WorkshopRelease> App::BuildWorkshop() {
  if (!isAdmin()) return fail(kAdminOnly);
  return fail(kNotInThisBuild);
}

Status App::PublishWorkshop(bool) {
  if (!isAdmin()) return fail(kAdminOnly);
  return fail(kNotInThisBuild);
}

}  // namespace kelvo
