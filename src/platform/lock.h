// Exclusive file locks held by one process at a time: the client folder's
// update lock, the single-instance lock of the window and the workshop lock
// all take theirs here.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/files.h"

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
  FileLock(FileHandle fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  FileHandle fd_;
  std::string path_;
};

}  // namespace kelvo::platform
