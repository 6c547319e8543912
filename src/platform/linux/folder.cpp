/*
 * Carries out file operations relative to an open folder's descriptor, so that they keep to that
 * folder even if its path is renamed or replaced. Folder::folder() first asks the kernel to
 * resolve the whole path through openBeneath, and otherwise walks it part by part, each part
 * opened from the one before. Most other methods check that they got a single entry name and then
 * make one call relative to the descriptor; path_ serves messages only. WriteAtomic combines
 * createIn, rename() and sync(), and removeTree() calls itself through folder() and list().
 */
#include "platform/folder.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <optional>

#include "platform/linux/names.h"

namespace kelvo::platform {

namespace {

// Opened for reading, not with O_PATH, because sync() calls fsync on this same descriptor and
// O_PATH does not allow that.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// An entry name: one part, not "." or "..". Everything that takes a name
// refuses a path, so that no call resolves more than one part on its own.
Status checkName(std::string_view name, const std::string& shown) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    return fail(sysError("open", shown, EINVAL));
  return {};
}

// An entry name as the system takes it, without allocating: false when it
// is not one part or does not fit.
bool cName(std::string_view name, char (&out)[NAME_MAX + 1]) {
  // The length limit leaves room for the terminator: a name of 255 bytes fills out[0] to out[254],
  // and the zero goes to out[255].
  if (name.empty() || name.size() > NAME_MAX || name == "." || name == ".." ||
      name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos)
    return false;
  name.copy(out, name.size());
  out[name.size()] = '\0';
  return true;
}

// What stands at `name` in `dir` when opening it as a folder failed with
// `err`.
Blocked blockedBy(int dir, const char* name, int err) {
  if (err == ENOENT) return Blocked::Missing;
  if (err == ELOOP) return Blocked::Link;
  // ENOTDIR is ambiguous: Linux also gives it for a link opened with both O_DIRECTORY and
  // O_NOFOLLOW. The entry itself is therefore examined to tell a link from a file.
  if (err != ENOTDIR) return Blocked::None;
  struct stat st {};
  // The entry may have vanished since the failed open, in which case it counts as missing.
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? Blocked::Missing : Blocked::None;
  return S_ISLNK(st.st_mode) ? Blocked::Link : Blocked::NotFolder;
}

// The kernel resolves the whole path in one call, refusing every link and
// every way out of the folder; kernels without it (before 5.6, or where it
// is filtered) take the walk part by part.
std::atomic<bool> haveOpenat2{true};
// Kept apart from haveOpenat2, so that resolveInKernel(true) cannot switch the call back on where
// the kernel has already turned it down. Relaxed order is enough, since no other data depends on
// either flag.
std::atomic<bool> useOpenat2{true};

// Returns the folder or nothing, never an error: on nothing, the caller does the walk, which finds
// the cause and can create missing parts.
std::optional<FileHandle> openBeneath(int dir, const std::string& rel) {
#ifdef SYS_openat2
  if (!haveOpenat2.load(std::memory_order_relaxed) || !useOpenat2.load(std::memory_order_relaxed))
    return std::nullopt;
  // Fields left unset must be zero: the kernel rejects a nonzero mode when the flags create
  // nothing.
  open_how how{};
  how.flags = static_cast<std::uint64_t>(kFolderFlags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd = ::syscall(SYS_openat2, dir, rel.c_str(), &how, sizeof how);
  if (fd >= 0) return FileHandle(static_cast<int>(fd));
  // These errors mean the call itself is unavailable, so it is not tried again while the process
  // runs. ENOENT or ELOOP concern one path only and leave the flag alone.
  if (errno == ENOSYS || errno == EPERM || errno == E2BIG)
    haveOpenat2.store(false, std::memory_order_relaxed);
#else
  (void)dir;
  (void)rel;
#endif
  // Anything else (a missing or hostile part) is told apart by the walk.
  return std::nullopt;
}

}  // namespace

void resolveInKernel(bool on) {
  useOpenat2.store(on, std::memory_order_relaxed);
}

std::string Folder::pathOf(std::string_view rel) const {
  if (rel.empty()) return path_;
  return JoinPath(path_, rel);
}

Result<Folder> Folder::open(const std::string& path, bool followLink, Blocked* blocked) {
  if (blocked) *blocked = Blocked::None;
  int flags = followLink ? (kFolderFlags & ~O_NOFOLLOW) : kFolderFlags;
  FileHandle fd(::open(path.c_str(), flags));
  if (!fd.valid()) {
    // Saved first, because blockedBy makes a system call of its own that may change errno.
    int err = errno;
    if (blocked) *blocked = blockedBy(AT_FDCWD, path.c_str(), err);
    return fail(sysError("open", path, err));
  }
  std::string shown = path;
  // Trailing slashes are dropped for messages, so "data//" is shown as "data"; the size check
  // keeps "/" itself.
  while (shown.size() > 1 && shown.back() == '/')
    shown.pop_back();
  return Folder(std::move(fd), std::move(shown));
}

Result<Folder> Folder::folder(std::string_view rel, Create create, unsigned mode,
                              Blocked* blocked) const {
  if (blocked) *blocked = Blocked::None;
  std::string shown = pathOf(rel);
  if (rel.empty() || rel == ".") {
    // The duplicate has its own lifetime but shares the read position with this folder, which is
    // why list() opens "." afresh.
    FileHandle again(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
    if (!again.valid()) return fail(sysError("open", shown, errno));
    return Folder(std::move(again), shown);
  }
  if (auto whole = openBeneath(fd_.get(), std::string(rel)))
    return Folder(std::move(*whole), std::move(shown));

  // Part by part: each part is opened as a folder without following a link,
  // from the folder opened before it.
  std::optional<FileHandle> at;
  std::size_t start = 0;
  // For "a/b", the first pass takes [0,1) and sets start to 2, the second takes [2,3) and sets
  // start to 4, past the size of 3. `rel` is not empty here, so at least one pass runs and `at` is
  // set at the end.
  while (start <= rel.size()) {
    std::size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    std::string part(rel.substr(start, end - start));
    std::string partShown = pathOf(rel.substr(0, end));
    TRY(checkName(part, partShown));
    int from = at ? at->get() : fd_.get();
    FileHandle next(::openat(from, part.c_str(), kFolderFlags));
    // Parts are created only where the open found nothing, so existing folders keep their mode.
    // Those made before a later failure stay.
    if (!next.valid() && errno == ENOENT && create == Create::Missing) {
      // Another walk may make the same folder at the same time.
      if (::mkdirat(from, part.c_str(), mode) != 0 && errno != EEXIST)
        return fail(sysError("mkdir", partShown, errno));
      // Opened with the same flags as before: if the entry that appeared meanwhile is a link or a
      // file, it is refused like any other.
      next = FileHandle(::openat(from, part.c_str(), kFolderFlags));
    }
    if (!next.valid()) {
      int err = errno;
      Blocked why = blockedBy(from, part.c_str(), err);
      if (blocked) *blocked = why;
      // The error is brought in line with the finding, so a link is reported as ELOOP even where
      // the open said ENOTDIR.
      if (why == Blocked::NotFolder) err = ENOTDIR;
      if (why == Blocked::Link) err = ELOOP;
      return fail(sysError("open", partShown, err));
    }
    at = std::move(next);
    start = end + 1;
  }
  return Folder(std::move(*at), std::move(shown));
}

Result<FileInfo> Folder::info(std::string_view name) const {
  char c[NAME_MAX + 1];
  if (!cName(name, c)) return fail(sysError("open", pathOf(name), EINVAL));
  struct stat st {};
  if (::fstatat(fd_.get(), c, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // A missing entry is a successful answer with a default FileInfo; other failures are errors.
    if (errno == ENOENT) return FileInfo{};
    return fail(sysError("lstat", pathOf(name), errno));
  }
  return statInfo(st);
}

Result<FileHandle> Folder::openRead(std::string_view name, FileInfo& seen) const {
  // The name is terminated on the stack and pathOf() runs only on the error paths, which keeps the
  // normal case free of allocation.
  char c[NAME_MAX + 1];
  if (!cName(name, c)) return fail(sysError("open", pathOf(name), EINVAL));
  FileHandle fd(::openat(fd_.get(), c, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return fail(sysError("open", pathOf(name), errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(sysError("stat", pathOf(name), errno));
  // `seen` is set only after this check, so it keeps its old value when the call fails.
  if (!S_ISREG(st.st_mode))
    return fail(sysError("open", pathOf(name), S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
  // Reads of a regular file never wait on O_NONBLOCK; it only kept the open
  // from waiting on a pipe, so it can stay.
  seen = statInfo(st);
  return fd;
}

Result<std::size_t> readSome(const FileHandle& fd, std::span<char> buf, std::string_view path) {
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(sysError("read", path, errno));
  }
}

Result<FileInfo> infoOf(const FileHandle& fd, std::string_view path) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(sysError("stat", path, errno));
  return statInfo(st);
}

Status Folder::makeFolder(std::string_view name, unsigned mode) const {
  std::string shown = pathOf(name);
  TRY(checkName(name, shown));
  if (::mkdirat(fd_.get(), std::string(name).c_str(), mode) != 0)
    return fail(sysError("mkdir", shown, errno));
  return {};
}

Status Folder::rename(std::string_view name, const Folder& to, std::string_view toName,
                      std::string_view named) const {
  std::string target = to.pathOf(toName);
  TRY(checkName(name, pathOf(name)));
  TRY(checkName(toName, target));
  // renameat acts on the entries themselves, so a link at `toName` is replaced, not followed. Both
  // folders must lie on one file system, or it fails with EXDEV.
  if (::renameat(fd_.get(), std::string(name).c_str(), to.fd_.get(), std::string(toName).c_str()) !=
      0)
    return fail(sysError("rename", named.empty() ? std::string_view(target) : named, errno));
  return {};
}

Status Folder::remove(std::string_view name) const {
  std::string shown = pathOf(name);
  TRY(checkName(name, shown));
  if (::unlinkat(fd_.get(), std::string(name).c_str(), 0) != 0 && errno != ENOENT)
    return fail(sysError("unlink", shown, errno));
  return {};
}

Status Folder::removeTree(std::string_view name) const {
  std::string shown = pathOf(name);
  TRY(checkName(name, shown));
  std::string n(name);
  // Trying unlink first removes files and links without opening them. Only a folder should get
  // past this point: Linux reports EISDIR for it, POSIX names EPERM.
  if (::unlinkat(fd_.get(), n.c_str(), 0) == 0 || errno == ENOENT) return {};
  if (errno != EISDIR && errno != EPERM) return fail(sysError("unlink", shown, errno));
  Blocked why = Blocked::None;
  // Opened without following links, so a link put in the folder's place after the unlink attempt
  // is refused and its target is left alone.
  auto inner = folder(name, Create::No, 0, &why);
  if (!inner) return why == Blocked::Missing ? Status{} : fail(inner.error());
  // All names are read before the first deletion, so removing entries cannot disturb the listing.
  // Each level keeps its folder open while its children are removed, so the depth of the tree
  // costs descriptors.
  auto names = TRY(inner->list());
  for (const auto& child : names)
    TRY(inner->removeTree(child));
  // The folder has to be empty by now; an entry added in the meantime makes this fail. The first
  // error stops the whole removal and leaves the rest standing.
  if (::unlinkat(fd_.get(), n.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
    return fail(sysError("rmdir", shown, errno));
  return {};
}

Result<std::vector<std::string>> Folder::list() const {
  // The listing gets a descriptor of its own: it moves the read position.
  return namesInFolder(::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC), path_);
}

Status Folder::sync() const {
  if (::fsync(fd_.get()) != 0) return fail(sysError("fsync", path_, errno));
  return {};
}

namespace {

// The regular file `name` of `dir`, opened for reading without following a
// link and without waiting.
Result<FileHandle> openRegularIn(int dir, std::string_view name, const std::string& shown) {
  TRY(checkName(name, shown));
  FileHandle fd(
      ::openat(dir, std::string(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return fail(sysError("open", shown, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(sysError("fstat", shown, errno));
  if (!S_ISREG(st.st_mode)) return fail(sysError("open", shown, EINVAL));
  return fd;
}

}  // namespace

Result<FileInfo> Folder::flushFile(std::string_view name) const {
  std::string shown = pathOf(name);
  FileHandle fd = TRY(openRegularIn(fd_.get(), name, shown));
  // fsync covers all unwritten data of the file, whichever descriptor wrote it, so a descriptor
  // opened for reading will do.
  if (::fsync(fd.get()) != 0) return fail(sysError("fsync", shown, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(sysError("fstat", shown, errno));
  return statInfo(st);
}

Status Folder::setMode(std::string_view name, unsigned mode) const {
  std::string shown = pathOf(name);
  FileHandle fd = TRY(openRegularIn(fd_.get(), name, shown));
  // The mode is set through the descriptor that was just checked, so it reaches that same file
  // even if the name now stands for another.
  if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0)
    return fail(sysError("chmod", shown, errno));
  return {};
}

Result<Space> Folder::space() const {
  struct statvfs vfs {};
  if (::fstatvfs(fd_.get(), &vfs) != 0) return fail(sysError("statvfs", path_, errno));
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return fail(sysError("fstat", path_, errno));
  // Capped well below the largest number, so that sums of needs stay exact.
  constexpr std::uint64_t kCap = std::uint64_t{1} << 62;
  // f_bavail leaves out the blocks reserved for root. It counts in units of f_frsize; f_bsize
  // steps in when that is zero.
  std::uint64_t blocks = vfs.f_bavail, size = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
  // Dividing first avoids an overflow in the product. With 4096-byte blocks the limit is 2^62 /
  // 2^12 = 2^50 blocks: 1000 blocks give 4096000 bytes, anything above 2^50 gives the cap. A block
  // size of 0 gives 0.
  std::uint64_t bytes = size && blocks > kCap / size ? kCap : blocks * size;
  return Space{.device = static_cast<std::uint64_t>(st.st_dev),
               .available = static_cast<std::int64_t>(bytes)};
}

Result<std::optional<FileHandle>> Folder::lockEntry(std::string_view name, LockKind kind,
                                                    bool wait) const {
  std::string shown = pathOf(name);
  TRY(checkName(name, shown));
  // Each call opens the file anew, and flock belongs to that open, so two conflicting calls
  // exclude each other even within one process.
  FileHandle fd(::openat(fd_.get(), std::string(name).c_str(),
                         O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return fail(sysError("open", shown, errno));
  int op = (kind == LockKind::Exclusive ? LOCK_EX : LOCK_SH) | (wait ? 0 : LOCK_NB);
  while (::flock(fd.get(), op) != 0) {
    if (errno == EINTR) continue;
    // Arises only without `wait`. The result is a success that holds no handle, so callers have to
    // check both layers.
    if (errno == EWOULDBLOCK) return std::optional<FileHandle>{};
    return fail(sysError("lock", shown, errno));
  }
  return std::optional<FileHandle>(std::move(fd));
}

// flock changes the kind by dropping the old lock and then taking the new one. Someone else may
// hold the lock in between, so what was read under the old kind must be read again.
Status Folder::relock(const FileHandle& lock, LockKind kind) {
  while (::flock(lock.get(), kind == LockKind::Exclusive ? LOCK_EX : LOCK_SH) != 0)
    if (errno != EINTR) return fail(sysError("lock", "", errno));
  return {};
}

Status Folder::flushFileSystem() const {
  if (::syncfs(fd_.get()) != 0) return fail(sysError("syncfs", path_, errno));
  return {};
}

}  // namespace kelvo::platform

namespace kelvo {

Status WriteAtomic(const platform::Folder& dir, std::string_view name, std::string_view bytes) {
  std::string tmp;
  std::optional<FileWriter> out;
  // Exclusive creation makes a name that is already taken fail with Code::Exists, and only that
  // leads to a new name. After 100 taken names the call gives up.
  for (int attempt = 0; attempt < 100 && !out; ++attempt) {
    tmp = ".kelvo-write-" + randomDecimal();
    auto created = FileWriter::createIn(dir, tmp, FileWriter::Mode::Exclusive, 0600);
    if (created)
      out.emplace(std::move(*created));
    else if (!created.error().is(Code::Exists))
      return fail(created.error());
  }
  if (!out) return fail(sysError("open", dir.pathOf(tmp), EEXIST));

  // Closes and deletes the temporary file and returns the original error; a failure of the
  // deletion itself is ignored.
  auto abandon = [&](Error e) {
    out.reset();
    (void)dir.remove(tmp);
    return fail(std::move(e));
  };
  if (auto s = out->write(bytes); !s) return abandon(s.error());
  // The flush has to come before the rename, or a crash could leave `name` standing for contents
  // that never reached the disk.
  if (auto s = out->sync(); !s) return abandon(s.error());
  if (auto s = out->close(); !s) return abandon(s.error());
  // From here on the temporary name is gone, so a failing sync() below has nothing to clean up.
  if (auto s = dir.rename(tmp, dir, name); !s) return abandon(s.error());
  // Make the rename itself durable; until it is, the write is not done.
  return dir.sync();
}

}  // namespace kelvo
