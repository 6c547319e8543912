#include "updater/file_index.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include <zlib.h>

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
//   CRC-32 of everything before it: the file is a shortcut on this machine,
//   guarded against damage (a torn write, a flipped bit), not against its
//   owner, and it is read on every start
constexpr std::string_view kMagic = "KELVOIX2";
constexpr std::size_t kDigest = sizeof(std::uint32_t);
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

std::uint32_t checksum(std::string_view bytes) {
  uLong c = crc32(0, nullptr, 0);
  // zlib takes lengths of at most 4 GiB at a time.
  while (!bytes.empty()) {
    auto n = static_cast<uInt>(std::min<std::size_t>(bytes.size(), 1u << 30));
    c = crc32(c, reinterpret_cast<const Bytef*>(bytes.data()), n);
    bytes.remove_prefix(n);
  }
  return static_cast<std::uint32_t>(c);
}

// The sections of a well-formed index file; nothing when it is not one.
std::vector<Section> sections(std::string_view file) {
  if (file.size() < kMagic.size() + kDigest || file.substr(0, kMagic.size()) != kMagic) return {};
  std::string_view content = file.substr(0, file.size() - kDigest);
  std::uint32_t want = checksum(content), stored = 0;
  std::memcpy(&stored, file.data() + content.size(), kDigest);
  if (want != stored) return {};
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
  auto file = MappedFile::open(path);
  if (!file) return index;
  std::string_view bytes = file->bytes();
  for (const Section& s : sections(bytes)) {
    if (s.folder != folder) continue;
    // Only where each entry starts is noted here; entries are read from
    // the bytes when asked for.
    std::vector<std::size_t> at;
    at.reserve(s.count);
    std::size_t recorded = 0;
    Cursor c{s.body};
    for (std::uint32_t i = 0; i < s.count && c.ok; ++i) {
      std::size_t start = c.at;
      c.bytes(c.num<std::uint16_t>());
      auto flags = c.num<std::uint8_t>();
      c.bytes(kFixed);
      if (!c.ok) break;
      if ((flags & kKept) == 0) ++recorded;
      at.push_back(static_cast<std::size_t>(s.body.data() - bytes.data()) + start);
    }
    // A section that does not parse to its end is not trusted at all.
    if (!c.ok || c.at != s.body.size() || at.size() != s.count) break;
    for (std::size_t k = 0; k < s.keys.size(); k += sizeof(ManifestKey)) {
      ManifestKey key;
      std::memcpy(key.data(), s.keys.data() + k, key.size());
      index.keys_.push_back(key);
    }
    index.at_ = std::move(at);
    index.recorded_ = recorded;
    index.file_ = std::move(*file);
    index.bytes_ = bytes;
    break;
  }
  return index;
}

std::string_view FileIndex::pathAt(std::size_t i) const {
  const char* p = bytes_.data() + at_[i];
  std::uint16_t n;
  std::memcpy(&n, p, sizeof n);
  return {p + sizeof n, n};
}

IndexEntry FileIndex::entry(std::size_t i) const {
  IndexEntry e;
  e.path = pathAt(i);
  const char* p = e.path.data() + e.path.size();
  e.preserve = (static_cast<std::uint8_t>(*p) & kKept) != 0;
  Cursor fc{std::string_view(p + 1, kFixed)};
  e.state.device = fc.num<std::uint64_t>();
  e.state.inode = fc.num<std::uint64_t>();
  e.state.size = fc.num<std::int64_t>();
  e.state.modifiedNs = fc.num<std::int64_t>();
  e.state.changedNs = fc.num<std::int64_t>();
  std::memcpy(e.state.sha256, p + 1 + 40, 32);
  return e;
}

std::optional<IndexedFile> FileIndex::find(std::string_view rel, std::size_t hint) const {
  std::size_t i = hint;
  if (i >= at_.size() || pathAt(i) != rel) {
    if (!byPath_) return std::nullopt;
    std::call_once(byPath_->made, [this] {
      byPath_->map.reserve(at_.size());
      for (std::size_t k = 0; k < at_.size(); ++k)
        byPath_->map.emplace(pathAt(k), k);
    });
    auto it = byPath_->map.find(rel);
    if (it == byPath_->map.end()) return std::nullopt;
    i = it->second;
  }
  IndexEntry e = entry(i);
  if (e.preserve) return std::nullopt;
  return e.state;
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
  put(out, checksum(out));
  return WriteAtomic(path, out);
}

}  // namespace kelvo
