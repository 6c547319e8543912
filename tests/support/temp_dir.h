// A fresh folder under the system temporary folder, removed with its content.
#pragma once

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>

namespace kelvo::testing {

// Owns one folder on disk for the life of the object: the constructor creates it, and the
// destructor deletes whatever the test left there.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("kelvo-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    // Errors go into ec, since an exception leaving a destructor would end the test process.
    std::error_code ec;
    // Restore write bits a test may have removed so cleanup succeeds.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      if (it->is_directory(ec)) std::filesystem::permissions(it->path(), kOwnerAll, ec);
    // The walk above yields only what lies below the folder, so the folder itself is handled here.
    std::filesystem::permissions(path_, kOwnerAll, ec);
    std::filesystem::remove_all(path_, ec);
  }
  static constexpr auto kOwnerAll = std::filesystem::perms::owner_all;

  // A copy would delete the same folder a second time, while the other object still uses it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  // Only builds the path and creates nothing; an absolute rel would replace the folder.
  std::string file(std::string_view rel) const { return (path_ / rel).string(); }

  // Writes a file below the folder, creating parents.
  std::string write(std::string_view rel, std::string_view content) const {
    auto p = path_ / rel;
    std::filesystem::create_directories(p.parent_path());
    // The temporary stream closes at the end of this statement, so the content is flushed before
    // the path is returned.
    std::ofstream(p, std::ios::binary)
        .write(content.data(), static_cast<std::streamsize>(content.size()));
    return p.string();
  }

 private:
  std::filesystem::path path_;
};

// A file that cannot be opened reads as an empty string.
inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace kelvo::testing
