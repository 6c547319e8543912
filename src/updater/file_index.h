// What earlier update runs learnt of client folders: for every file whose
// contents a run confirmed (hashed, or installed after verifying), the
// file's identity and state then, with its SHA-256. The quick check trusts a
// file whose identity and state are still exactly these; anything else about
// it (another inode, size, modification or change time) sends it to the
// hash.
//
// One file in the data folder holds the sections of every client folder. A
// missing, foreign or damaged file reads as empty: it is only a shortcut,
// and the next run rebuilds it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "platform/files.h"

namespace kelvo {

struct IndexedFile {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modifiedNs = 0;
  std::int64_t changedNs = 0;
  unsigned char sha256[32] = {};

  bool operator==(const IndexedFile&) const = default;

  // Whether `now` (the file as it stands) is still the file recorded here.
  bool same(const platform::FileInfo& now) const {
    return now.kind == platform::FileInfo::Kind::Regular && now.device == device &&
           now.inode == inode && now.size == size && now.modifiedNs == modifiedNs &&
           now.changedNs == changedNs;
  }
};

// Whether a file's state, seen at `seenAtNs` (the real-time clock), may be
// recorded: a change within the file system clock's last tick could leave
// the times as they were, so only states older than that are kept.
bool settledState(const platform::FileInfo& info, std::int64_t seenAtNs);
// The real-time clock in nanoseconds since the epoch.
std::int64_t realTimeNs();

class FileIndex {
 public:
  // Reads the section of `folder` from the index file at `path`; empty when
  // the file is missing, damaged or holds no section for it.
  static FileIndex load(const std::string& path, std::string_view folder);

  const IndexedFile* find(std::string_view rel) const {
    auto it = entries_.find(rel);
    return it == entries_.end() ? nullptr : &it->second;
  }
  std::size_t size() const { return entries_.size(); }

  // Replaces the section of `folder` in the index file at `path` with
  // `files` (path and record pairs), keeping the other folders' sections.
  static Status save(const std::string& path, std::string_view folder,
                     const std::vector<std::pair<std::string_view, IndexedFile>>& files);

 private:
  std::string bytes_;  // the section's bytes; the keys below point into them
  std::unordered_map<std::string_view, IndexedFile> entries_;
};

}  // namespace kelvo
