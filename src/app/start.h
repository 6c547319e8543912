// What the application starts from: the default records that newApp loads
// the stored ones over.
#pragma once

#include <string>

#include "updater/model.h"

namespace kelvo {

Config defaultConfig();
// `exeDir` is the folder of the running executable.
kelvo::Settings defaultSettings(const std::string& exeDir);
AdminSettings defaultAdminSettings();
InterfaceConfig defaultInterface();

}  // namespace kelvo
