// Administrator edition: the administrator's settings and the pack command.
#pragma once

#include "app/app.h"

namespace kelvo {

class AdminCommands {
 public:
  explicit AdminCommands(App& app) : app_(app) {}

  Status SaveAdmin(AdminSettings a);
  Status Pack();

  // Binds SaveAdmin, Pack (administrator rows).
  static void bind(MethodTable& table);

 private:
  App& app_;
};

}  // namespace kelvo
