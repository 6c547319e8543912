/*
 * Implements owned descriptors, streamed and mapped access, whole-file reads and writes, and path
 * operations with Linux system calls. Readers, writers, mappings and ReadFile open through
 * openRegular and so work on regular files only, while openFile takes whatever stands at the path.
 * WriteAtomic ties the pieces together: it makes the parent folders, fills a fresh temporary file
 * through FileWriter, flushes and closes it, renames it over the target and flushes the folder.
 * That order keeps half-written contents from showing under the target name. Functions given a
 * platform::Folder resolve the name from its descriptor and use its path for messages.
 */
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <random>

#include "platform/folder.h"
#include "platform/linux/names.h"
#include "platform/platform.h"

namespace kelvo {

// ---- descriptors ----

void FileHandle::reset() noexcept {
  // The member becomes -1 before the descriptor is closed, so a second reset() does nothing and
  // cannot close a number the system has since handed out again.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

// Unlike reset(), reports what close(2) says, which can be a write error that surfaces only then.
// The handle is empty afterwards even on failure, so the call must not be retried; an empty handle
// counts as success.
Status FileHandle::close(std::string_view path) {
  if (fd_ < 0) return {};
  if (::close(std::exchange(fd_, -1)) != 0) return fail(sysError("close", path, errno));
  return {};
}

// ---- streams ----

namespace {

// Opens a file that must be a regular one. The open itself never waits (a
// named pipe with no writer or reader at the path would block it for good,
// out of cancellation's reach); anything but a regular file is refused.
// `path` is taken relative to the open folder `dir` when one is given; `shown`
// then names the file in errors.
Result<FileHandle> openRegular(const std::string& path, int flags, unsigned perms = 0,
                               int dir = AT_FDCWD, std::string_view shown = {}) {
  // With O_NONBLOCK, opening a pipe that has no reader for writing fails at once, and opening it
  // for reading succeeds at once and is refused by the type check below.
  FileHandle fd(::openat(dir, path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, perms));
  if (!shown.empty() && !fd.valid()) return fail(sysError("open", shown, errno));
  if (!fd.valid()) return fail(sysError("open", path, errno));
  struct stat st {};
  std::string_view named = shown.empty() ? std::string_view(path) : shown;
  // The check looks at the open descriptor, not at the path again, so it judges the very file that
  // will be read or written.
  if (::fstat(fd.get(), &st) != 0) return fail(sysError("stat", named, errno));
  if (!S_ISREG(st.st_mode))
    return fail(sysError("open", named, S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
  // O_NONBLOCK was needed for the open alone; it is taken off again so that the caller gets a
  // descriptor with ordinary blocking behaviour.
  int now = ::fcntl(fd.get(), F_GETFL);
  if (now >= 0) ::fcntl(fd.get(), F_SETFL, now & ~O_NONBLOCK);
  return fd;
}

}  // namespace

// Maps the whole file read-only. The descriptor closes on return, which leaves the mapping intact
// until munmap in reset().
Result<MappedFile> MappedFile::open(const std::string& path) {
  FileHandle fd = TRY(openRegular(path, O_RDONLY | O_NOFOLLOW));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(sysError("stat", path, errno));
  MappedFile m;
  // mmap refuses a length of 0, so an empty file yields an object without a mapping.
  if (st.st_size == 0) return m;
  // MAP_POPULATE reads the pages in now, so later accesses mostly do not stop to fetch them from
  // disk.
  void* p = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE | MAP_POPULATE,
                   fd.get(), 0);
  if (p == MAP_FAILED) return fail(sysError("mmap", path, errno));
  m.data_ = p;
  m.size_ = static_cast<std::size_t>(st.st_size);
  return m;
}

void MappedFile::reset() noexcept {
  if (data_) ::munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

Result<FileReader> FileReader::open(const std::string& path, Follow follow) {
  return FileReader(TRY(openRegular(path, O_RDONLY | (follow == Follow::NoLinks ? O_NOFOLLOW : 0))),
                    path);
}

// The open starts from the folder's descriptor, so it still finds the right folder if that was
// renamed meanwhile; `shown` is only for messages.
Result<FileReader> FileReader::openIn(const platform::Folder& dir, std::string_view name) {
  std::string shown = dir.pathOf(name);
  return FileReader(TRY(openRegular(std::string(name), O_RDONLY | O_NOFOLLOW, 0, dir.fd(), shown)),
                    shown);
}

// Returns what one read(2) delivers, which may be less than the buffer holds; 0 means the end of
// the file when `buf` is not empty. A signal that interrupts the call leads to another try.
Result<std::size_t> FileReader::read(std::span<char> buf) {
  for (;;) {
    ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(sysError("read", path_, errno));
  }
}

// pread leaves the file position alone, so calls to readAt() do not disturb the sequence of
// read(). It too may return fewer bytes than asked for.
Result<std::size_t> FileReader::readAt(std::int64_t offset, std::span<char> buf) {
  for (;;) {
    ssize_t n = ::pread(fd_.get(), buf.data(), buf.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(sysError("read", path_, errno));
  }
}

Result<std::int64_t> FileReader::size() {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return fail(sysError("stat", path_, errno));
  return static_cast<std::int64_t>(st.st_size);
}

namespace {
// The three modes exclude each other: Exclusive fails if the name exists, Append keeps the old
// contents and writes at the end, Truncate empties the file. The callers add O_CREAT, without
// which O_EXCL would have no defined meaning here.
int openMode(FileWriter::Mode mode) {
  switch (mode) {
    case FileWriter::Mode::Exclusive:
      return O_EXCL;
    case FileWriter::Mode::Append:
      return O_APPEND;
    case FileWriter::Mode::Truncate:
      break;
  }
  return O_TRUNC;
}
}  // namespace

Result<FileWriter> FileWriter::create(const std::string& path, Mode mode, unsigned perms) {
  int flags = O_WRONLY | O_CREAT | openMode(mode);
  return FileWriter(TRY(openRegular(path, flags, perms)), path);
}

Result<FileWriter> FileWriter::createIn(const platform::Folder& dir, std::string_view name,
                                        Mode mode, unsigned perms) {
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | openMode(mode);
  std::string shown = dir.pathOf(name);
  return FileWriter(TRY(openRegular(std::string(name), flags, perms, dir.fd(), shown)), shown);
}

Status FileWriter::write(std::string_view data) {
  // A writer that was closed fails here with EBADF, even for empty data that would never reach
  // write(2).
  if (!fd_.valid()) return fail(sysError("write", path_, EBADF));
  while (!data.empty()) {
    ssize_t n = ::write(fd_.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("write", path_, errno));
    }
    // One call may take only part of the data: if 4096 of 10000 bytes went out, the loop goes on
    // with the remaining 5904. After an error, an unknown part of `data` may already be in the
    // file.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status FileWriter::sync() {
  // errno is meaningful only if fsync ran; for a closed writer the error is EBADF instead.
  if (!fd_.valid() || ::fsync(fd_.get()) != 0)
    return fail(sysError("fsync", path_, fd_.valid() ? errno : EBADF));
  return {};
}

Status FileWriter::close() {
  return fd_.close(path_);
}

// ---- whole files ----

namespace {

// Works from the deepest folder upwards until one exists, then creates on the way back. For
// "a/b/c" with only "a" present, the calls for "a/b/c" and "a/b" recurse, "a" ends the recursion,
// and then "a/b" and "a/b/c" are made. stat follows links, so a link to a folder counts as a
// folder.
Status makeFolders(const std::filesystem::path& dir, unsigned mode) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(sysError("mkdir", dir.string(), ENOTDIR));
  }
  // The root is its own parent; comparing the two stops the recursion there.
  if (dir.has_parent_path() && dir.parent_path() != dir) TRY(makeFolders(dir.parent_path(), mode));
  // EEXIST is accepted because someone else may have made the folder since the stat above.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST)
    return fail(sysError("mkdir", dir.string(), errno));
  return {};
}

}  // namespace

Status MakeFolders(const std::string& dir, unsigned mode) {
  return makeFolders(std::filesystem::path(dir), mode);
}

// Adds a slash only where one is needed: "a" and "b" give "a/b", "/" and "b" give "/b". An empty
// `folder` gives "/b", an absolute path.
std::string JoinPath(const std::string& folder, std::string_view rel) {
  std::string out = folder;
  if (out.empty() || out.back() != '/') out += '/';
  out += rel;
  return out;
}

std::string randomDecimal() {
  // Each thread seeds its own generator once, from two random_device values, so no lock is needed.
  // Two results can still coincide, which is why WriteAtomic creates its files with
  // Mode::Exclusive and tries again.
  static thread_local std::mt19937_64 gen{(std::uint64_t{std::random_device{}()} << 32) ^
                                          std::random_device{}()};
  return std::to_string(gen());
}

Status WriteAtomic(const std::string& path, std::string_view bytes, Visibility visibility) {
  const bool isPublic = visibility == Visibility::Public;
  std::filesystem::path target(path);
  std::filesystem::path dir = target.parent_path();
  // A bare file name has an empty parent, for which makeFolders does nothing.
  TRY(makeFolders(dir, isPublic ? 0755 : 0700));

  std::string tmp;
  std::optional<FileWriter> out;
  // Only a name that is already taken leads to another attempt, up to 100; any other error ends
  // the call at once. The temporary file lies in the target's folder because rename(2) cannot
  // cross file systems.
  for (int attempt = 0; attempt < 100 && !out; ++attempt) {
    tmp = (dir / (".kelvo-write-" + randomDecimal())).string();
    // The umask applies to the public mode as to any new file.
    auto created = FileWriter::create(tmp, FileWriter::Mode::Exclusive, isPublic ? 0644 : 0600);
    if (created)
      out.emplace(std::move(*created));
    else if (!created.error().is(Code::Exists))
      return fail(created.error());
  }
  if (!out) return fail(sysError("open", tmp, EEXIST));

  // Closes the temporary file and deletes it, then passes the error on, so a failed write leaves
  // the old target in place and no debris.
  auto abandon = [&](Error e) {
    out.reset();
    ::unlink(tmp.c_str());
    return fail(std::move(e));
  };
  if (auto s = out->write(bytes); !s) return abandon(s.error());
  // The contents must reach the disk before the rename. Otherwise a crash could leave the target
  // name pointing to a file whose data was never stored.
  if (auto s = out->sync(); !s) return abandon(s.error());
  if (auto s = out->close(); !s) return abandon(s.error());
  if (::rename(tmp.c_str(), target.c_str()) != 0) return abandon(sysError("rename", path, errno));

  // Make the rename itself durable.
  platform::syncFolder(dir.empty() ? "." : dir.string());
  return {};
}

namespace {

Result<std::string> readWhole(const FileHandle& owner, const std::string& path) {
  int fd = owner.get();
  std::string out;
  struct stat st {};
  std::size_t expected = 0;
  // The size is only a hint: when fstat fails or reports 0, as for files under /proc, reading
  // starts with one byte of room and grows.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) expected = static_cast<std::size_t>(st.st_size);
  // Read straight into the result, without clearing it first; one spare
  // byte shows whether the file grew since fstat.
  out.reserve(expected + 1);
  platform::prepareLargeBuffer(out.data(), out.capacity());
  // A file of 10 bytes gets room for 11: the first read normally brings 10, and the next, for the
  // spare byte, returns 0 and ends the loop without growing the buffer.
  std::size_t used = 0, room = expected + 1;
  int error = 0;
  bool end = false;
  while (!end && error == 0) {
    // Returning `used` sets the string's length to the bytes really read. The next round keeps
    // those bytes and goes on reading behind them.
    out.resize_and_overwrite(room, [&](char* p, std::size_t n) {
      while (used < n) {
        ssize_t got = ::read(fd, p + used, n - used);
        if (got < 0) {
          if (errno == EINTR) continue;
          error = errno;
          break;
        }
        if (got == 0) {
          end = true;
          break;
        }
        used += static_cast<std::size_t>(got);
      }
      return used;
    });
    // Reached with `end` unset only when the room was filled, so the file may hold more: 11 bytes
    // of room become 22, then 44.
    room *= 2;
  }
  if (error != 0) return fail(sysError("read", path, error));
  return out;
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  return readWhole(TRY(openRegular(path, O_RDONLY)), path);
}

Result<std::string> ReadFile(const platform::Folder& dir, std::string_view name) {
  std::string shown = dir.pathOf(name);
  return readWhole(TRY(openRegular(std::string(name), O_RDONLY | O_NOFOLLOW, 0, dir.fd(), shown)),
                   shown);
}

}  // namespace kelvo

namespace kelvo::platform {

Result<FileInfo> fileInfo(const std::string& path, Links links) {
  struct stat st {};
  int rc = links == Links::Stat ? ::lstat(path.c_str(), &st) : ::stat(path.c_str(), &st);
  if (rc != 0) {
    // A missing path is an answer, not a failure, and gives a default FileInfo. ENOTDIR counts as
    // missing too, as for "a/b" when "a" is a file.
    if (errno == ENOENT || errno == ENOTDIR) return FileInfo{};
    return fail(sysError(links == Links::Stat ? "lstat" : "stat", path, errno));
  }
  return statInfo(st);
}

namespace {

// stat(2) of `path`; false when it does not exist (or runs through a
// non-folder).
Result<bool> statOf(const std::string& path, struct stat& st) {
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return fail(sysError("stat", path, errno));
}

}  // namespace

Result<bool> sameFile(const std::string& a, const std::string& b) {
  struct stat sa {};
  struct stat sb {};
  const bool hasA = TRY(statOf(a, sa));
  const bool hasB = TRY(statOf(b, sb));
  // Two missing paths are not the same file, and neither are a missing and an existing one.
  if (!hasA || !hasB) return false;
  // Inode numbers are unique only within one file system, so the device has to match as well.
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

Result<unsigned> fileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(sysError("stat", path, errno));
  // The mask keeps the permission bits with setuid, setgid and sticky, and drops the file type.
  return static_cast<unsigned>(st.st_mode & 07777);
}

// Takes over `fd` and closes it on every way out. A negative `fd` is taken as the result of a
// failed open whose errno still stands, so callers pass the open call directly.
Result<std::vector<std::string>> namesInFolder(int fd, const std::string& shown) {
  if (fd < 0) return fail(sysError("opendir", shown, errno));
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int err = errno;
    ::close(fd);
    return fail(sysError("opendir", shown, err));
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (!e) break;
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  // Saved before closedir, which may overwrite it.
  int err = errno;
  ::closedir(d);
  if (err != 0) return fail(sysError("readdir", shown, err));
  return names;
}

Result<std::vector<std::string>> listFolder(const std::string& dir) {
  return namesInFolder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), dir);
}

Status makeFolder(const std::string& dir, unsigned mode) {
  if (::mkdir(dir.c_str(), mode) != 0) return fail(sysError("mkdir", dir, errno));
  return {};
}

Status renamePath(const std::string& from, const std::string& to, std::string_view named) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    return fail(sysError("rename", named.empty() ? std::string_view(to) : named, errno));
  return {};
}

Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(sysError("unlink", path, errno));
  return {};
}

Status removeFolder(const std::string& dir) {
  if (::rmdir(dir.c_str()) != 0) return fail(sysError("rmdir", dir, errno));
  return {};
}

Status setMode(const std::string& path, unsigned mode) {
  if (::chmod(path.c_str(), mode) != 0) return fail(sysError("chmod", path, errno));
  return {};
}

// Works on a best-effort basis: no failure is reported, so callers that must know use
// Folder::sync() instead.
void syncFolder(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

Status randomBytes(std::span<char> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(sysError("getrandom", "", errno));
    // getrandom may deliver fewer bytes than asked for, so the loop continues behind those it
    // already has.
    got += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace kelvo::platform

namespace kelvo::platform {

// Follows links and accepts every kind of file. With `nonBlocking`, opening a pipe for writing
// fails at once if nobody reads from it.
Result<FileHandle> openFile(const std::string& path, Access access, bool nonBlocking) {
  int flags = O_CLOEXEC | (nonBlocking ? O_NONBLOCK : 0) |
              (access == Access::Read    ? O_RDONLY
               : access == Access::Write ? O_WRONLY
                                         : O_RDWR);
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) return fail(sysError("open", path, errno));
  return FileHandle(fd);
}

// A single write that may take only part of `data`; the caller has to send the rest. On a
// non-blocking descriptor a full pipe comes back as an error, not as 0.
Result<std::size_t> writeSome(const FileHandle& fd, std::string_view data) {
  for (;;) {
    ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(sysError("write", "", errno));
  }
}

void setNonBlocking(const FileHandle& fd) {
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
}

Status makeFifo(const std::string& path, unsigned mode) {
  if (::mkfifo(path.c_str(), mode) != 0) return fail(sysError("mkfifo", path, errno));
  return {};
}

bool setImmutable(const std::string& path, bool on) {
  FileHandle fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  int flags = 0;
  if (::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return false;
  // Only the immutable bit changes; the file's other flags are written back as they were read.
  // False covers every failure, such as a file system without these flags or a lack of privilege.
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  return ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0;
}

}  // namespace kelvo::platform
