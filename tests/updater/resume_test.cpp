// Downloads that go on where they stopped: archives cut short by a cancel, a
// killed launcher or a lost connection are kept as partial downloads and
// completed with a range request; servers without ranges, objects that
// changed and damaged partials end in a whole, verified archive all the same.
// Against a real nginx (ranges and validators as static hosting serves them)
// and the loopback test server (answers nginx will not give). Also the
// shared speed limit's bucket.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string_view>

#include "base/sha256.h"
#include "platform/platform.h"
#include "support/nginx.h"
#include "support/temp_dir.h"
#include "testserver/http_server.h"
#include "updater/compression.h"
#include "updater/install.h"
#include "updater/network.h"
#include "updater/rate_limit.h"
#include "updater/signature.h"

namespace kelvo {
namespace {

using namespace std::chrono_literals;
using testing::Headers;
using testing::HttpExchange;
using testing::HttpServer;
using testing::Nginx;
using testing::TempDir;

namespace fs = std::filesystem;

constexpr std::int64_t kMiB = 1 << 20;

// Bytes that do not compress: the archive is as large as the file.
std::string noise(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::string s(n, '\0');
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    std::uint64_t v = gen();
    std::memcpy(s.data() + i, &v, 8);
  }
  return s;
}

std::string zstd(std::string_view data) {
  StringWriter out;
  auto w = compressionWriter(out, "zstd-fast").value();
  EXPECT_TRUE(w->write(data));
  EXPECT_TRUE(w->close());
  return out.out;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The partial downloads kept in `dir`: data file name → size.
std::map<std::string, std::int64_t> parts(const std::string& dir) {
  std::map<std::string, std::int64_t> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec))
    if (e.path().extension() == ".part") out[e.path().filename().string()] = e.file_size();
  return out;
}

// One client file of `size` incompressible bytes in a signed manifest, its
// archive written to `site` below "pkg/".
struct OneArchive {
  KeyPair keys = *NewKeys();
  std::string content;
  std::string object;
  File entry;
  std::string objectPath;  // in the site
  std::string manifestURL;

  OneArchive(const TempDir& site, const std::string& base, std::int64_t size) {
    content = noise(static_cast<std::size_t>(size), 1);
    object = zstd(content);
    entry = File{.Compression = "zstd",
                 .Path = "system/big.utx",
                 .Size = size,
                 .SHA256 = Sha256::hexOf(content),
                 .ArchiveSize = static_cast<std::int64_t>(object.size()),
                 .ArchiveSHA256 = Sha256::hexOf(object)};
    entry.Archive = "objects/" + entry.ArchiveSHA256 + ".zst";
    objectPath = "pkg/" + entry.Archive;
    Manifest m;
    m.Schema = findPreset("zstd-fast").value().schema;
    m.Profile = "classic";
    m.Kind = "patch";
    m.Bases = {base + "/pkg"};
    m.Files = {entry};
    site.write("pkg/patch.manifest.json", Sign(m, keys.Private).value());
    manifestURL = base + "/pkg/patch.manifest.json";
  }
  std::string uri() const { return "/" + objectPath; }
};

// An update run with partial downloads kept in `partials`; `onBytes` sees
// the archive bytes as they arrive and may cancel.
struct Runner {
  TempDir dir;
  std::string client = dir.file("client");
  std::string cache = dir.file("cache");
  std::string partials = dir.file("partial");

  Status run(const OneArchive& a, RateLimiter* limit = nullptr,
             std::function<void(std::int64_t, Ctx&)> onBytes = {}) {
    Ctx ctx = Ctx::withCancel(Ctx::background());
    Engine engine{.CacheDir = cache,
                  .PartialDir = partials,
                  .Limiter = limit,
                  .Emit = [&](const Progress& p) {
                    if (p.Phase == "downloading" && onBytes) onBytes(p.Bytes, ctx);
                  }};
    // Without the persistent cache: a complete archive must not survive
    // anywhere, so every run has to fetch what it lacks.
    return engine.Run(ctx, client, a.manifestURL, a.keys.Public, "classic", "patch", 2, false);
  }

  // Cancels the run once about half the archive has arrived.
  Status cancelHalfway(const OneArchive& a) {
    RateLimiter slow;
    slow.setRate(4 * kMiB);
    return run(a, &slow, [&](std::int64_t bytes, Ctx& ctx) {
      if (bytes >= a.entry.ArchiveSize / 2) ctx.cancel();
    });
  }

  bool installed(const OneArchive& a) const {
    return slurp(client + "/" + a.entry.Path) == a.content;
  }
};

class ResumeWithNginx : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Nginx::available()) GTEST_SKIP() << "nginx is not installed (scripts/setup.sh)";
    nginx.emplace(site.str());
    ASSERT_TRUE(nginx->running());
    archive.emplace(site, nginx->url(""), 8 * kMiB);
    site.write(archive->objectPath, archive->object);
  }

  // Leaves about half the archive as a partial download; returns its size.
  std::int64_t cutHalfway() {
    Status st = r.cancelHalfway(*archive);
    EXPECT_FALSE(st);
    EXPECT_TRUE(st.error().is(Code::Canceled)) << st.error().message();
    auto kept = parts(r.partials);
    EXPECT_EQ(kept.size(), 1u);
    if (kept.empty()) return 0;
    std::int64_t n = kept.begin()->second;
    EXPECT_GE(n, archive->entry.ArchiveSize / 2);
    EXPECT_LT(n, archive->entry.ArchiveSize);
    // Nothing of it in the client folder: the staging folder went with the run.
    for (auto& e : fs::directory_iterator(r.client))
      EXPECT_FALSE(e.path().filename().string().starts_with(".kelvo-stage")) << e.path();
    return n;
  }

  // The object's log lines after the first `skip`.
  std::vector<Nginx::Line> objectLines(std::size_t skip, std::size_t atLeast) {
    auto all = nginx->log(archive->uri(), skip + atLeast);
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(skip, all.size())), all.end()};
  }

  // Runs again after the log's first `before` lines of the object: the
  // archive is installed from one 206 answer that went on from `kept`.
  void expectResumedFrom(std::size_t before, std::int64_t kept) {
    ASSERT_TRUE(r.run(*archive));
    EXPECT_TRUE(r.installed(*archive));
    auto lines = objectLines(before, 1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].status, 206);
    EXPECT_EQ(lines[0].range, "bytes=" + std::to_string(kept) + "-");
    EXPECT_NE(lines[0].ifRange, "-");
    // Only the rest went over the wire (plus the answer's headers).
    EXPECT_LE(lines[0].bytes, archive->entry.ArchiveSize - kept + 1024);
  }

  TempDir site;
  std::optional<Nginx> nginx;
  std::optional<OneArchive> archive;
  Runner r;
};

TEST_F(ResumeWithNginx, CancelledRunGoesOnWhereItStopped) {
  std::int64_t kept = cutHalfway();
  std::size_t before = nginx->log(archive->uri(), 1).size();

  expectResumedFrom(before, kept);
  EXPECT_TRUE(parts(r.partials).empty()) << "the run that needed the partial removed it";
}

TEST_F(ResumeWithNginx, KilledLauncherLeavesAPartToGoOnFrom) {
  platform::ChildProcess::Options o{.captureOutput = true};
  auto child = platform::ChildProcess::start(
      KELVO_INSTALL_CHILD_EXE,
      {"download", r.client, r.cache, r.partials, archive->manifestURL, archive->keys.Public,
       std::to_string(4 * kMiB)},
      o);
  ASSERT_TRUE(child) << child.error().message();
  for (;;) {
    std::string line = child->readLine();
    ASSERT_TRUE(line.starts_with("bytes ")) << line;
    if (std::stoll(line.substr(6)) >= archive->entry.ArchiveSize / 2) break;
  }
  child->kill();
  EXPECT_EQ(child->wait().value_or(0), -1) << "ended by the signal";
  auto kept = parts(r.partials);
  ASSERT_EQ(kept.size(), 1u);
  std::int64_t n = kept.begin()->second;
  EXPECT_GT(n, 0);
  EXPECT_LT(n, archive->entry.ArchiveSize);
  std::size_t before = nginx->log(archive->uri(), 1).size();

  expectResumedFrom(before, n);
}

// The server now holds another version of the object (here: the publisher
// replaced a broken upload): If-Range no longer matches, the whole new
// object comes in one answer and nothing of the old bytes is used.
TEST_F(ResumeWithNginx, ChangedObjectStartsOver) {
  std::string good = archive->object;
  std::string broken = noise(good.size(), 2);
  site.write(archive->objectPath, broken);
  cutHalfway();
  site.write(archive->objectPath, good);
  fs::last_write_time(site.path() / archive->objectPath, fs::file_time_type::clock::now() + 10s);
  std::size_t before = nginx->log(archive->uri(), 1).size();

  ASSERT_TRUE(r.run(*archive));
  EXPECT_TRUE(r.installed(*archive));
  auto lines = objectLines(before, 1);
  ASSERT_EQ(lines.size(), 1u) << "one request, answered whole";
  EXPECT_EQ(lines[0].status, 200);
  EXPECT_NE(lines[0].ifRange, "-");
  EXPECT_TRUE(parts(r.partials).empty());
}

// Kept bytes damaged on disk: the resumed archive fails its digest and is
// fetched once more, whole, in the same run.
TEST_F(ResumeWithNginx, DamagedPartIsFetchedAgainInFull) {
  cutHalfway();
  auto kept = parts(r.partials);
  ASSERT_EQ(kept.size(), 1u);
  {
    std::fstream f(r.partials + "/" + kept.begin()->first,
                   std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(1000);
    f.write("damaged", 7);
  }
  std::size_t before = nginx->log(archive->uri(), 1).size();

  ASSERT_TRUE(r.run(*archive));
  EXPECT_TRUE(r.installed(*archive));
  auto lines = objectLines(before, 2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].status, 206);
  EXPECT_EQ(lines[1].status, 200);
  EXPECT_EQ(lines[1].range, "-");
  EXPECT_TRUE(parts(r.partials).empty());
}

// A connection lost part way: the run's next attempt asks for the rest, and
// whatever the server answers, only a verified archive is installed.
TEST(ResumeAfterLostConnection, EveryAnswerToTheRangeEndsInTheRightArchive) {
  enum class Second { Rest, Whole, WrongPart, RestAfterDamagedStart };
  struct Case {
    const char* name;
    Second second;
    int requests;  // for the object, in all
  };
  const Case cases[] = {
      {"server honours the range", Second::Rest, 2},
      {"server ignores ranges", Second::Whole, 2},
      {"server sends another part", Second::WrongPart, 3},
      {"first bytes were damaged on the way", Second::RestAfterDamagedStart, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server;
    TempDir site;
    OneArchive a(site, server.url(""), 256 * 1024);
    server.route("/pkg/patch.manifest.json",
                 HttpServer::file(site.file("pkg/patch.manifest.json")));
    const std::string& obj = a.object;
    const auto size = static_cast<std::int64_t>(obj.size());
    const std::int64_t half = size / 2;
    std::atomic<int> n{0};
    server.route(a.uri(), [&](HttpExchange& ex) {
      const Headers etag = {{"ETag", "\"v1\""}};
      int i = ++n;
      if (i == 1) {
        // Cut: the whole length announced, half of it sent.
        std::string start = obj.substr(0, static_cast<std::size_t>(half));
        if (c.second == Second::RestAfterDamagedStart) start[10] ^= 0x55;
        ex.head(200, etag, size);
        ex.body(start);
        return;
      }
      std::string range = ex.request().header("Range");
      bool ranged = range == "bytes=" + std::to_string(half) + "-" &&
                    ex.request().header("If-Range") == "\"v1\"";
      if (i == 2 && ranged && c.second != Second::Whole) {
        std::int64_t from = c.second == Second::WrongPart ? 0 : half;
        Headers h = etag;
        h.emplace_back("Content-Range", "bytes " + std::to_string(from) + "-" +
                                            std::to_string(size - 1) + "/" + std::to_string(size));
        ex.respond(206, std::string_view(obj).substr(static_cast<std::size_t>(from)), h);
        return;
      }
      if (i >= 2 && !ranged && !range.empty()) return (void)ex.respond(400, "bad range");
      ex.respond(200, obj, etag);
    });

    Runner r;
    Status st = r.run(a);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_TRUE(r.installed(a));
    EXPECT_EQ(n.load(), c.requests);
    auto reqs = server.requests();
    std::vector<testing::HttpRequest> objectReqs;
    for (auto& q : reqs)
      if (q.path == a.uri()) objectReqs.push_back(q);
    ASSERT_EQ(objectReqs.size(), static_cast<std::size_t>(c.requests));
    EXPECT_EQ(objectReqs[1].header("Range"), "bytes=" + std::to_string(half) + "-");
    if (c.requests == 3) {
      EXPECT_EQ(objectReqs[2].header("Range"), "") << "the whole archive";
    }
    EXPECT_TRUE(parts(r.partials).empty());
  }
}

// A connection that drops again and again (or a request that keeps
// reaching its time limit under a low speed limit): each answer adds what it
// carried to the partial download, and the run goes on for as long as the
// download moves forward; answers that stop moving it end the run after the
// address's two attempts.
TEST(ResumeAfterLostConnection, DropsThatMoveForwardAreGoneOnFrom) {
  struct Case {
    const char* name;
    std::int64_t perAnswer;  // bytes sent before the connection drops
    bool ranges;             // the server honours them
    bool completes;
    int requests;
  };
  const std::int64_t size = 3 * kMiB + kMiB / 2;
  const Case cases[] = {
      {"a megabyte per answer", kMiB, true, true, 4},
      {"a little per answer", kMiB / 4, true, false, 2},
      // (the first answer moved the download forward, the next two did not)
      {"a server without ranges, cut at the same place", 2 * kMiB, false, false, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server;
    TempDir site;
    OneArchive a(site, server.url(""), size);
    server.route("/pkg/patch.manifest.json",
                 HttpServer::file(site.file("pkg/patch.manifest.json")));
    const std::string& obj = a.object;
    std::atomic<int> n{0};
    server.route(a.uri(), [&](HttpExchange& ex) {
      ++n;
      const Headers etag = {{"ETag", "\"v1\""}};
      std::string range = ex.request().header("Range");
      std::size_t from = 0;
      if (c.ranges && range.rfind("bytes=", 0) == 0 &&
          ex.request().header("If-Range") == "\"v1\"")
        from = std::stoul(range.substr(6));
      const std::size_t sent = std::min(obj.size() - from, static_cast<std::size_t>(c.perAnswer));
      if (from == 0) {
        ex.head(200, etag, static_cast<std::int64_t>(obj.size()));
      } else {
        Headers h = etag;
        h.emplace_back("Content-Range", "bytes " + std::to_string(from) + "-" +
                                            std::to_string(obj.size() - 1) + "/" +
                                            std::to_string(obj.size()));
        ex.head(206, h, static_cast<std::int64_t>(obj.size() - from));
      }
      ex.body(std::string_view(obj).substr(from, sent));
    });

    Runner r;
    Status st = r.run(a);
    EXPECT_EQ(static_cast<bool>(st), c.completes) << (st ? "" : st.error().message());
    EXPECT_EQ(r.installed(a), c.completes);
    EXPECT_EQ(n.load(), c.requests);
  }
}

// The kept bytes are read before the rest is asked for: a server gives up on
// a client that leaves its answer unread for long (nginx after a minute),
// and reading a part of many gigabytes from a slow disk takes that long. The
// server looks, when the rest is asked for, whether the part was already
// read (closed after reading, as the kernel reports it).
TEST(ResumeAfterLostConnection, KeptBytesAreReadBeforeTheRestIsAskedFor) {
  HttpServer server;
  TempDir site;
  OneArchive a(site, server.url(""), 512 * 1024);
  server.route("/pkg/patch.manifest.json",
               HttpServer::file(site.file("pkg/patch.manifest.json")));
  Runner r;
  fs::create_directories(r.partials);
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, r.partials.c_str(), IN_CLOSE_NOWRITE), 0);
  auto partWasRead = [&] {
    alignas(inotify_event) char buf[4096];
    bool read = false;
    for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;) {
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        if (ev->len > 0 && std::string_view(ev->name).ends_with(".part")) read = true;
        p += sizeof(inotify_event) + ev->len;
      }
    }
    return read;
  };

  const std::string& obj = a.object;
  const auto size = static_cast<std::int64_t>(obj.size());
  const std::int64_t half = size / 2;
  std::atomic<int> n{0};
  std::atomic<bool> readBeforeAsked{false};
  server.route(a.uri(), [&](HttpExchange& ex) {
    const Headers etag = {{"ETag", "\"v1\""}};
    if (++n == 1) {
      ex.head(200, etag, size);
      ex.body(std::string_view(obj).substr(0, static_cast<std::size_t>(half)));
      return;
    }
    readBeforeAsked = partWasRead();
    Headers h = etag;
    h.emplace_back("Content-Range", "bytes " + std::to_string(half) + "-" +
                                        std::to_string(size - 1) + "/" + std::to_string(size));
    ex.respond(206, std::string_view(obj).substr(static_cast<std::size_t>(half)), h);
  });

  Status st = r.run(a);
  ::close(watch);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(r.installed(a));
  ASSERT_EQ(n.load(), 2);
  EXPECT_EQ(server.requests().back().header("Range"), "bytes=" + std::to_string(half) + "-");
  EXPECT_TRUE(readBeforeAsked.load());
}

TEST(ContentRange, ReadsWhereThePartStarts) {
  struct Case {
    const char* header;
    std::optional<ContentRange> want;
  };
  const Case cases[] = {
      {"bytes 100-199/200", ContentRange{100, 199, 200}},
      {"Bytes 0-0/*", ContentRange{0, 0, -1}},
      {" bytes 5-9/10 ", ContentRange{5, 9, 10}},
      {"bytes 100-199/199", std::nullopt},  // ends past the length
      {"bytes 9-5/10", std::nullopt},
      {"bytes */200", std::nullopt},
      {"items 0-1/2", std::nullopt},
      {"bytes -5-9/10", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    auto got = parseContentRange(c.header);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->first, c.want->first);
    EXPECT_EQ(got->last, c.want->last);
    EXPECT_EQ(got->length, c.want->length);
  }
}

// The bucket on a clock of our own: what it lets through and how long it
// asks to wait follow the rate, and debt taken by one piece is paid back.
TEST(RateLimiter, LetsThroughWhatTheRateEarns) {
  RateLimiter none;
  EXPECT_TRUE(none.take(1 << 30));
  EXPECT_EQ(none.wait(), RateLimiter::Clock::duration::zero());

  RateLimiter l;
  l.setRate(1'000'000);  // capacity: a quarter of a second's worth
  auto t = RateLimiter::Clock::now();
  EXPECT_TRUE(l.take(200'000, t));
  EXPECT_TRUE(l.take(100'000, t)) << "the bucket goes into debt by one piece";
  EXPECT_FALSE(l.take(1, t)) << "and then lets nothing through";
  // 50 000 bytes of debt: paid back after 50 ms.
  EXPECT_NEAR(std::chrono::duration<double>(l.wait(t)).count(), 0.050, 0.001);
  EXPECT_FALSE(l.take(1, t + 49ms));
  EXPECT_TRUE(l.take(16384, t + 51ms));
  // A long quiet spell earns no more than the capacity.
  auto later = t + 10s;
  EXPECT_TRUE(l.take(250'000, later));
  EXPECT_FALSE(l.take(1, later));
}

}  // namespace
}  // namespace kelvo
