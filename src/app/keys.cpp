#include "app/keys.h"

#include <algorithm>
#include <mutex>

#include "base/base64.h"
#include "base/json.h"
#include "platform/files.h"
#include "updater/signature.h"

namespace kelvo {

namespace {
// Two calls at once must not both make a pair: the second would replace the
// file under keys the first already handed out.
std::mutex keysMu;
}  // namespace

Status ensureKeys(App& app) {
  std::lock_guard lock(keysMu);
  std::optional<Error> problem;
  bool present = false;
  app.withHeld([&](HeldRecords& h) {
    problem = h.keys.problem;
    present = !h.keys.privateKey.empty() && !h.keys.publicKey.empty();
  });
  if (problem) return fail(*problem);
  if (present) return {};
  KeyPair pair = TRY(NewKeys());
  KeyFile file = TRY(keyFileForNewKeys(pair.Public, pair.Private));
  TRY(WriteJSON(JoinPath(app.dataFolder(), "publisher-keys.json"), file));
  app.withHeld([&](HeldRecords& h) {
    h.keys.privateKey = pair.Private;
    h.keys.publicKey = pair.Public;
  });
  return {};
}

Status protectStoredKey(const std::string& path) {
  std::string text = TRY(ReadFile(path));
  KeyFile stored;
  TRY(json::parse(text, stored));
  // A plain key is the base64 text of its 64 bytes (88 characters); a
  // protected blob is longer.
  constexpr std::size_t kPlainText = 88, kPlainBytes = 64;
  if (stored.Private.size() != kPlainText) return {};
  std::string raw = base64Decode(stored.Private).value_or(std::string());
  const bool plain = raw.size() == kPlainBytes;
  std::ranges::fill(raw, '\0');
  if (!plain) return {};
  KeyFile file = TRY(keyFileForNewKeys(stored.Public, stored.Private));
  return WriteJSON(path, file);
}

HeldKeys heldKeys(App& app) {
  return app.withHeld([](HeldRecords& h) { return HeldKeys{h.keys.privateKey, h.keys.publicKey}; });
}

}  // namespace kelvo
