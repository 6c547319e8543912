// The package builder: packs a prepared client folder into content-addressed
// compressed objects plus a signed manifest, reusing the objects of the
// previous package of the same kind when files did not change.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/context.h"
#include "base/error.h"
#include "updater/model.h"

namespace kelvo {

// Logs, dumps, screenshots and the launcher's own files: never packed,
// whatever a request lists.
const List<std::string>& alwaysExcluded();

// Checks that a package request names a known client profile ("interlude"
// or "classic") and a kind ("patch" or "full"); the errors ask the user to
// choose one.
Status checkProfileAndKind(std::string_view profile, std::string_view kind);

// Runs `hook` with a file's relative path right after the packer has taken
// its digest (when the file could be reused) and before it compresses or
// reuses it, on the thread that packs the file (tests change the file or
// cancel there); an empty function removes it.
void setAfterDigestHook(std::function<void(std::string_view path)> hook);

// Packs req.Source into the package folder req.Output (created when
// missing) and returns the path of the written "<kind>.manifest.json".
// Files are hashed and compressed on `workers` threads (0: one per core);
// the objects and the manifest do not depend on their number. Progress is
// reported through `progress` (may be empty) on the calling thread, file
// by file in list order, and the first fault in that order ends the run. A
// failed or cancelled run leaves no temporary object and keeps the previous
// manifest; objects already written stay, since they are complete and named
// by hash.
Result<std::string> Pack(const Ctx& ctx, std::string_view privateKey, const ProgressFn& progress,
                         const PackRequest& req, int workers = 0);

// The entries of the package folder's current manifest of req.Kind, keyed by
// content SHA-256 (the last entry wins for equal contents), when that
// manifest verifies with the key's public half, suits req.Profile and
// req.Kind and was made with the same compression preset. Empty otherwise;
// never fails.
std::unordered_map<std::string, File> previousObjects(const std::string& packageFolder,
                                                      std::string_view privateKey,
                                                      const PackRequest& req);

}  // namespace kelvo
