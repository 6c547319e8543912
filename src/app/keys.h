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

// Rewrites the key file at `path` with its private key protected when it
// holds that key in the clear (a plain base64 key, as written by hand or by
// older versions). Any other file is left as it is.
Status protectStoredKey(const std::string& path);

// Both keys as held, after ensureKeys.
struct HeldKeys {
  std::string privateKey;
  std::string publicKey;
};
HeldKeys heldKeys(App& app);

}  // namespace kelvo
