// An open folder as the starting point of paths that must stay inside it:
// every operation names an entry of the folder, or a "/"-separated path
// below it, and follows no symbolic link on the way. A folder swapped for a
// link after it was checked therefore cannot redirect a read, a write or a
// rename somewhere else.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/files.h"

namespace kelvo::platform {

// Why a walk to a folder stopped short of it.
enum class Blocked {
  None,
  Missing,    // a part of the path does not exist
  Link,       // a part of the path is a symbolic link
  NotFolder,  // a part of the path is a file, a pipe, a device...
};

// The room left on a file system, and which file system that is.
struct Space {
  std::uint64_t device = 0;    // the same number for folders on one file system
  std::int64_t available = 0;  // bytes this user may still write there
};

enum class LockKind { Shared, Exclusive };

class Folder {
 public:
  Folder() = default;
  Folder(Folder&&) noexcept = default;
  Folder& operator=(Folder&&) noexcept = default;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  // Opens the folder at `path`. Unless `followLink`, a link as its last part
  // is refused (Blocked::Link); the parts above it are followed.
  static Result<Folder> open(const std::string& path, bool followLink = false,
                             Blocked* blocked = nullptr);

  enum class Create { No, Missing };
  // The folder `rel` below this one ("" is this folder again), reached part
  // by part without following links. With Create::Missing, missing parts are
  // made with `mode`. When the walk stops short, `blocked` (if given) says
  // why.
  Result<Folder> folder(std::string_view rel, Create create = Create::No, unsigned mode = 0755,
                        Blocked* blocked = nullptr) const;

  // The entry `name` itself, not followed when it is a link.
  Result<FileInfo> info(std::string_view name) const;
  // Opens the regular file `name` for reading, never through a link and
  // never waiting (a named pipe there is refused), and tells what fstat saw
  // of it. Nothing is allocated unless it fails: the check of a client
  // folder calls it for every file.
  Result<FileHandle> openRead(std::string_view name, FileInfo& seen) const;
  // Creates the folder `name`; an existing entry fails with Code::Exists.
  Status makeFolder(std::string_view name, unsigned mode) const;
  // Renames the entry `name` to `toName` in `to` (which may be this folder),
  // replacing a file there. The error names `named` (by default the target).
  Status rename(std::string_view name, const Folder& to, std::string_view toName,
                std::string_view named = {}) const;
  // Deletes the file or link `name`; one that is already gone is not an
  // error.
  Status remove(std::string_view name) const;
  // Deletes `name` with everything below it, links themselves and never
  // what they point to; a missing one is not an error.
  Status removeTree(std::string_view name) const;
  // The entry names ("." and ".." left out), in no order.
  Result<std::vector<std::string>> list() const;
  // Makes the folder's entries (new names, renames) durable.
  Status sync() const;
  // Makes the contents of the regular file `name` durable (never through a
  // link) and returns its facts as they stand after the flush.
  Result<FileInfo> flushFile(std::string_view name) const;
  // Sets the permission bits of the regular file `name` (never through a
  // link).
  Status setMode(std::string_view name, unsigned mode) const;
  // The room left on the file system that holds this folder.
  Result<Space> space() const;
  // Locks the file `name` (made owner-only when missing, never followed as
  // a link, never deleted): the lock lasts while the returned handle is
  // open. Without `wait`, a conflicting lock held by someone else gives
  // nothing instead of waiting for it.
  Result<std::optional<FileHandle>> lockEntry(std::string_view name, LockKind kind,
                                              bool wait) const;
  // Changes the kind of a lock that lockEntry took, waiting when needed.
  static Status relock(const FileHandle& lock, LockKind kind);
  // Flushes every written file and folder of the file system that holds
  // this folder to stable storage.
  Status flushFileSystem() const;

  // The path the folder was reached by, for messages.
  const std::string& path() const { return path_; }
  // `path()` joined with a relative name, for messages.
  std::string pathOf(std::string_view rel) const;
  int fd() const { return fd_.get(); }
  bool valid() const { return fd_.valid(); }

 private:
  Folder(FileHandle fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  FileHandle fd_;
  std::string path_;
};

// Reads up to buf.size() bytes of an open file; 0 at its end. `path` names
// the file in an error.
Result<std::size_t> readSome(const FileHandle& fd, std::span<char> buf, std::string_view path);
// What fstat says of an open file now.
Result<FileInfo> infoOf(const FileHandle& fd, std::string_view path);

// Whether walks may let the kernel resolve a whole path in one call where it
// can (the default); off, every walk goes part by part as on kernels without
// that call. For tests of both ways.
void resolveInKernel(bool on);

}  // namespace kelvo::platform

namespace kelvo {

// Reads the whole file `name` of `dir` (not followed when it is a link).
Result<std::string> ReadFile(const platform::Folder& dir, std::string_view name);

// WriteAtomic inside an open folder: the temporary file, the rename and the
// flush all go through `dir`; a link named `name` is replaced, not followed.
// A failure to make the rename durable is reported (the new contents may
// then already stand under `name`).
Status WriteAtomic(const platform::Folder& dir, std::string_view name, std::string_view bytes);

template <class T>
Status WriteJSON(const platform::Folder& dir, std::string_view name, const T& record) {
  return WriteAtomic(dir, name, json::indented(record));
}

}  // namespace kelvo
