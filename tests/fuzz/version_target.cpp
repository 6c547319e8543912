#include <cstdlib>
#include <fstream>
#include <string>

#include "fuzz/targets.h"
#include "platform/platform.h"
#include "updater/version.h"

namespace kelvo::fuzz {

// The version inside a downloaded launcher is read before the file is
// trusted: the input is the whole executable, ELF or PE. A version read back
// is always a valid version text.
int versionTarget(const std::uint8_t* data, std::size_t size) {
  static const std::string path =
      "/tmp/kelvo-fuzz-version-" + std::to_string(platform::processId());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto v = executableVersion(path);
  if (v && !versionParts(*v).valid) std::abort();
  return 0;
}

}  // namespace kelvo::fuzz
