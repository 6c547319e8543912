#include "platform/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kelvo::platform {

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
    if (::fstat(fd.get(), &held) == 0 && ::stat(path.c_str(), &named) == 0 &&
        held.st_ino == named.st_ino && held.st_dev == named.st_dev)
      return FileLock(std::move(fd), path);
  }
  return std::unexpected(Failure{"lock", EBUSY});
}

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    release();
    fd_ = std::move(o.fd_);
    path_ = std::move(o.path_);
  }
  return *this;
}

void FileLock::release() noexcept {
  if (!fd_.valid()) return;
  ::unlink(path_.c_str());  // while the lock is still held
  fd_.reset();
}

}  // namespace kelvo::platform
