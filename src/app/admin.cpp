#include "app/admin.h"

#include "app/methods.h"
#include "app/texts.h"

namespace kelvo {

void AdminCommands::bind(MethodTable& t) {
  t.addAdmin("SaveAdmin", &AdminCommands::SaveAdmin);
  t.addAdmin("Pack", &AdminCommands::Pack);
}

Status AdminCommands::SaveAdmin(AdminSettings) {
  if (app_.isBusy()) return fail(texts::kWaitForOperation);
  return fail(texts::kNotInThisBuild);
}

Status AdminCommands::Pack() {
  return fail(texts::kNotInThisBuild);
}

}  // namespace kelvo
