/*
 * Creates folder chains, joins paths, and reads or replaces whole files with POSIX calls,
 * reporting failures through sysError. A replacement is written to a randomly named temporary file
 * in the target's own folder, flushed, then renamed over the target, so a reader opening the path
 * gets the old bytes or the new ones, not a mixture. Missing parent folders are made first,
 * outermost to innermost.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <random>

#include <filesystem>

#include "platform/platform.h"
#include "updater/model.h"

namespace kelvo {

namespace {

Status makeFolders(const std::filesystem::path& dir, unsigned mode) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(sysError("mkdir", dir.string(), ENOTDIR));
  }
  if (dir.has_parent_path() && dir.parent_path() != dir) TRY(makeFolders(dir.parent_path(), mode));
  // Another process may create the folder between the stat above and this call, so EEXIST counts
  // as success.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST)
    return fail(sysError("mkdir", dir.string(), errno));
  return {};
}

}  // namespace

Status MakeFolders(const std::string& dir, unsigned mode) {
  return makeFolders(std::filesystem::path(dir), mode);
}

std::string JoinPath(const std::string& folder, std::string_view rel) {
  std::string out = folder;
  if (out.empty() || out.back() != '/') out += '/';
  out += rel;
  return out;
}

std::string randomDecimal() {
  // One generator per thread, so concurrent callers need no lock; two 32-bit draws fill its 64-bit
  // seed.
  static thread_local std::mt19937_64 gen{(std::uint64_t{std::random_device{}()} << 32) ^
                                          std::random_device{}()};
  return std::to_string(gen());
}

Status WriteAtomic(const std::string& path, std::string_view bytes) {
  std::filesystem::path target(path);
  std::filesystem::path dir = target.parent_path();
  TRY(makeFolders(dir, 0700));

  std::string tmp;
  int fd = -1;
  // Only a name collision draws another name; any other open error returns at once.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = (dir / (".kelvo-write-" + randomDecimal())).string();
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return fail(sysError("open", tmp, errno));
  }
  if (fd < 0) return fail(sysError("open", tmp, EEXIST));

  auto abandon = [&](Error e) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return fail(std::move(e));
  };

  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(sysError("write", tmp, errno));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the target name on
  // incomplete contents.
  if (::fsync(fd) != 0) return abandon(sysError("fsync", tmp, errno));
  int rc = ::close(fd);
  // Cleared even when close failed, so that abandon does not close the descriptor a second time.
  fd = -1;
  if (rc != 0) return abandon(sysError("close", tmp, errno));
  if (::rename(tmp.c_str(), target.c_str()) != 0) return abandon(sysError("rename", path, errno));

  // Make the rename itself durable.
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(sysError("open", path, errno));
  std::string out;
  struct stat st {};
  std::size_t expected = 0;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    expected = static_cast<std::size_t>(st.st_size);
  // Read straight into the result; one spare byte shows whether the file
  // grew since fstat.
  out.reserve(expected + 1);
  // Comes before the resize, which writes zeros through the whole buffer.
  platform::prepareLargeBuffer(out.data(), out.capacity());
  out.resize(expected + 1);
  std::size_t used = 0;
  for (;;) {
    // A 10-byte file gets 11 bytes: the first read can fill 10, the next returns 0, and nothing
    // grows. With no usable size the buffer starts at 1 byte and doubles.
    if (used == out.size()) out.resize(out.size() * 2);
    ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return fail(sysError("read", path, e));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(used);
  return out;
}

}  // namespace kelvo
