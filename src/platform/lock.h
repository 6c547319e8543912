// Exclusive file locks held by one process at a time: the client folder's
// update lock, the single-instance lock of the window and the workshop lock
// all take theirs here.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/files.h"
#include "platform/folder.h"

namespace kelvo::platform {

class FileLock {
 public:
  // Why acquire failed: the system's error number and the step that met it
  // ("open" or "lock"). A lock held by someone else is `busy()`.
  struct Failure {
    std::string_view op;
    int err = 0;
    bool busy() const;
    Error error(std::string_view path) const { return sysError(op, path, err); }
  };

  // Opens (creating with `mode`) and locks the file at `path` without
  // waiting. After locking, the path must still name the locked file: a
  // holder that released (and deleted) it meanwhile leaves a lock on a
  // nameless file, and the attempt starts over.
  static std::expected<FileLock, Failure> acquire(const std::string& path, unsigned mode = 0644);
  // The same for the file `name` of an open folder, which is never followed
  // as a link; the lock keeps its own handle of the folder to delete the
  // file by.
  static std::expected<FileLock, Failure> acquire(const Folder& dir, std::string_view name,
                                                  unsigned mode = 0644);

  FileLock(FileLock&& o) noexcept = default;
  FileLock& operator=(FileLock&& o) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() { release(); }

  // Deletes the file while still holding the lock, then closes it, so that
  // the next holder always locks a file that has a name. Idempotent.
  void release() noexcept;
  bool held() const { return fd_.valid(); }

 private:
  FileLock(FileHandle fd, std::string path, FileHandle dir = {})
      : fd_(std::move(fd)), path_(std::move(path)), dir_(std::move(dir)) {}
  FileHandle fd_;
  std::string path_;  // the name in `dir_` when that is open
  FileHandle dir_;
};

}  // namespace kelvo::platform
