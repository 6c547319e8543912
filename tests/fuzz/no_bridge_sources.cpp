// The fuzz build has no page tree: the bridge scripts are empty there.
#include "shell/pages.h"

namespace kelvo::shell {
std::span<const EmbeddedFile> bridgeSources() {
  return {};
}
}  // namespace kelvo::shell
