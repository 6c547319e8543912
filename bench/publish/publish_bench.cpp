// The publisher's benchmarks.
//
//   publish_bench PROTOCOL PORT USER PASSWORD FINGERPRINT LOCAL REMOTE
//     uploads one local file through a Remote; prints the time and the peak
//     memory as JSON.
//   publish_bench generate DATA SIZE_MB
//     writes a client of about SIZE_MB (many files of 16 KiB to 4 MiB that do
//     not compress), packs it (DATA/package-a), changes 1 % of its files
//     (every hundredth) and packs it again (DATA/package-b).
//   publish_bench republish PROTOCOL PORT USER PASSWORD FINGERPRINT ROOT FILES DATA
//     publishes package-a to the server folder ROOT (the local folder FILES,
//     emptied first), then package-b to the same folder, both as the upload
//     command does (Prepare, Connect, Publish, only new archives); prints
//     the times, their parts and the bytes sent of both as JSON.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/io.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "publisher/publish.h"
#include "publisher/transport.h"
#include "updater/pack.h"
#include "updater/signature.h"

namespace {

using namespace kelvo;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kKiB = 1024, kMiB = 1024 * kKiB;
// The pack's base, the profiles' manifest URLs and Prepare all take this one string, so the three
// agree on where the files will be served.
constexpr const char* kPublic = "https://cdn.example.com/updates/";

double secondsSince(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

int failWith(const Error& e) {
  std::fprintf(stderr, "%s\n", e.message().c_str());
  return 1;
}

// Reads a[0] to a[4] in the order protocol, port, user, password, fingerprint. Callers pass argv
// moved past the program name and any mode word. The port must be a number, since stoi throws on
// other text.
UploadServer profile(char** a) {
  UploadServer s;
  s.ID = "bench";
  s.Name = "bench";
  s.Protocol = a[0];
  s.Host = "127.0.0.1";
  s.Port = std::stoi(a[1]);
  s.Username = a[2];
  s.Password = a[3];
  s.Fingerprint = a[4];
  return s;
}

// The clock starts before Connect and is read after Close, so the seconds cover the whole session
// and not just the bytes sent. a[5] is the local file, a[6] the remote path.
int transfer(char** a) {
  UploadServer s = profile(a);
  auto t0 = Clock::now();
  auto remote = publisher::Connect(Ctx::background(), s);
  if (!remote) return failWith(remote.error());
  auto file = FileReader::open(a[5]);
  if (!file) return failWith(file.error());
  if (auto put = (*remote)->Put(a[6], *file); !put) return failWith(put.error());
  (void)(*remote)->Close();
  std::printf("{\"seconds\": %.3f, \"peak_rss_kib\": %lld}\n", secondsSince(t0),
              static_cast<long long>(platform::peakResidentKiB()));
  return 0;
}

// ---- the package and its 1 % change ----

struct Rng {
  // The whole state is one counter that steps by an odd constant, and next() mixes a copy of it.
  // Any seed works, zero included, and equal seeds repeat the same sequence.
  std::uint64_t s;
  std::uint64_t next() {
    std::uint64_t z = (s += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
};

// The content depends on size and seed alone, so another seed at the same size gives a changed
// file of unchanged length. The file is built in memory before it is written.
Status writeRandom(const std::string& path, std::int64_t size, std::uint64_t seed) {
  TRY(MakeFolders(fs::path(path).parent_path().string(), 0755));
  Rng r{seed};
  std::string bytes(static_cast<std::size_t>(size), '\0');
  // Fills whole 8-byte words only. For 16389 bytes the loop writes 2048 words, 16384 bytes, and
  // the last 5 stay zero.
  for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t v = r.next();
    std::memcpy(bytes.data() + i, &v, 8);
  }
  return WriteAtomic(path, bytes);
}

// Both profiles go into the settings given to Prepare, but only "interlude" is ever packed and
// published here.
Config twoClients() {
  Config c;
  c.Schema = 1;
  for (const char* id : {"interlude", "classic"}) {
    Profile p;
    p.ID = id;
    p.Name = id;
    p.Executable = "system/l2.exe";
    p.PatchURL = std::string(kPublic) + id + "/patch.manifest.json";
    p.FullURL = std::string(kPublic) + id + "/full.manifest.json";
    c.Profiles.push_back(p);
  }
  return c;
}

Status packInto(const std::string& client, const std::string& output, const KeyPair& keys) {
  PackRequest req{.Compression = "zstd-fast",
                  .Source = client,
                  .Output = output + "/interlude",  // the client's own folder, as the screen packs
                  .Profile = "interlude",
                  .Kind = "full",
                  .Version = "bench"};
  // Must name the same folder as the "interlude" URLs in twoClients.
  req.Bases = {std::string(kPublic) + "interlude/"};
  auto t0 = Clock::now();
  TRY(Pack(Ctx::background(), keys.Private, nullptr, req));
  std::printf("  packed %s in %.1f s\n", output.c_str(), secondsSince(t0));
  return {};
}

// The order matters: package-a is packed from the client before some of its files are overwritten
// in place, and package-b from the same folder afterwards. Both are signed with one key pair,
// which republish reads back later.
int generate(const std::string& data, std::int64_t sizeMiB) {
  const std::string client = data + "/client";
  // A fixed seed gives the same file sizes on each run with the same SIZE_MB; the keys are new
  // each time.
  Rng r{20261215};
  std::int64_t total = 0;
  std::vector<std::pair<std::string, std::int64_t>> files;
  // Sizes spread evenly on a log scale from 16 KiB to 4 MiB.
  while (total < sizeMiB * kMiB) {
    double u = static_cast<double>(r.next() % 1000000) / 1000000.0;
    // 256 to the power u runs from 1 to just under 256: u = 0 gives 16 KiB, u = 0.5 gives 256 KiB,
    // and u near 1 almost 4 MiB.
    auto size = static_cast<std::int64_t>(16.0 * kKiB * std::pow(256.0, u));
    // Cuts the last file so that the total lands exactly on the target; that file may be smaller
    // than 16 KiB.
    size = std::min(size, sizeMiB * kMiB - total);
    // A hundred files to a folder: file 250 becomes system/d2/f250.dat.
    std::string rel = "system/d" + std::to_string(files.size() / 100) + "/f" +
                      std::to_string(files.size()) + ".dat";
    // The seed is the file's index plus one, so files differ from each other.
    if (auto s = writeRandom(client + "/" + rel, size, files.size() + 1); !s)
      return failWith(s.error());
    files.emplace_back(rel, size);
    total += size;
  }
  auto keys = NewKeys();
  if (!keys) return failWith(keys.error());
  // Public key on the first line, private key after it; republish splits the text at the first
  // newline.
  if (auto s = WriteAtomic(data + "/keys.txt", keys->Public + "\n" + keys->Private); !s)
    return failWith(s.error());
  if (auto s = packInto(client, data + "/package-a", *keys); !s) return failWith(s.error());
  std::int64_t changed = 0, changedBytes = 0;
  // Starting at 50 takes the middle file of each full folder: 50, 150, 250. A client of 50 files
  // or fewer gets no change.
  for (std::size_t i = 50; i < files.size(); i += 100) {
    // Seeds from 1000000 up stay clear of the first round's as long as there are fewer than a
    // million files: file 150 had seed 151 and now gets 1000150.
    if (auto s = writeRandom(client + "/" + files[i].first, files[i].second, 1000000 + i); !s)
      return failWith(s.error());
    ++changed;
    changedBytes += files[i].second;
  }
  if (auto s = packInto(client, data + "/package-b", *keys); !s) return failWith(s.error());
  std::printf("  client: %zu files, %.1f MiB; changed %lld files, %.1f MiB\n", files.size(),
              static_cast<double>(total) / kMiB, static_cast<long long>(changed),
              static_cast<double>(changedBytes) / kMiB);
  return 0;
}

// ---- one publication, timed in its parts ----

// A Remote that counts what goes through it and times its listings.
class Counting : public publisher::Remote {
 public:
  // Keeps only a reference, so the wrapped Remote must outlive this object.
  explicit Counting(publisher::Remote& r) : r_(r) {}
  Status CheckDir(const std::string& p) override { return r_.CheckDir(p); }
  Status Close() override { return r_.Close(); }
  Status MkdirAll(const std::string& p) override { return r_.MkdirAll(p); }
  // Hands the inner Remote a reader that adds to `bytes` as data is pulled through it, so a Put
  // that fails halfway still counts what it read.
  Status Put(const std::string& p, Reader& in) override {
    struct Count : Reader {
      Reader& in;
      std::int64_t& n;
      Count(Reader& i, std::int64_t& c) : in(i), n(c) {}
      Result<std::size_t> read(std::span<char> buf) override {
        // A failed read returns here, before anything is added.
        std::size_t got = TRY(in.read(buf));
        n += static_cast<std::int64_t>(got);
        return got;
      }
    } counted(in, bytes);
    ++files;
    return r_.Put(p, counted);
  }
  Status Remove(const std::string& p) override { return r_.Remove(p); }
  Status Rename(const std::string& f, const std::string& t) override { return r_.Rename(f, t); }
  Result<std::int64_t> Size(const std::string& p) override { return r_.Size(p); }
  Result<std::vector<publisher::RemoteEntry>> List(const std::string& dir) override {
    auto t0 = Clock::now();
    auto out = r_.List(dir);
    // The time of a failed listing counts too, but only a successful one adds entries.
    listSeconds += secondsSince(t0);
    if (out) listed += static_cast<std::int64_t>(out->size());
    return out;
  }

  std::int64_t bytes = 0, files = 0, listed = 0;
  double listSeconds = 0;

 private:
  publisher::Remote& r_;
};

struct Run {
  // In seconds. `list` is a part of `publish`, not a further step, so adding it to the others
  // would count it twice.
  double prepare = 0, connect = 0, publish = 0, list = 0, total = 0;
  // `planned` is the number of files in the plan, `files` the number of Put calls made.
  std::int64_t bytes = 0, files = 0, planned = 0, listed = 0;
};

// Takes `output` without the client's subfolder, which packInto added, and names the client to
// Prepare separately.
Result<Run> publishOnce(const UploadServer& s, const std::string& root, const std::string& output,
                        const KeyPair& keys) {
  Run run;
  AdminSettings admin;
  admin.Config = twoClients();
  const auto t0 = Clock::now();
  publisher::Plan plan = TRY(publisher::Prepare(Ctx::background(), output, "interlude", "full",
                                                &admin, kPublic, keys.Public, keys.Private,
                                                {.CheckArchivesWhenSent = true}));
  run.prepare = secondsSince(t0);
  const auto t1 = Clock::now();
  auto remote = TRY(publisher::Connect(Ctx::background(), s));
  run.connect = secondsSince(t1);
  const auto t2 = Clock::now();
  Counting counting(*remote);
  // The result is held back instead of returned at once, so that the connection is closed after a
  // failed publication as well.
  Status sent =
      publisher::Publish(Ctx::background(), counting, root, nullptr, plan, {.OnlyNewArchives = true});
  (void)remote->Close();
  TRY(sent);
  // Read after Close, so closing the connection counts as part of publishing.
  run.publish = secondsSince(t2);
  run.total = secondsSince(t0);
  run.list = counting.listSeconds;
  run.bytes = counting.bytes;
  run.files = counting.files;
  run.planned = static_cast<std::int64_t>(plan.Files.size());
  run.listed = counting.listed;
  return run;
}

// Prints one named member of a JSON object; republish prints the braces around it, and `last`
// leaves out the comma.
void print(const char* name, const Run& r, bool last) {
  std::printf(
      "\"%s\": {\"seconds\": %.3f, \"prepare\": %.3f, \"connect\": %.3f, \"publish\": %.3f, "
      "\"list\": %.3f, \"bytes\": %lld, \"files\": %lld, \"planned\": %lld, \"listed\": %lld}%s",
      name, r.total, r.prepare, r.connect, r.publish, r.list, static_cast<long long>(r.bytes),
      static_cast<long long>(r.files), static_cast<long long>(r.planned),
      static_cast<long long>(r.listed), last ? "" : ", ");
}

int republish(char** a) {
  UploadServer s = profile(a);
  const std::string root = a[5], files = a[6], data = a[7];
  auto keyText = ReadFile(data + "/keys.txt");
  if (!keyText) return failWith(keyText.error());
  KeyPair keys{keyText->substr(0, keyText->find('\n')), keyText->substr(keyText->find('\n') + 1)};
  std::error_code ec;
  // The same folder that the server sees as ROOT/updates, reached locally. Emptying it makes the
  // first publication a full one; with `ec`, a folder that does not exist yet is no error.
  fs::remove_all(files + "/updates", ec);
  auto full = publishOnce(s, root + "/updates", data + "/package-a", keys);
  if (!full) return failWith(full.error());
  // Nothing is cleared in between: this run measures what is sent when package-a is already on the
  // server.
  auto again = publishOnce(s, root + "/updates", data + "/package-b", keys);
  if (!again) return failWith(again.error());
  fs::remove_all(files + "/updates", ec);
  std::printf("{");
  print("full", *full, false);
  print("republish", *again, true);
  std::printf("}\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "generate" && argc == 4) return generate(argv[2], std::atoll(argv[3]));
  if (mode == "republish" && argc == 10) return republish(argv + 2);
  // A transfer has no mode word and is known by its seven arguments alone, so this check comes
  // after the named modes.
  if (argc == 8) return transfer(argv + 1);
  std::fprintf(stderr,
               "usage: %s PROTOCOL PORT USER PASSWORD FINGERPRINT LOCAL REMOTE\n"
               "       %s generate DATA SIZE_MB\n"
               "       %s republish PROTOCOL PORT USER PASSWORD FINGERPRINT ROOT FILES DATA\n",
               argv[0], argv[0], argv[0]);
  return 2;
}
