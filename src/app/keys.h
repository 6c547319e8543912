// The publisher's signing key pair of the administrator edition.
#pragma once

#include <string>

#include "app/app.h"

namespace kelvo {

// Makes sure the application holds a key pair: when either key is missing a
// new pair is made, written to publisher-keys.json (owner-only, in one piece)
// and only then kept. A key file that exists but could not be used is an
// error here; it is never replaced by a new pair.
Status ensureKeys(App& app);

// Both keys as held, after ensureKeys.
struct HeldKeys {
  std::string privateKey;
  std::string publicKey;
};
HeldKeys heldKeys(App& app);

}  // namespace kelvo
