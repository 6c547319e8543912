/*
 * Refuses to open a window and reports why, ignoring its arguments.
 */
#include "shell/window.h"

namespace kelvo::shell {

Status runWindow(App&, int, char**) {
  return fail("Окно программы недоступно в этой сборке");
}

}  // namespace kelvo::shell
