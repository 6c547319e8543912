#pragma once
// Inside the Linux platform layer only: reading the names of an open folder,
// and what a stat call answered as a FileInfo.

#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "platform/files.h"

namespace kelvo::platform {

// The names in the folder open as fd, without "." and ".."; takes over fd
// (a negative fd is the failed open, reported with errno).
Result<std::vector<std::string>> namesInFolder(int fd, const std::string& shown);

inline FileInfo statInfo(const struct stat& st) {
  FileInfo info;
  info.kind = S_ISREG(st.st_mode)   ? FileInfo::Kind::Regular
              : S_ISDIR(st.st_mode) ? FileInfo::Kind::Folder
              : S_ISLNK(st.st_mode) ? FileInfo::Kind::Link
                                    : FileInfo::Kind::Other;
  info.size = static_cast<std::int64_t>(st.st_size);
  info.modifiedNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 +
                    static_cast<std::int64_t>(st.st_mtim.tv_nsec);
  info.inode = static_cast<std::uint64_t>(st.st_ino);
  info.mode = static_cast<unsigned>(st.st_mode & 07777);
  info.device = static_cast<std::uint64_t>(st.st_dev);
  info.changedNs = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 +
                   static_cast<std::int64_t>(st.st_ctim.tv_nsec);
  return info;
}

}  // namespace kelvo::platform
