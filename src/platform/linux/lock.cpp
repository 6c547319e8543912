/*
 * Takes an exclusive, non-blocking flock on a lock file and deletes that file on release. Because
 * of that deletion, an opener may lock a file its name no longer leads to, so both acquire forms
 * compare the locked descriptor with the name and start over on a mismatch. The folder form also
 * keeps its own folder descriptor, which release uses for the unlink.
 */
#include "platform/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kelvo::platform {

// EWOULDBLOCK comes from a refused flock, EBUSY from acquire running out of its ten tries.
bool FileLock::Failure::busy() const {
  return err == EWOULDBLOCK || err == EBUSY;
}

std::expected<FileLock, FileLock::Failure> FileLock::acquire(const std::string& path,
                                                             unsigned mode) {
  for (int tries = 0; tries < 10; ++tries) {
    FileHandle fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!fd.valid()) return std::unexpected(Failure{"open", errno});
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return std::unexpected(Failure{"lock", errno});
    struct stat held {
    }, named{};
    // Inode and device must both match, since inode numbers repeat across file systems.
    if (::fstat(fd.get(), &held) == 0 && ::stat(path.c_str(), &named) == 0 &&
        held.st_ino == named.st_ino && held.st_dev == named.st_dev)
      return FileLock(std::move(fd), path);
  }
  return std::unexpected(Failure{"lock", EBUSY});
}

std::expected<FileLock, FileLock::Failure> FileLock::acquire(const Folder& dir,
                                                             std::string_view name, unsigned mode) {
  std::string n(name);
  for (int tries = 0; tries < 10; ++tries) {
    FileHandle fd(::openat(dir.fd(), n.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!fd.valid()) return std::unexpected(Failure{"open", errno});
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return std::unexpected(Failure{"lock", errno});
    struct stat held {
    }, named{};
    if (::fstat(fd.get(), &held) == 0 &&
        ::fstatat(dir.fd(), n.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        held.st_ino == named.st_ino && held.st_dev == named.st_dev) {
      // A duplicate, so the later unlink does not depend on the caller's Folder staying open.
      FileHandle own(::fcntl(dir.fd(), F_DUPFD_CLOEXEC, 0));
      if (!own.valid()) return std::unexpected(Failure{"open", errno});
      return FileLock(std::move(fd), std::move(n), std::move(own));
    }
  }
  return std::unexpected(Failure{"lock", EBUSY});
}

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    release();
    fd_ = std::move(o.fd_);
    path_ = std::move(o.path_);
    dir_ = std::move(o.dir_);
  }
  return *this;
}

void FileLock::release() noexcept {
  // Without this, a second release could unlink a new holder's file.
  if (!fd_.valid()) return;
  // While the lock is still held.
  if (dir_.valid())
    ::unlinkat(dir_.get(), path_.c_str(), 0);
  else
    ::unlink(path_.c_str());
  fd_.reset();
  dir_.reset();
}

}  // namespace kelvo::platform
