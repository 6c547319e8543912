#include "updater/file_index.h"

#include <chrono>
#include <algorithm>
#include <cstring>

#include "base/sha256.h"

namespace kelvo {

namespace {

// The layout, in the machine's byte order (the file never leaves it):
//   "KELVOIX2"
//   sections: u32 folder length, folder, u32 count, u64 body length, body,
//             u8 number of manifest keys, the keys (32 bytes each)
//     body: count times u16 path length, path, u8 flags (1: kept file),
//           u64 device, u64 inode, i64 size, i64 modified, i64 changed,
//           32 bytes SHA-256
//   SHA-256 of everything before it
constexpr std::string_view kMagic = "KELVOIX2";
constexpr std::size_t kDigest = 32;
constexpr std::size_t kFixed = 8 * 5 + 32;
constexpr std::uint8_t kKept = 1;
// Manifests one list may be vouched for at once: the full and the patch
// manifest of a release list the same files.
constexpr std::size_t kMaxKeys = 4;

// A bounds-checked reader over the file's bytes.
struct Cursor {
  std::string_view s;
  std::size_t at = 0;
  bool ok = true;

  template <class T>
  T num() {
    T v{};
    if (s.size() - at < sizeof v) {
      ok = false;
      return v;
    }
    std::memcpy(&v, s.data() + at, sizeof v);
    at += sizeof v;
    return v;
  }
  std::string_view bytes(std::size_t n) {
    if (s.size() - at < n) {
      ok = false;
      return {};
    }
    auto v = s.substr(at, n);
    at += n;
    return v;
  }
};

template <class T>
void put(std::string& out, T v) {
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

struct Section {
  std::string_view folder;
  std::uint32_t count = 0;
  std::string_view body;
  std::string_view keys;   // 32 bytes each
  std::string_view whole;  // the section as stored
};

// The sections of a well-formed index file; nothing when it is not one.
std::vector<Section> sections(std::string_view file) {
  if (file.size() < kMagic.size() + kDigest || file.substr(0, kMagic.size()) != kMagic) return {};
  std::string_view content = file.substr(0, file.size() - kDigest);
  unsigned char want[32];
  Sha256 h;
  h.update(content);
  h.finish(want);
  if (std::memcmp(want, file.data() + content.size(), kDigest) != 0) return {};
  std::vector<Section> out;
  Cursor c{content, kMagic.size()};
  while (c.ok && c.at < content.size()) {
    std::size_t start = c.at;
    Section s;
    s.folder = c.bytes(c.num<std::uint32_t>());
    s.count = c.num<std::uint32_t>();
    s.body = c.bytes(c.num<std::uint64_t>());
    s.keys = c.bytes(std::size_t{c.num<std::uint8_t>()} * sizeof(ManifestKey));
    if (!c.ok) return {};
    s.whole = content.substr(start, c.at - start);
    out.push_back(s);
  }
  return out;
}

}  // namespace

std::int64_t realTimeNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool settledState(const platform::FileInfo& info, std::int64_t seenAtNs) {
  // The file system stamps times from a clock that advances in ticks of at
  // most 10 ms; 50 ms leaves room for it.
  constexpr std::int64_t kTick = 50'000'000;
  return info.changedNs < seenAtNs - kTick && info.modifiedNs < seenAtNs - kTick;
}

ManifestKey manifestKey(std::string_view signature, std::string_view publicKey,
                        std::string_view profile, std::string_view kind) {
  Sha256 h;
  for (std::string_view part : {signature, publicKey, profile, kind}) {
    auto n = static_cast<std::uint64_t>(part.size());
    h.update(std::string_view(reinterpret_cast<const char*>(&n), sizeof n));
    h.update(part);
  }
  unsigned char digest[32];
  h.finish(digest);
  ManifestKey key;
  std::memcpy(key.data(), digest, key.size());
  return key;
}

FileIndex FileIndex::load(const std::string& path, std::string_view folder) {
  FileIndex index;
  auto file = ReadFile(path);
  if (!file) return index;
  for (const Section& s : sections(*file)) {
    if (s.folder != folder) continue;
    auto bytes = std::make_unique<std::string>(s.body);
    std::vector<IndexEntry> entries;
    entries.reserve(s.count);
    std::size_t recorded = 0;
    Cursor c{*bytes};
    for (std::uint32_t i = 0; i < s.count && c.ok; ++i) {
      IndexEntry e;
      e.path = c.bytes(c.num<std::uint16_t>());
      auto flags = c.num<std::uint8_t>();
      std::string_view fixed = c.bytes(kFixed);
      if (!c.ok) break;
      e.preserve = (flags & kKept) != 0;
      Cursor fc{fixed};
      e.state.device = fc.num<std::uint64_t>();
      e.state.inode = fc.num<std::uint64_t>();
      e.state.size = fc.num<std::int64_t>();
      e.state.modifiedNs = fc.num<std::int64_t>();
      e.state.changedNs = fc.num<std::int64_t>();
      std::memcpy(e.state.sha256, fixed.data() + 40, 32);
      if (!e.preserve) ++recorded;
      entries.push_back(e);
    }
    // A section that does not parse to its end is not trusted at all.
    if (!c.ok || c.at != bytes->size() || entries.size() != s.count) break;
    index.bytes_ = std::move(bytes);
    index.entries_ = std::move(entries);
    index.recorded_ = recorded;
    for (std::size_t at = 0; at < s.keys.size(); at += sizeof(ManifestKey)) {
      ManifestKey k;
      std::memcpy(k.data(), s.keys.data() + at, k.size());
      index.keys_.push_back(k);
    }
    break;
  }
  return index;
}

const IndexedFile* FileIndex::find(std::string_view rel, std::size_t hint) const {
  if (hint < entries_.size() && entries_[hint].path == rel)
    return entries_[hint].preserve ? nullptr : &entries_[hint].state;
  if (!byPath_) return nullptr;
  std::call_once(byPath_->made, [this] {
    byPath_->map.reserve(recorded_);
    for (const IndexEntry& e : entries_)
      if (!e.preserve) byPath_->map.emplace(e.path, &e.state);
  });
  auto it = byPath_->map.find(rel);
  return it == byPath_->map.end() ? nullptr : it->second;
}

bool FileIndex::confirms(const ManifestKey& key) const {
  return std::ranges::find(keys_, key) != keys_.end();
}

Status FileIndex::save(const std::string& path, std::string_view folder,
                       const std::vector<IndexEntry>& files,
                       const std::optional<ManifestKey>& vouchFor) {
  std::optional<ManifestKey> complete = vouchFor;
  std::string old;
  if (auto read = ReadFile(path)) old = std::move(*read);
  std::string out(kMagic);
  std::optional<Section> was;
  for (const Section& s : sections(old)) {
    if (s.folder == folder)
      was = s;
    else
      out.append(s.whole);
  }

  std::string body;
  body.reserve(files.size() * (kFixed + 3 + 48));
  std::uint32_t count = 0;
  for (const IndexEntry& e : files) {
    if (e.path.size() > 0xFFFF) {
      // Cannot be listed, so the list is no longer the manifest's.
      complete.reset();
      continue;
    }
    put(body, static_cast<std::uint16_t>(e.path.size()));
    body.append(e.path);
    put(body, static_cast<std::uint8_t>(e.preserve ? kKept : 0));
    IndexedFile f = e.preserve ? IndexedFile{} : e.state;
    put(body, f.device);
    put(body, f.inode);
    put(body, f.size);
    put(body, f.modifiedNs);
    put(body, f.changedNs);
    body.append(reinterpret_cast<const char*>(f.sha256), 32);
    ++count;
  }
  std::string keys;
  if (complete) {
    std::string_view key(reinterpret_cast<const char*>(complete->data()), complete->size());
    keys.append(key);
    // The same list vouches for the manifests it did before.
    if (was && was->body == body) {
      bool known = false;
      for (std::size_t at = 0; at < was->keys.size(); at += 32)
        known = known || was->keys.substr(at, 32) == key;
      if (known) {
        keys.assign(was->keys);
      } else {
        for (std::size_t at = 0; at < was->keys.size() && keys.size() < kMaxKeys * 32; at += 32)
          keys.append(was->keys.substr(at, 32));
      }
    }
  }
  put(out, static_cast<std::uint32_t>(folder.size()));
  out.append(folder);
  put(out, count);
  put(out, static_cast<std::uint64_t>(body.size()));
  out.append(body);
  put(out, static_cast<std::uint8_t>(keys.size() / 32));
  out.append(keys);
  // Nothing new: leave the file as it is.
  if (old.size() == out.size() + kDigest && std::string_view(old).starts_with(out)) return {};
  unsigned char digest[32];
  Sha256 h;
  h.update(out);
  h.finish(digest);
  out.append(reinterpret_cast<const char*>(digest), 32);
  return WriteAtomic(path, out);
}

}  // namespace kelvo
