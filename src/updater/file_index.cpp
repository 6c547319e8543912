#include "updater/file_index.h"

#include <chrono>
#include <cstring>

#include "base/sha256.h"

namespace kelvo {

namespace {

// The layout, in the machine's byte order (the file never leaves it):
//   "KELVOIX1"
//   sections: u32 folder length, folder, u32 count, u64 body length, body
//     body: count times u16 path length, path, u64 device, u64 inode,
//           i64 size, i64 modified, i64 changed, 32 bytes SHA-256
//   SHA-256 of everything before it
constexpr std::string_view kMagic = "KELVOIX1";
constexpr std::size_t kDigest = 32;
constexpr std::size_t kFixed = 8 * 5 + 32;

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

FileIndex FileIndex::load(const std::string& path, std::string_view folder) {
  FileIndex index;
  auto file = ReadFile(path);
  if (!file) return index;
  for (const Section& s : sections(*file)) {
    if (s.folder != folder) continue;
    index.bytes_.assign(s.body);
    Cursor c{index.bytes_};
    index.entries_.reserve(s.count);
    for (std::uint32_t i = 0; i < s.count && c.ok; ++i) {
      std::string_view rel = c.bytes(c.num<std::uint16_t>());
      std::string_view fixed = c.bytes(kFixed);
      if (!c.ok) break;
      IndexedFile f;
      Cursor fc{fixed};
      f.device = fc.num<std::uint64_t>();
      f.inode = fc.num<std::uint64_t>();
      f.size = fc.num<std::int64_t>();
      f.modifiedNs = fc.num<std::int64_t>();
      f.changedNs = fc.num<std::int64_t>();
      std::memcpy(f.sha256, fixed.data() + 40, 32);
      index.entries_.emplace(rel, f);
    }
    if (!c.ok || c.at != index.bytes_.size()) {
      // A section that does not parse to its end is not trusted at all.
      index.entries_.clear();
      index.bytes_.clear();
    }
    break;
  }
  return index;
}

Status FileIndex::save(const std::string& path, std::string_view folder,
                       const std::vector<std::pair<std::string_view, IndexedFile>>& files) {
  std::string old;
  if (auto read = ReadFile(path)) old = std::move(*read);
  std::string out(kMagic);
  for (const Section& s : sections(old))
    if (s.folder != folder) out.append(s.whole);

  std::string body;
  body.reserve(files.size() * (kFixed + 2 + 48));
  std::uint32_t count = 0;
  for (const auto& [rel, f] : files) {
    if (rel.size() > 0xFFFF) continue;
    put(body, static_cast<std::uint16_t>(rel.size()));
    body.append(rel);
    put(body, f.device);
    put(body, f.inode);
    put(body, f.size);
    put(body, f.modifiedNs);
    put(body, f.changedNs);
    body.append(reinterpret_cast<const char*>(f.sha256), 32);
    ++count;
  }
  put(out, static_cast<std::uint32_t>(folder.size()));
  out.append(folder);
  put(out, count);
  put(out, static_cast<std::uint64_t>(body.size()));
  out.append(body);
  unsigned char digest[32];
  Sha256 h;
  h.update(out);
  h.finish(digest);
  out.append(reinterpret_cast<const char*>(digest), 32);
  return WriteAtomic(path, out);
}

}  // namespace kelvo
