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

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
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

// One file of a folder's section, in the order the section was saved in. A
// kept file ("preserve") is listed without a state: only its presence counts.
struct IndexEntry {
  std::string_view path;
  IndexedFile state;
  bool preserve = false;
};

// What names one signed manifest as read for one profile and kind: a digest
// of its signature, the publisher's key and both names.
using ManifestKey = std::array<unsigned char, 32>;
ManifestKey manifestKey(std::string_view signature, std::string_view publicKey,
                        std::string_view profile, std::string_view kind);

class FileIndex {
 public:
  // Reads the section of `folder` from the index file at `path`; empty when
  // the file is missing, damaged or holds no section for it.
  static FileIndex load(const std::string& path, std::string_view folder);

  // The record of `rel`; `hint` is where it stands in the manifest being
  // checked, which is mostly where the section has it too. Safe to call
  // from many threads at once.
  std::optional<IndexedFile> find(std::string_view rel, std::size_t hint = SIZE_MAX) const;
  // Files with a record (kept files not counted).
  std::size_t size() const { return recorded_; }
  // The files of the section in its order, read from its bytes on demand.
  std::size_t count() const { return at_.size(); }
  IndexEntry entry(std::size_t i) const;

  // Whether the section lists exactly the files of the manifest named by
  // `key`, in its order, each of them confirmed when it was saved.
  bool confirms(const ManifestKey& key) const;
  // Whether it vouches for any manifest at all.
  bool vouches() const { return !keys_.empty(); }

  // Replaces the section of `folder` in the index file at `path` with
  // `files`, keeping the other folders' sections. With `complete`, `files`
  // are every file of that manifest in its order, each confirmed; the
  // section then vouches for that manifest, and for the others it vouched
  // for before when its list is the same. A section that would come out as
  // it stands is not written again.
  static Status save(const std::string& path, std::string_view folder,
                     const std::vector<IndexEntry>& files,
                     const std::optional<ManifestKey>& complete = std::nullopt);

 private:
  struct ByPath {
    std::once_flag made;
    std::unordered_map<std::string_view, std::size_t> map;
  };
  std::string_view pathAt(std::size_t i) const;

  MappedFile file_;  // the whole file, only ever replaced whole
  std::string_view bytes_;
  std::vector<std::size_t> at_;  // where each entry starts in it
  std::vector<ManifestKey> keys_;
  std::size_t recorded_ = 0;
  // Made on the first lookup that misses its hint.
  std::unique_ptr<ByPath> byPath_ = std::make_unique<ByPath>();
};

}  // namespace kelvo
