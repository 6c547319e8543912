#include <cstdlib>
#include <string_view>

#include "fuzz/targets.h"
#include "updater/model.h"

namespace kelvo::fuzz {

namespace {
// Whatever the reader accepts, the writer must write and the reader must read
// back to the same record.
template <class T>
void roundTrip(std::string_view text) {
  T v;
  if (!json::parse(text, v)) return;
  std::string again = json::compact(v);
  T back;
  if (!json::parse(again, back) || !(back == v)) std::abort();
  if (json::compact(back) != again) std::abort();
}
}  // namespace

int jsonTarget(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  roundTrip<Manifest>(text);
  roundTrip<Config>(text);
  roundTrip<AdminSettings>(text);
  roundTrip<Settings>(text);
  roundTrip<SourceCheckReport>(text);
  (void)json::validate(text);
  return 0;
}

}  // namespace kelvo::fuzz
