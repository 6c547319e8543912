#include "base/io.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace kelvo {

Result<FileReader> FileReader::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(sysError("open", path, errno));
  return FileReader(fd, path);
}

FileReader::FileReader(FileReader&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}

FileReader& FileReader::operator=(FileReader&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::move(o.path_);
  }
  return *this;
}

FileReader::~FileReader() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::size_t> FileReader::read(std::span<char> buf) {
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(sysError("read", path_, errno));
  }
}

Result<FileWriter> FileWriter::create(const std::string& path, Mode mode, unsigned perms) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (mode == Mode::Exclusive ? O_EXCL : O_TRUNC);
  int fd = ::open(path.c_str(), flags, perms);
  if (fd < 0) return fail(sysError("open", path, errno));
  return FileWriter(fd, path);
}

FileWriter::FileWriter(FileWriter&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}

FileWriter& FileWriter::operator=(FileWriter&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::move(o.path_);
  }
  return *this;
}

FileWriter::~FileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

Status FileWriter::write(std::string_view data) {
  if (fd_ < 0) return fail(sysError("write", path_, EBADF));
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("write", path_, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status FileWriter::sync() {
  if (fd_ < 0 || ::fsync(fd_) != 0) return fail(sysError("fsync", path_, fd_ < 0 ? EBADF : errno));
  return {};
}

Status FileWriter::close() {
  if (fd_ < 0) return {};
  int rc = ::close(std::exchange(fd_, -1));
  if (rc != 0) return fail(sysError("close", path_, errno));
  return {};
}

Result<std::size_t> StringReader::read(std::span<char> buf) {
  std::size_t n = std::min(buf.size(), s_.size());
  std::memcpy(buf.data(), s_.data(), n);
  s_.remove_prefix(n);
  return n;
}

Result<std::int64_t> copyN(Reader& r, Writer& w, std::int64_t limit, std::span<char> buf) {
  std::int64_t total = 0;
  while (limit < 0 || total < limit) {
    std::size_t want = buf.size();
    if (limit >= 0) want = static_cast<std::size_t>(std::min<std::int64_t>(limit - total, want));
    std::size_t n = TRY(r.read(buf.first(want)));
    if (n == 0) break;
    TRY(w.write(std::string_view(buf.data(), n)));
    total += static_cast<std::int64_t>(n);
  }
  return total;
}

}  // namespace kelvo
