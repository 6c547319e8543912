// Administrator edition: the administrator's settings and the pack command.
#pragma once

#include <functional>

#include "app/app.h"

namespace kelvo {

// Changes the held administrator settings: `change` edits a copy of them,
// the copy is written to "admin.json" and only then held. The writers of
// the file take turns, each from the newest held settings, so the file
// always holds what memory holds. An error of `change` or of the write
// leaves both as they were.
Status storeAdmin(App& app, const std::function<Status(AdminSettings&)>& change);

class AdminCommands {
 public:
  explicit AdminCommands(App& app) : app_(app) {}

  Status SaveAdmin(AdminSettings a);
  // SaveAdmin of the held settings as `edit` changes them, with its checks.
  Status SaveAdminEdit(const std::function<void(AdminSettings&)>& edit);
  Status Pack();

  // Binds SaveAdmin, Pack (administrator rows).
  static void bind(MethodTable& table);

 private:
  App& app_;
};

}  // namespace kelvo
