#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/targets.h"
#include "updater/model.h"
#include "updater/signature.h"

namespace kelvo::fuzz {

namespace {
const KeyPair& keys() {
  static const KeyPair k = NewKeys().value();
  return k;
}
}  // namespace

// Mode 0: the input is an envelope from anyone. Mode 1: the input is a
// payload signed with our key, so the reading of verified payloads is
// reached too.
int verifyTarget(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string envelope;
  if (data[0] % 2 == 0) {
    envelope.assign(rest);
  } else {
    auto signed_ = signPayload(rest, keys().Private);
    if (!signed_) std::abort();
    envelope = std::move(*signed_);
  }
  Manifest m;
  Manifest before = m;
  if (!Verify(envelope, keys().Public, m) && !(m == before)) std::abort();
  Config c;
  (void)Verify(envelope, keys().Public, c);
  (void)Verify(envelope, std::string_view(rest.substr(0, 44)), c);
  return 0;
}

}  // namespace kelvo::fuzz
