#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "base/sha256.h"
#include "fuzz/targets.h"
#include "launcherfile/trailer.h"
#include "platform/platform.h"

namespace kelvo::fuzz {

namespace {
std::string scratchPath() {
  static const std::string p = "/tmp/kelvo-fuzz-trailer-" + std::to_string(platform::processId());
  return p;
}
}  // namespace

// Mode 0: the input is a whole executable. Mode 1: the input is the settings
// record, wrapped in a correct trailer, so decoding and validation are
// reached too.
int trailerTarget(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string file;
  if (data[0] % 2 == 0) {
    file.assign(rest);
  } else {
    file = "MZ template";
    file.append(rest);
    auto n = static_cast<std::uint32_t>(rest.size());
    for (int i = 0; i < 4; ++i)
      file.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
    Sha256 h;
    h.update(rest);
    file += h.raw();
    file += launcherfile::kMagic;
  }
  {
    std::ofstream out(scratchPath(), std::ios::binary | std::ios::trunc);
    out.write(file.data(), static_cast<std::streamsize>(file.size()));
  }
  auto r = launcherfile::Read(scratchPath());
  if (r.status && (r.record.ConfigURL.empty() || r.record.PublicKey.empty())) std::abort();
  if (!r.status && r.status.error().is(Code::NoSettings) && data[0] % 2 == 1 &&
      file.size() >= launcherfile::kTrailerSize)
    std::abort();  // a well-formed trailer is never "no settings"
  return 0;
}

}  // namespace kelvo::fuzz
