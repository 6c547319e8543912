// Wire benchmark helper: a client of many small files, its package, and the
// update check with kept signed records (bench/wire/run.sh counts the bytes
// on the server's side).
//
//   wire_bench generate <client> <files>   the client and a key pair beside it
//   wire_bench pack <client> <package> <private.txt> <base-url> <reuse 0|1>
//   wire_bench check <folder> <signed-dir> <cache> <manifest-url> <public.txt>
//   wire_bench touch <client> <n>          changes the content of n files
//   wire_bench noise <client> <files> <MiB each>
//                                          a client of incompressible files
//   wire_bench cut <folder> <partials> <manifest-url> <public.txt> <fraction>
//                                          an update cancelled once that share
//                                          of the archives has arrived
//   wire_bench limited <folder> <partials> <manifest-url> <public.txt> <MB/s>
//                                          an update under a speed limit: the
//                                          download phase's seconds and bytes

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "updater/install.h"
#include "updater/pack.h"
#include "updater/rate_limit.h"
#include "updater/signature.h"

using namespace kelvo;

namespace {

// Prints the error and hands back exit code 1, so a command can end with `return failWith(...)`
// and main passes that code on.
int failWith(const Error& e) {
  std::fprintf(stderr, "%s\n", e.message().c_str());
  return 1;
}

// A fresh key pair beside the client folder `dir`: private.txt, public.txt.
int writeKeysBeside(const std::string& dir) {
  // The keys go to the parent of `dir`, outside the tree that pack later takes as its source: for
  // "out/client" they land in "out". Existing files of the same names are replaced.
  auto keys = NewKeys();
  if (!keys) return failWith(keys.error());
  std::string parent = std::filesystem::path(dir).parent_path().string();
  if (auto s = WriteAtomic(parent + "/private.txt", keys->Private); !s) return failWith(s.error());
  if (auto s = WriteAtomic(parent + "/public.txt", keys->Public); !s) return failWith(s.error());
  return 0;
}

// Paths shaped like a game client's: a few top folders, nested asset
// folders, names of realistic length.
std::string makePath(std::mt19937_64& gen, std::size_t i) {
  // The moduli below repeat the lengths of these tables (10, 10 and 8), so an entry added or
  // removed needs its modulus changed too.
  static const char* top[] = {"system", "maps",  "textures", "animations", "staticmeshes",
                              "sounds", "music", "voice",    "system_en",  "system_ru"};
  static const char* mid[] = {"characters", "environment", "interface", "effects", "monsters",
                              "npc",        "items",       "weapons",   "armor",   "skills"};
  static const char* ext[] = {".utx", ".ukx", ".usx", ".uax", ".unr", ".dat", ".int", ".ogg"};
  std::string p = top[gen() % 10];
  p += '/';
  p += mid[gen() % 10];
  // About half of the paths get a second asset folder, which varies both depth and length.
  if (gen() % 2) {
    p += '/';
    p += mid[gen() % 10];
    p += "_set";
  }
  // The index `i` makes the name unique within one client even when the random parts collide; the
  // random number only varies the length.
  p += "/asset_" + std::to_string(i) + "_" + std::to_string(gen() % 100000) + ext[gen() % 8];
  return p;
}

// Paths and contents are drawn from one generator, so an additional draw anywhere shifts
// everything that comes after it.
int generate(const std::string& dir, std::size_t files) {
  // The fixed seed lets repeated runs of one build produce the same client, which keeps
  // measurements comparable.
  std::mt19937_64 gen(7);
  std::string body;
  for (std::size_t i = 0; i < files; ++i) {
    // Small files: the manifest's size follows the number of files, not
    // their length.
    body = "asset " + std::to_string(i) + "\n";
    // Adds 0 to 95 letters; file 12 starts with the 9 bytes of "asset 12\n" and so ends up between
    // 9 and 104 bytes long.
    for (std::size_t k = gen() % 96; k > 0; --k)
      body += static_cast<char>('a' + gen() % 26);
    std::string path = JoinPath(dir, makePath(gen, i));
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    FileWriter w = *FileWriter::create(path);
    if (auto s = w.write(body); !s) return failWith(s.error());
    if (auto s = w.close(); !s) return failWith(s.error());
  }
  return writeKeysBeside(dir);
}

// Which files change depends on the order the file system lists them in. Running out of files
// before `n` is reached still counts as success.
int touch(const std::string& dir, int n) {
  int done = 0;
  for (auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (done == n) break;
    // Folders are passed over without counting towards `n`.
    if (!e.is_regular_file()) continue;
    auto text = ReadFile(e.path().string());
    if (!text) return failWith(text.error());
    // Appending 8 bytes changes the length as well as the content, so each touched file differs
    // from its packed state in both.
    if (auto s = WriteAtomic(e.path().string(), *text + "changed\n"); !s)
      return failWith(s.error());
    ++done;
  }
  return 0;
}

int pack(const std::string& client, const std::string& package, const std::string& keyFile,
         const std::string& base, bool reuse) {
  auto key = ReadFile(keyFile);
  if (!key) return failWith(key.error());
  // Profile and kind are the same strings that check, cut and limited pass to Run, so these have
  // to change together.
  PackRequest req{.Compression = "zstd-balanced",
                  .ReuseArchives = reuse,
                  .Source = client,
                  .Output = package,
                  .Profile = "classic",
                  .Kind = "patch",
                  .Version = "wire"};
  req.Bases = {base};
  auto manifest = Pack(Ctx::background(), *key, nullptr, req);
  if (!manifest) return failWith(manifest.error());
  std::error_code ec;
  // The manifest's size in bytes is the command's whole standard output. The error code form does
  // not throw: a size that cannot be read prints as -1.
  std::printf("%lld\n", static_cast<long long>(std::filesystem::file_size(*manifest, ec)));
  return 0;
}

int check(const std::string& folder, const std::string& signedDir, const std::string& cache,
          const std::string& url, const std::string& keyFile) {
  auto key = ReadFile(keyFile);
  if (!key) return failWith(key.error());
  // Keeps the message of the "complete" record, which is printed beside the time; it stays empty
  // if none arrives.
  std::string last;
  Engine engine{.CacheDir = cache, .SignedDir = signedDir, .Emit = [&last](const Progress& p) {
                  if (p.Phase == "complete") last = p.Message;
                }};
  // The clock starts after the key is read and the engine is set up, so the time covers Run alone.
  auto t0 = std::chrono::steady_clock::now();
  Status s = engine.Run(Ctx::background(), folder, url, *key, "classic", "patch", 4, true);
  // Taken before the status is looked at, so handling the result adds nothing to the time.
  double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  if (!s) return failWith(s.error());
  std::printf("%.0f ms: %s\n", ms, last.c_str());
  return 0;
}

int noiseClient(const std::string& dir, int files, std::int64_t mib) {
  std::mt19937_64 gen(11);
  // 131072 values of 8 bytes each make 1048576 bytes. The block is reused for each write, so
  // memory use does not grow with the file size.
  std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
  for (int i = 0; i < files; ++i) {
    std::string path = JoinPath(dir, "system/noise_" + std::to_string(i) + ".utx");
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    FileWriter w = *FileWriter::create(path);
    for (std::int64_t m = 0; m < mib; ++m) {
      // Refilled for each MiB: a repeated block would give a compressor matches to find, and the
      // files would no longer be incompressible.
      for (auto& v : block)
        v = gen();
      if (auto s = w.write(std::string_view(reinterpret_cast<const char*>(block.data()),
                                            block.size() * sizeof(std::uint64_t)));
          !s)
        return failWith(s.error());
    }
    if (auto s = w.close(); !s) return failWith(s.error());
  }
  return writeKeysBeside(dir);
}

// Bytes held in partial downloads right now.
std::int64_t partialBytes(const std::string& dir) {
  std::int64_t n = 0;
  // With an error code, a folder that does not exist yet gives an empty loop and a result of 0,
  // which the watcher in cut may meet before the first partial download appears.
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator(dir, ec))
    if (e.path().extension() == ".part") n += static_cast<std::int64_t>(e.file_size(ec));
  return n;
}

// Cancels the update once `fraction` of its archive bytes sit in partial
// downloads (watched on the side: progress records come only every 250 ms).
int cut(const std::string& folder, const std::string& partials, const std::string& url,
        const std::string& keyFile, double fraction) {
  auto key = ReadFile(keyFile);
  if (!key) return failWith(key.error());
  Ctx ctx = Ctx::withCancel(Ctx::background());
  // Written by the progress callback and read by the watching thread, hence atomic. Zero means the
  // total is not known yet, and the watcher does not compare until it is.
  std::atomic<std::int64_t> total{0};
  std::atomic<bool> done{false};
  std::atomic<std::int64_t> at{0};
  std::thread watch([&] {
    while (!done) {
      std::int64_t t = total.load();
      if (t > 0) {
        std::int64_t n = partialBytes(partials);
        // With a fraction of 0.5 and a total of 200 MB, the cancel comes at the first look that
        // finds 100 MB or more on disk.
        if (static_cast<double>(n) >= fraction * static_cast<double>(t)) {
          at = n;
          ctx.cancel();
          return;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  Engine engine{
      .CacheDir = folder + ".cache", .PartialDir = partials, .Emit = [&](const Progress& p) {
        if (p.Phase == "downloading") total = p.TotalBytes;
      }};
  Status s = engine.Run(ctx, folder, url, *key, "classic", "patch", 4, false);
  // Must come before the join: if the run ends without reaching the fraction, this flag is what
  // stops the watcher's loop, and the join would otherwise wait forever.
  done = true;
  watch.join();
  // Cancellation is the one accepted outcome. A run that succeeds was too quick to be cut and
  // leaves no partial state to measure, so it counts as a failure.
  if (s || !s.error().is(Code::Canceled))
    return failWith(s ? Error("the run ended before it was cancelled") : s.error());
  // The folder is counted again after Run has returned, so the share can lie above `fraction` by
  // what arrived between the watcher's look and the stop. The lower bound of 1 keeps the division
  // off zero.
  std::printf("cancelled with %lld of %lld archive bytes kept (%.1f %%)\n",
              static_cast<long long>(partialBytes(partials)), static_cast<long long>(total.load()),
              100.0 * static_cast<double>(partialBytes(partials)) /
                  static_cast<double>(std::max<std::int64_t>(total.load(), 1)));
  return 0;
}

int limited(const std::string& folder, const std::string& partials, const std::string& url,
            const std::string& keyFile, double mbPerSecond) {
  auto key = ReadFile(keyFile);
  if (!key) return failWith(key.error());
  RateLimiter limit;
  // Fractions work: 1.5 gives one and a half times kBytesPerMB per second. For zero or less, the
  // engine below gets no limiter at all.
  limit.setRate(static_cast<std::int64_t>(mbPerSecond * static_cast<double>(kBytesPerMB)));
  using Clock = std::chrono::steady_clock;
  // Guards the values below while the progress callback updates them. They are read without it
  // after Run, which relies on no callback coming later.
  std::mutex mu;
  std::optional<Clock::time_point> first, installing, lastGrowth;
  // Starting at -1 lets a first record of 0 bytes count as growth.
  std::int64_t lastBytes = -1, totalBytes = 0;
  Clock::duration longestGap{};
  Engine engine{.CacheDir = folder + ".cache",
                .PartialDir = partials,
                .Limiter = mbPerSecond > 0 ? &limit : nullptr,
                .Emit = [&](const Progress& p) {
                  std::lock_guard lock(mu);
                  auto now = Clock::now();
                  if (p.Phase == "downloading") {
                    // Both times start together, so the first gap measured is zero and waiting
                    // before the download phase is left out.
                    if (!first) first = lastGrowth = now;
                    totalBytes = p.TotalBytes;
                    // Records that repeat the byte count do not restart the wait: growth at 0 ms,
                    // a repeat at 250 ms and growth at 500 ms give a gap of 500 ms.
                    if (p.Bytes > lastBytes) {
                      longestGap = std::max(longestGap, now - *lastGrowth);
                      lastGrowth = now;
                      lastBytes = p.Bytes;
                    }
                  } else if (p.Phase == "installing" && !installing) {
                    installing = now;
                  }
                }};
  Status s = engine.Run(Ctx::background(), folder, url, *key, "classic", "patch", 4, false);
  if (!s) return failWith(s.error());
  // Without both phases there is no interval to report, for example when the folder needed no
  // download.
  if (!first || !installing) return failWith(Error("nothing was downloaded"));
  // Runs from the first "downloading" record to the first "installing" one, so its precision
  // depends on how promptly those records are sent.
  double secs = std::chrono::duration<double>(*installing - *first).count();
  std::printf("%.3f s %lld bytes, longest wait for new bytes %.0f ms\n", secs,
              static_cast<long long>(totalBytes),
              std::chrono::duration<double, std::milli>(longestGap).count());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Drops the program name, so the sizes tested below count the command word plus its arguments.
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 3 && a[0] == "generate") return generate(a[1], std::stoul(a[2]));
  if (a.size() == 3 && a[0] == "touch") return touch(a[1], std::stoi(a[2]));
  // Only "1" turns reuse on; other text means off.
  if (a.size() == 6 && a[0] == "pack") return pack(a[1], a[2], a[3], a[4], a[5] == "1");
  if (a.size() == 6 && a[0] == "check") return check(a[1], a[2], a[3], a[4], a[5]);
  if (a.size() == 4 && a[0] == "noise") return noiseClient(a[1], std::stoi(a[2]), std::stoll(a[3]));
  if (a.size() == 6 && a[0] == "cut") return cut(a[1], a[2], a[3], a[4], std::stod(a[5]));
  if (a.size() == 6 && a[0] == "limited") return limited(a[1], a[2], a[3], a[4], std::stod(a[5]));
  std::fprintf(stderr,
               "usage: wire_bench generate <client> <files> | touch <client> <n>\n"
               "       wire_bench pack <client> <package> <private.txt> <base-url> <reuse 0|1>\n"
               "       wire_bench check <folder> <signed-dir> <cache> <manifest-url> "
               "<public.txt>\n"
               "       wire_bench noise <client> <files> <MiB each>\n"
               "       wire_bench cut|limited <folder> <partials> <manifest-url> <public.txt> "
               "<fraction|MB/s>\n");
  // Reached on an unknown command or a wrong number of arguments; 2 sets this apart from the 1 of
  // a command that failed.
  return 2;
}
