// Permission bits as other users see them: a umask the test chooses, and
// the files and folders below a folder that others could not read.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

namespace kelvo::testing {

// Sets the process umask for the life of the object.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

// The permission bits of a path (links followed); 0 when it is missing.
inline unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// `root` and everything below it that another user could not read: files
// without the others' read bit, folders without read and enter bits.
inline std::vector<std::string> hiddenFromOthers(const std::string& root) {
  std::vector<std::string> out;
  auto check = [&](const std::filesystem::path& p) {
    bool folder = std::filesystem::is_directory(p);
    unsigned need = folder ? 05 : 04;
    if ((modeOf(p.string()) & need) != need) out.push_back(p.string());
  };
  check(root);
  for (auto& e : std::filesystem::recursive_directory_iterator(root))
    check(e.path());
  return out;
}

}  // namespace kelvo::testing
