// Files and folders: the one owner of an open descriptor, file streams,
// whole-file reads and atomic writes, folder listing and the few file system
// facts the updater asks for.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/json.h"

namespace kelvo {

namespace platform {
class Folder;
}

// The size of the buffers that stream file contents (hashing, packing,
// copying).
inline constexpr std::size_t kStreamBufferSize = 256 * 1024;

// Owns an open descriptor of the system and closes it once.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) noexcept : fd_(fd) {}
  FileHandle(FileHandle&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FileHandle& operator=(FileHandle&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes without reporting.
  void reset() noexcept;
  // Gives the descriptor up without closing it.
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes and reports what the system said; `path` names the file in the
  // error.
  Status close(std::string_view path);

 private:
  int fd_ = -1;
};

// A regular file's bytes mapped read-only, without copying them. Only for
// files that are replaced whole (written beside and renamed over), never
// changed in place: the pages then stay those of the file that was opened,
// whereas a mapped file cut short under the reader would fault it.
class MappedFile {
 public:
  // Refuses a link at `path`.
  static Result<MappedFile> open(const std::string& path);
  MappedFile() = default;
  MappedFile(MappedFile&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  MappedFile& operator=(MappedFile&& o) noexcept {
    if (this != &o) {
      reset();
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
    }
    return *this;
  }
  ~MappedFile() { reset(); }
  std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }

 private:
  void reset() noexcept;
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

class FileReader : public Reader {
 public:
  enum class Follow { Links, NoLinks };
  // NoLinks refuses a path whose last part is a symbolic link.
  static Result<FileReader> open(const std::string& path, Follow follow = Follow::Links);
  // Opens the file `name` of an open folder, never through a link. The open
  // never waits (a named pipe there is refused, not read).
  static Result<FileReader> openIn(const platform::Folder& dir, std::string_view name);
  Result<std::size_t> read(std::span<char> buf) override;
  // Reads up to buf.size() bytes at `offset` without moving the position.
  Result<std::size_t> readAt(std::int64_t offset, std::span<char> buf);
  // The size of the opened file.
  Result<std::int64_t> size();
  const std::string& path() const { return path_; }

 private:
  FileReader(FileHandle fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  FileHandle fd_;
  std::string path_;
};

class FileWriter : public ClosableWriter {
 public:
  // Append keeps what the file holds and writes after it.
  enum class Mode { Truncate, Exclusive, Append };
  static Result<FileWriter> create(const std::string& path, Mode mode = Mode::Truncate,
                                   unsigned perms = 0644);
  // Creates the file `name` in an open folder; a link named `name` is
  // refused, not followed.
  static Result<FileWriter> createIn(const platform::Folder& dir, std::string_view name,
                                     Mode mode = Mode::Truncate, unsigned perms = 0644);
  // closes without reporting when destroyed; call close() to see errors
  Status write(std::string_view data) override;
  Status sync();
  Status close() override;
  const std::string& path() const { return path_; }

 private:
  FileWriter(FileHandle fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  FileHandle fd_;
  std::string path_;
};

// Who may read a written file. OwnerOnly: the file 0600 and the folders
// made for it 0700, for settings, keys and anything else of the user's own.
// Public: 0644 and 0755 under the user's umask, for documents meant to be
// served to others (signed manifests, launcher.json, bootstrap records).
enum class Visibility { OwnerOnly, Public };

// Replaces the file at `path` with exactly `bytes`: a temporary
// ".kelvo-write-<random>" file beside it is written, flushed to stable storage
// and renamed over the target. Missing folders are created. On any failure
// the target is left as it was and no temporary file remains.
Status WriteAtomic(const std::string& path, std::string_view bytes,
                   Visibility visibility = Visibility::OwnerOnly);

// Writes a record in the indented form through WriteAtomic.
template <class T>
Status WriteJSON(const std::string& path, const T& record,
                 Visibility visibility = Visibility::OwnerOnly) {
  return WriteAtomic(path, json::indented(record), visibility);
}

// Reads a whole file.
Result<std::string> ReadFile(const std::string& path);

// Creates a folder and its missing parents with the given permission bits.
Status MakeFolders(const std::string& dir, unsigned mode);

// `folder` + "/" + `rel`, without doubling a trailing slash.
std::string JoinPath(const std::string& folder, std::string_view rel);

// A random decimal number for unique temporary names.
std::string randomDecimal();

}  // namespace kelvo

namespace kelvo::platform {

// What a path names, as far as the updater cares.
struct FileInfo {
  enum class Kind { Missing, Regular, Folder, Link, Other };
  Kind kind = Kind::Missing;
  std::int64_t size = 0;
  std::int64_t modifiedNs = 0;  // last modification, nanoseconds since the epoch
  std::uint64_t inode = 0;      // the file's number within its file system
  unsigned mode = 0;            // the permission bits (07777)
  std::uint64_t device = 0;     // the file system's number
  std::int64_t changedNs = 0;   // last change of contents or attributes (ctime)

  bool exists() const { return kind != Kind::Missing; }
  bool operator==(const FileInfo&) const = default;
};

enum class Links { Follow, Stat };
// The facts about `path`. A path that does not exist (or runs through a
// non-folder) is Kind::Missing, not an error. With Links::Stat a symbolic
// link is reported as Kind::Link; errors then name the operation "lstat".
Result<FileInfo> fileInfo(const std::string& path, Links links = Links::Follow);

// Whether two paths name one file, links followed: the same file system and
// the same file number there. False when either does not exist.
Result<bool> sameFile(const std::string& a, const std::string& b);

// The permission bits (07777) of a file or folder, links followed.
Result<unsigned> fileMode(const std::string& path);

// The entry names of a folder ("." and ".." left out), in no order.
Result<std::vector<std::string>> listFolder(const std::string& dir);

// Creates one folder; an existing one fails with Code::Exists.
Status makeFolder(const std::string& dir, unsigned mode);

// Renames `from` to `to`, replacing a file there. The error names `named`
// (by default `to`).
Status renamePath(const std::string& from, const std::string& to, std::string_view named = {});

// Deletes a file; one that is already gone is not an error.
Status removeFile(const std::string& path);

// Deletes an empty folder; one that is not empty is left and reported.
Status removeFolder(const std::string& dir);

// Changes the permission bits of a file or folder.
Status setMode(const std::string& path, unsigned mode);

// Makes the folder entries of `dir` (new names, renames) durable.
void syncFolder(const std::string& dir);

// Fills `out` from the system's secure random source.
Status randomBytes(std::span<char> out);

}  // namespace kelvo::platform

namespace kelvo::platform {

// ---- lower-level access, for tools and tests that need a named pipe or a
// file in a particular state ----

enum class Access { Read, Write, ReadWrite };
// Opens an existing file (or named pipe). With `nonBlocking`, opening and
// the transfers that follow never wait.
Result<FileHandle> openFile(const std::string& path, Access access, bool nonBlocking = false);
// Writes what the file takes now; returns how many bytes that was.
Result<std::size_t> writeSome(const FileHandle& fd, std::string_view data);
// Makes further transfers on the descriptor return at once instead of
// waiting.
void setNonBlocking(const FileHandle& fd);
// Creates a named pipe.
Status makeFifo(const std::string& path, unsigned mode);
// Sets or clears the immutable attribute of a file (needs administrator
// rights and a file system that has it); false when it could not be done.
bool setImmutable(const std::string& path, bool on);

}  // namespace kelvo::platform
