#include "app/player_export.h"

#include "app/methods.h"
#include "app/texts.h"

namespace kelvo {

void PlayerExportCommands::bind(MethodTable& t) {
  t.addAdmin("CreatePlayerExe", &PlayerExportCommands::CreatePlayerExe);
  t.addAdmin("ExportConfig", &PlayerExportCommands::ExportConfig);
  t.addAdmin("PrepareLauncher", &PlayerExportCommands::PrepareLauncher);
}

Result<std::string> PlayerExportCommands::CreatePlayerExe(const std::string&) {
  if (app_.isBusy()) return fail(texts::kWaitForOperation);
  return fail(texts::kNotInThisBuild);
}

Result<std::string> PlayerExportCommands::ExportConfig(const std::string&) {
  if (app_.isBusy()) return fail(texts::kWaitForOperation);
  return fail(texts::kNotInThisBuild);
}

Status PlayerExportCommands::PrepareLauncher(const std::string&, const std::string&,
                                             const std::string&, const std::string&) {
  if (app_.isBusy()) return fail(texts::kWaitForOperation);
  return fail(texts::kNotInThisBuild);
}

}  // namespace kelvo
