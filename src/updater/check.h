// The check phase of an update run: which listed files of a client folder
// already hold their listed contents.
#pragma once

#include <functional>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/folder.h"
#include "updater/file_index.h"
#include "updater/model.h"

namespace kelvo {

struct CheckedFile {
  bool exists = false;   // a regular file stands at the listed path
  bool current = false;  // it holds the listed contents (or is kept as the player has it)
  bool learnt = false;   // `state` below may be recorded in the index
  IndexedFile state;     // the file as it was confirmed, with its digest
};

struct CheckOptions {
  // Trusted without reading: files whose identity and state are those
  // recorded here with the listed digest. Null: every file is hashed.
  const FileIndex* trusted = nullptr;
  // Threads that hash besides the calling one; -1 for one per core.
  int helpers = -1;
};

// Checks the listed files of `m` in `client`, in list order, and reports
// the "checking" progress as each is settled, in that order. Files are read
// by one thread per core (the caller's among them), each opened once from
// its folder's handle without following a link. Fails with the first fault
// in list order: a link or a non-file at a listed path, an unreadable file,
// or the cancellation of `ctx`.
Result<std::vector<CheckedFile>> CheckClient(const Ctx& ctx, const platform::Folder& client,
                                             const Manifest& m, const CheckOptions& opt,
                                             const std::function<void(const Progress&)>& notify);

// Whether every file `index` lists stands in `client` exactly as recorded
// there (kept files: that they exist), by a look at each without reading
// it. False at the first that does not; fails only when `ctx` is cancelled.
Result<bool> StandsAsConfirmed(const Ctx& ctx, const platform::Folder& client,
                               const FileIndex& index);

}  // namespace kelvo
