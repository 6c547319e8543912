#include "app/keys.h"

#include <mutex>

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

HeldKeys heldKeys(App& app) {
  return app.withHeld([](HeldRecords& h) { return HeldKeys{h.keys.privateKey, h.keys.publicKey}; });
}

}  // namespace kelvo
