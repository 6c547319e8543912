/*
 * Gives the rest of the program a few direct Linux services: memory advice for big buffers, peak
 * memory use, flushing a file system, local time as text, and a probe for a usable render node.
 * The functions are independent and keep no state between calls.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "platform/files.h"
#include "platform/platform.h"

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace kelvo::platform {

void prepareLargeBuffer(void* data, std::size_t size) {
  // Both ranges are rounded inward, so memory next to the buffer is never touched: begin 0x201000
  // gives hb 0x400000. Huge pages are requested before the pages are populated, so the faults can
  // already use them. Both calls are hints whose failure is ignored.
  constexpr std::uintptr_t kPage = 4096, kHuge = 2u << 20;
  if (size < 4 * kHuge) return;
  auto begin = reinterpret_cast<std::uintptr_t>(data);
  auto end = begin + size;
  std::uintptr_t hb = (begin + kHuge - 1) & ~(kHuge - 1), he = end & ~(kHuge - 1);
  if (hb < he) ::madvise(reinterpret_cast<void*>(hb), he - hb, MADV_HUGEPAGE);
  std::uintptr_t pb = (begin + kPage - 1) & ~(kPage - 1), pe = end & ~(kPage - 1);
  if (pb < pe) ::madvise(reinterpret_cast<void*>(pb), pe - pb, MADV_POPULATE_WRITE);
}

std::int64_t peakResidentKiB() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

Status flushFileSystem(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(sysError("open", path, errno));
  int rc = ::syncfs(fd);
  // Saved before close(), which may overwrite errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) return fail(sysError("syncfs", path, err));
  return {};
}

std::string localTimeText(const char* format) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[64];
  // strftime returns 0 when the text does not fit in 64 bytes, so an overlong format yields an
  // empty string.
  std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

void removeEnvironmentVariable(const char* name) {
  ::unsetenv(name);
}

bool hasRenderDevice(const std::string& folder) {
  auto names = listFolder(folder);
  if (!names) return false;
  for (const auto& name : *names) {
    if (name.rfind("renderD", 0) != 0) continue;
    // a node without access for this user is no device to render with
    FileHandle node(::open(joinNative(folder, name).c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY));
    if (node.valid()) return true;
  }
  return false;
}

}  // namespace kelvo::platform
