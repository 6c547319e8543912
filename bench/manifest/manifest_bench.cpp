// Manifest loading benchmark: the largest signed manifest the launcher
// accepts (a 32 MiB envelope), measured for signature verification, decoding
// into a Manifest and validation.
//
//   manifest_bench generate <dir>     writes envelope.json, payload.json, public.txt
//   manifest_bench measure <dir> <n>  prints the median of n runs and peak memory

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "base/base64.h"
#include "base/sha256.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "updater/model.h"
#include "updater/rules.h"
#include "updater/signature.h"

using namespace kelvo;

namespace {

constexpr std::size_t kEnvelopeLimit = 32u << 20;

long peakRssKiB() {
  return static_cast<long>(kelvo::platform::peakResidentKiB());
}

long currentRssKiB() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  long pages = 0, resident = 0;
  if (f) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * 4;
}

// Paths shaped like a game client: a few top folders, nested asset folders,
// names of realistic length.
std::string makePath(std::mt19937_64& gen, std::size_t i) {
  static const char* top[] = {"system", "maps",  "textures", "animations", "staticmeshes",
                              "sounds", "music", "voice",    "system_en",  "system_ru"};
  static const char* mid[] = {"characters", "environment", "interface", "effects", "monsters",
                              "npc",        "items",       "weapons",   "armor",   "skills"};
  static const char* ext[] = {".utx", ".ukx", ".usx", ".uax", ".unr", ".dat", ".int", ".ogg"};
  std::string p = top[gen() % 10];
  p += '/';
  p += mid[gen() % 10];
  if (gen() % 2) {
    p += '/';
    p += mid[gen() % 10];
    p += "_set";
  }
  p += '/';
  p += "asset_";
  p += std::to_string(i);
  p += "_";
  p += std::to_string(gen() % 100000);
  p += ext[gen() % 8];
  return p;
}

int generate(const std::string& dir) {
  auto keys = NewKeys();
  if (!keys) return std::fprintf(stderr, "%s\n", keys.error().message().c_str()), 1;
  std::mt19937_64 gen(42);
  Manifest m{.CompressionPreset = "zstd-balanced",
             .Schema = 2,
             .Profile = "classic",
             .Kind = "full",
             .Version = "2026.12.15"};
  m.Bases = {"https://updates.example.com/classic"};
  // Grow the file list until the signed envelope would pass the limit.
  std::size_t payloadBudget = kEnvelopeLimit / 4 * 3 - 4096;
  std::size_t estimate = 200;
  for (std::size_t i = 0;; ++i) {
    File f;
    f.Compression = "zstd";
    f.Path = makePath(gen, i);
    f.Size = static_cast<std::int64_t>(gen() % 50'000'000);
    f.SHA256 = Sha256::hexOf(f.Path);
    f.ArchiveSHA256 = Sha256::hexOf(f.Path + "#");
    f.Archive = "objects/" + f.ArchiveSHA256 + ".zst";
    f.ArchiveSize = f.Size / 2 + 1;
    std::size_t add = json::compact(f).size() + 1;
    if (estimate + add > payloadBudget) break;
    estimate += add;
    m.Files.push_back(std::move(f));
  }
  auto env = Sign(m, keys->Private);
  if (!env) return std::fprintf(stderr, "%s\n", env.error().message().c_str()), 1;
  if (env->size() > kEnvelopeLimit) return std::fprintf(stderr, "envelope too large\n"), 1;
  if (!WriteAtomic(dir + "/envelope.json", *env) ||
      !WriteAtomic(dir + "/payload.json", json::compact(m)) ||
      !WriteAtomic(dir + "/public.txt", keys->Public))
    return std::fprintf(stderr, "write failed\n"), 1;
  std::printf("entries %zu, envelope %zu bytes\n", m.Files.size(), env->size());
  return 0;
}

int measure(const std::string& dir, int runs) {
  auto pub = ReadFile(dir + "/public.txt");
  if (!pub) return std::fprintf(stderr, "%s\n", pub.error().message().c_str()), 1;
  long before = currentRssKiB();
  std::vector<double> times;
  std::size_t envelopeSize = 0, entries = 0;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    Manifest m;
    {
      auto env = ReadFile(dir + "/envelope.json");
      if (!env) return std::fprintf(stderr, "%s\n", env.error().message().c_str()), 1;
      envelopeSize = env->size();
      // As the update run reads it: verified, decoded and checked in one go.
      auto s = Verify(std::move(*env), *pub, m, [](const Manifest& got) {
        return ValidateLocalManifest(got, "classic", "full");
      });
      if (!s) return std::fprintf(stderr, "%s\n", s.error().message().c_str()), 1;
    }
    auto t1 = std::chrono::steady_clock::now();
    times.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    entries = m.Files.size();
  }
  long peak = peakRssKiB();

  // The floor: what no reader can skip. Reading the file, decoding the
  // payload's base64 and the SHA-512 that Ed25519 verification computes
  // over the payload, one after the other.
  std::vector<double> floor;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto env = ReadFile(dir + "/envelope.json");
    if (!env) return std::fprintf(stderr, "%s\n", env.error().message().c_str()), 1;
    constexpr std::string_view kKey = "\"payload\": \"";
    std::size_t at = env->find(kKey) + kKey.size();
    std::size_t end = env->find('"', at);
    auto n = base64DecodeInPlace(env->data(), std::string_view(*env).substr(at, end - at));
    if (!n) return std::fprintf(stderr, "%s\n", n.error().message().c_str()), 1;
    unsigned char md[64];
    unsigned len = 0;
    EVP_Digest(env->data(), *n, md, &len, EVP_sha512(), nullptr);
    floor.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(times.begin(), times.end());
  std::sort(floor.begin(), floor.end());
  std::printf(
      "{\"median_ms\": %.1f, \"floor_ms\": %.1f, \"entries\": %zu, \"envelope_bytes\": %zu, "
      "\"peak_rss_kib\": %ld, \"start_rss_kib\": %ld}\n",
      times[times.size() / 2], floor[floor.size() / 2], entries, envelopeSize, peak, before);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "generate") == 0) return generate(argv[2]);
  if (argc >= 4 && std::strcmp(argv[1], "measure") == 0)
    return measure(argv[2], std::atoi(argv[3]));
  std::fprintf(stderr, "usage: manifest_bench generate <dir> | measure <dir> <runs>\n");
  return 2;
}
