#include "app/methods.h"

#include "app/admin.h"
#include "app/launch.h"
#include "app/player_export.h"
#include "app/selfupdate.h"
#include "app/settings.h"
#include "app/texts.h"
#include "app/update.h"
#include "app/upload.h"
#include "app/workshop.h"

namespace kelvo {

Status refuseAdministratorMethod(App&) {
  return fail(texts::kAdminOnly);
}

const MethodHandler* MethodTable::find(std::string_view name) const {
  for (const auto& [n, handler] : rows_)
    if (n == name) return &handler;
  return nullptr;
}

std::vector<std::string> MethodTable::names() const {
  std::vector<std::string> out;
  out.reserve(rows_.size());
  for (const auto& [n, _] : rows_)
    out.push_back(n);
  return out;
}

void MethodTable::put(std::string name, MethodHandler handler) {
  rows_.emplace_back(std::move(name), std::move(handler));
}

MethodTable assembleMethods(std::string_view kind) {
  MethodTable t(kind);
  App::bind(t);                 // State, Cancel, WindowMinimize, WindowToggleMaximize, WindowClose
  SettingsCommands::bind(t);    // OpenURL, SaveSettings, ChooseFolder, ChooseExe, ClearCache
  UpdateCommands::bind(t);      // Refresh, RefreshStartup, StartUpdate
  LaunchCommands::bind(t);      // Launch
  SelfUpdateCommands::bind(t);  // SelfUpdate, AutoUpdateStartup
  PlayerExportCommands::bind(t);  // CreatePlayerExe, ExportConfig, PrepareLauncher
  AdminCommands::bind(t);         // SaveAdmin, Pack
  UploadCommands::bind(t);        // UploadPackage, TestUploadConnection, ProbeUploadFingerprint
  WorkshopCommands::bind(t);      // GetWorkshop, SetWorkshopRoot, SaveInterface, BuildWorkshop,
                                  // PublishWorkshop
  return t;
}

}  // namespace kelvo
