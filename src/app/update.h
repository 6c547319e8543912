// The configuration refresh and the update command.
#pragma once

#include <string>

#include "app/app.h"

namespace kelvo {

// The settings and the configuration in force, copied together, with the
// profile they select and its folder ("" when none is chosen).
struct ClientChoice {
  kelvo::Settings settings;
  Config config;
  Profile profile;
  std::string folder;
};
Result<ClientChoice> selectedClient(App& app);

// Refuses while the game the launcher started runs, or while another
// process uses files of the client folder.
Status refuseWhileGameRuns(App& app, const std::string& folder);

class UpdateCommands {
 public:
  explicit UpdateCommands(App& app) : app_(app) {}

  Status Refresh();
  Status RefreshStartup();
  Status StartUpdate(const std::string& mode);

  // Fetches and verifies the signed configuration as one operation that
  // gives up after `limit`; the source check uses it too.
  Status refresh(Ctx::Clock::duration limit);

  // Binds Refresh, RefreshStartup, StartUpdate.
  static void bind(MethodTable& table);

 private:
  App& app_;
};

}  // namespace kelvo
