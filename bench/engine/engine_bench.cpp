// Update engine and packer benchmark driver. Each measured step runs in its
// own process so that its peak resident memory is its own; bench/engine/run.sh
// times the steps next to their baselines and prints the table.
//
//   engine_bench generate <dir> <size-mb>
//       writes a deterministic client into <dir>/client and a key pair into
//       <dir>/private.txt and <dir>/public.txt
//   engine_bench generate-small <dir> <count>
//       writes <count> files of 1-4 KiB into <dir>/client
//   engine_bench pack <client> <package> <private.txt> <base-url> <reuse 0|1>
//                [<kind> [<workers>]]
//   engine_bench as-patch <package> <private.txt> <public.txt>
//       signs the package's full manifest again as its patch manifest
//   engine_bench update <folder> <cache> <manifest-url> <public.txt> <workers>
//                [<kind> [<index-file>]]
//       kind "patch" with an index file is the quick check
//
// pack and update print one JSON line: wall time, peak memory and, for pack,
// the manifest size; for update, the last progress message.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/platform.h"
#include "updater/install.h"
#include "updater/model.h"
#include "updater/pack.h"
#include "updater/signature.h"

using namespace kelvo;

namespace {

constexpr std::int64_t kKiB = 1024;
constexpr std::int64_t kMiB = 1024 * kKiB;
constexpr std::size_t kChunk = 64 * 1024;

long peakRssKiB() {
  return static_cast<long>(kelvo::platform::peakResidentKiB());
}

int failWith(const Error& e) {
  std::fprintf(stderr, "%s\n", e.message().c_str());
  return 1;
}

// xoshiro256**: fast and fixed across platforms and library versions, unlike
// the standard distributions.
struct Rng {
  std::uint64_t s[4];
  explicit Rng(std::uint64_t seed) {
    for (auto& v : s) {
      seed += 0x9e3779b97f4a7c15ULL;
      std::uint64_t z = seed;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
      v = z ^ (z >> 31);
    }
  }
  static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  std::uint64_t next() {
    std::uint64_t r = rotl(s[1] * 5, 7) * 9;
    std::uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotl(s[3], 45);
    return r;
  }
  // Uniform in [lo, hi].
  std::int64_t range(std::int64_t lo, std::int64_t hi) {
    return lo + static_cast<std::int64_t>(next() % static_cast<std::uint64_t>(hi - lo + 1));
  }
};

// A fixed vocabulary of pseudo-words for text-like content.
std::vector<std::string> vocabulary() {
  Rng r(7);
  std::vector<std::string> words;
  for (int i = 0; i < 4000; ++i) {
    std::string w;
    auto len = r.range(2, 11);
    for (int j = 0; j < len; ++j)
      w += static_cast<char>('a' + r.next() % 26);
    words.push_back(std::move(w));
  }
  return words;
}

// Fills `out` with one chunk: random bytes, text-like lines, or repetitive
// records (a table of small structs with slowly changing fields).
void fillChunk(Rng& r, const std::vector<std::string>& words, std::string& out, std::size_t n,
               bool random) {
  out.clear();
  if (random) {
    out.resize(n);
    for (std::size_t i = 0; i < n; i += 8) {
      std::uint64_t v = r.next();
      std::memcpy(out.data() + i, &v, std::min<std::size_t>(8, n - i));
    }
    return;
  }
  if (r.next() % 3 != 0) {
    while (out.size() < n) {
      auto count = r.range(4, 14);
      for (int i = 0; i < count; ++i) {
        // Skewed towards common words, as in real text.
        std::uint64_t a = r.next() % words.size(), b = r.next() % words.size();
        out += words[std::min(a, b) / 4];
        out += (r.next() % 9 == 0) ? " = " : " ";
      }
      out += std::to_string(r.next() % 100000);
      out += '\n';
    }
  } else {
    std::uint32_t id = static_cast<std::uint32_t>(r.next());
    std::uint32_t x = 0;
    while (out.size() < n) {
      std::uint32_t rec[8] = {
          id++, x, x + 16, 0x3f800000, 0, static_cast<std::uint32_t>(r.next() % 16), 0xffffffff, 0};
      x += static_cast<std::uint32_t>(r.next() % 4);
      out.append(reinterpret_cast<const char*>(rec), sizeof rec);
    }
  }
  out.resize(n);
}

std::string makePath(Rng& r, std::size_t i, const char* kind) {
  static const char* top[] = {"system", "maps",  "textures", "animations", "staticmeshes",
                              "sounds", "music", "voice",    "system_en",  "system_ru"};
  static const char* mid[] = {"characters", "environment", "interface", "effects", "monsters",
                              "npc",        "items",       "weapons",   "armor",   "skills"};
  static const char* ext[] = {".utx", ".ukx", ".usx", ".uax", ".unr", ".dat", ".int", ".ogg"};
  std::string p = top[r.next() % 10];
  p += '/';
  p += mid[r.next() % 10];
  if (r.next() % 2) {
    p += '/';
    p += mid[r.next() % 10];
    p += "_set";
  }
  p += '/';
  p += kind;
  p += '_';
  p += std::to_string(i);
  p += ext[r.next() % 8];
  return p;
}

int writeFile(Rng& r, const std::vector<std::string>& words, const std::string& root,
              const std::string& rel, std::int64_t size, std::int64_t& randomBytes) {
  std::string path = root + "/" + rel;
  if (auto s = MakeFolders(path.substr(0, path.rfind('/')), 0755); !s) return failWith(s.error());
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return std::perror(path.c_str()), 1;
  std::string chunk;
  for (std::int64_t done = 0; done < size;) {
    auto n = static_cast<std::size_t>(std::min<std::int64_t>(kChunk, size - done));
    bool random = r.next() % 100 < 40;  // 40% of the bytes do not compress
    fillChunk(r, words, chunk, n, random);
    if (random) randomBytes += static_cast<std::int64_t>(n);
    if (std::fwrite(chunk.data(), 1, n, f) != n) return std::perror(path.c_str()), 1;
    done += static_cast<std::int64_t>(n);
  }
  if (std::fclose(f) != 0) return std::perror(path.c_str()), 1;
  return 0;
}

int generate(const std::string& dir, std::int64_t sizeMiB) {
  const std::string root = dir + "/client";
  const std::int64_t total = sizeMiB * kMiB;
  const auto words = vocabulary();
  Rng r(20261215);

  // Byte budgets: 30% in a few large files, 58% in medium, 12% in small.
  struct Class {
    const char* name;
    std::int64_t budget, lo, hi;
  } classes[] = {{"large", total * 30 / 100, 50 * kMiB, 150 * kMiB},
                 {"medium", total * 58 / 100, 256 * kKiB, 8 * kMiB},
                 {"small", 0, 1 * kKiB, 64 * kKiB}};
  std::int64_t written = 0, randomBytes = 0, files = 0;
  std::size_t index = 0;
  for (auto& c : classes) {
    if (std::strcmp(c.name, "small") == 0) c.budget = total - written;
    std::int64_t used = 0, count = 0;
    while (used < c.budget) {
      std::int64_t size = std::min(r.range(c.lo, c.hi), c.budget - used);
      // The large class gets at least its minimum; a small leftover moves on.
      if (size < c.lo && std::strcmp(c.name, "large") == 0) break;
      if (int rc = writeFile(r, words, root, makePath(r, index++, c.name), size, randomBytes))
        return rc;
      used += size;
      ++count;
    }
    written += used;
    files += count;
    std::printf("  %-6s %6lld files %8.1f MiB\n", c.name, static_cast<long long>(count),
                static_cast<double>(used) / kMiB);
  }
  std::printf("  total  %6lld files %8.1f MiB, %.0f%% random bytes\n",
              static_cast<long long>(files), static_cast<double>(written) / kMiB,
              100.0 * static_cast<double>(randomBytes) / static_cast<double>(written));

  auto keys = NewKeys();
  if (!keys) return failWith(keys.error());
  if (auto s = WriteAtomic(dir + "/private.txt", keys->Private); !s) return failWith(s.error());
  if (auto s = WriteAtomic(dir + "/public.txt", keys->Public); !s) return failWith(s.error());
  return 0;
}

// Small files as games have them by the thousand: 1-4 KiB each, a few
// hundred to a folder, two levels deep.
int generateSmall(const std::string& dir, std::int64_t count) {
  const std::string root = dir + "/client";
  const auto words = vocabulary();
  Rng r(20260101);
  std::int64_t bytes = 0, randomBytes = 0;
  for (std::int64_t i = 0; i < count; ++i) {
    std::string rel = "data/d" + std::to_string(i / 6000) + "/s" + std::to_string(i / 300) +
                      "/file_" + std::to_string(i) + ".dat";
    std::int64_t size = r.range(1 * kKiB, 4 * kKiB);
    if (int rc = writeFile(r, words, root, rel, size, randomBytes)) return rc;
    bytes += size;
  }
  std::printf("  small  %6lld files %8.1f MiB\n", static_cast<long long>(count),
              static_cast<double>(bytes) / kMiB);
  return 0;
}

double millisSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

int pack(const std::string& client, const std::string& package, const std::string& keyFile,
         const std::string& base, bool reuse, const std::string& kind, int workers) {
  auto key = ReadFile(keyFile);
  if (!key) return failWith(key.error());
  PackRequest req{.Compression = "zstd-balanced",
                  .ReuseArchives = reuse,
                  .Source = client,
                  .Output = package,
                  .Profile = "classic",
                  .Kind = kind,
                  .Version = "bench"};
  req.Bases = {base};
  auto t0 = std::chrono::steady_clock::now();
  auto manifest = Pack(Ctx::background(), *key, nullptr, req, workers);
  double ms = millisSince(t0);
  if (!manifest) return failWith(manifest.error());
  std::error_code ec;
  auto size = std::filesystem::file_size(*manifest, ec);
  if (ec) return std::fprintf(stderr, "%s: %s\n", manifest->c_str(), ec.message().c_str()), 1;
  std::printf("{\"ms\": %.1f, \"peak_rss_kib\": %ld, \"manifest_bytes\": %lld}\n", ms, peakRssKiB(),
              static_cast<long long>(size));
  return 0;
}

// The full manifest of a package signed again as its patch manifest: the
// same files, for the quick check.
int asPatch(const std::string& package, const std::string& keyFile, const std::string& publicFile) {
  auto key = ReadFile(keyFile);
  if (!key) return failWith(key.error());
  auto pub = ReadFile(publicFile);
  if (!pub) return failWith(pub.error());
  auto bytes = ReadFile(package + "/full.manifest.json");
  if (!bytes) return failWith(bytes.error());
  Manifest m;
  if (auto s = Verify(std::move(*bytes), *pub, m); !s) return failWith(s.error());
  m.Kind = "patch";
  auto envelope = Sign(m, *key);
  if (!envelope) return failWith(envelope.error());
  if (auto s = WriteAtomic(package + "/patch.manifest.json", *envelope, Visibility::Public); !s)
    return failWith(s.error());
  return 0;
}

int update(const std::string& folder, const std::string& cache, const std::string& url,
           const std::string& keyFile, int workers, const std::string& kind,
           const std::string& index) {
  auto key = ReadFile(keyFile);
  if (!key) return failWith(key.error());
  std::string last;
  // As the player runs it: the last verified manifest kept beside the cache,
  // so that an unchanged one is answered by 304 and read from there.
  Engine engine{.CacheDir = cache,
                .SignedDir = cache + "-signed",
                .IndexFile = index,
                .Emit = [&last](const Progress& p) {
                  if (p.Phase == "complete") last = p.Message;
                }};
  auto t0 = std::chrono::steady_clock::now();
  Status s = engine.Run(Ctx::background(), folder, url, *key, "classic", kind, workers, true);
  double ms = millisSince(t0);
  if (!s) return failWith(s.error());
  std::printf("{\"ms\": %.1f, \"peak_rss_kib\": %ld, \"message\": \"%s\"}\n", ms, peakRssKiB(),
              last.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  auto arg = [&](std::size_t i, const char* otherwise) {
    return i < a.size() ? a[i] : std::string(otherwise);
  };
  if (a.size() == 3 && a[0] == "generate") return generate(a[1], std::atoll(a[2].c_str()));
  if (a.size() == 3 && a[0] == "generate-small")
    return generateSmall(a[1], std::atoll(a[2].c_str()));
  if (a.size() >= 6 && a.size() <= 8 && a[0] == "pack")
    return pack(a[1], a[2], a[3], a[4], a[5] == "1", arg(6, "full"),
                std::atoi(arg(7, "0").c_str()));
  if (a.size() == 4 && a[0] == "as-patch") return asPatch(a[1], a[2], a[3]);
  if (a.size() >= 6 && a.size() <= 8 && a[0] == "update")
    return update(a[1], a[2], a[3], a[4], std::atoi(a[5].c_str()), arg(6, "full"), arg(7, ""));
  std::fprintf(stderr,
               "usage: engine_bench generate <dir> <size-mb>\n"
               "       engine_bench generate-small <dir> <count>\n"
               "       engine_bench pack <client> <package> <private.txt> <base-url> <reuse 0|1> "
               "[<kind> [<workers>]]\n"
               "       engine_bench as-patch <package> <private.txt> <public.txt>\n"
               "       engine_bench update <folder> <cache> <manifest-url> <public.txt> "
               "<workers> [<kind> [<index-file>]]\n");
  return 2;
}
