// Signed records kept between checks and asked for again with their
// validators, compressed transfer of signed records, and the decoded-size
// limit. Against a real nginx (validators and compression as static hosting
// serves them) and the loopback test server (what nginx will not do).
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/base64.h"
#include "base/sha256.h"
#include "support/nginx.h"
#include "support/temp_dir.h"
#include "testserver/http_server.h"
#include "updater/compression.h"
#include "updater/network.h"
#include "updater/rules.h"
#include "updater/signature.h"

extern char** environ;

namespace kelvo {
namespace {

using namespace std::chrono_literals;
using testing::HttpExchange;
using testing::HttpServer;
using testing::Nginx;
using testing::TempDir;

// Compared as a whole with the error of GetSigned, so gzip and zstd bodies over the limit must end
// in the same message.
constexpr std::string_view kTooLarge = "Список обновлений слишком большой";

HttpOptions options() {
  HttpOptions o;
  o.proxy = ProxyEnv{};
  return o;
}

// The same arguments give an equal config, which lets a test rebuild a record instead of passing
// it around. The news text grows by 64 hex digits a step and stops at the first length that
// reaches newsText: 200000 gives exactly 200000, while 1000 gives 1024.
Config validConfig(std::string title, std::size_t newsText) {
  Config c;
  c.Schema = 1;
  c.Profiles = {Profile{.ID = "interlude", .Name = "Interlude", .Executable = "system/l2.exe"},
                Profile{.ID = "classic", .Name = "Classic", .Executable = "system/l2.exe"}};
  // Text that compresses about as well as a manifest does.
  std::string text;
  for (std::size_t i = 0; text.size() < newsText; ++i)
    text += Sha256::hexOf(std::to_string(i));
  c.News = {News{.Title = std::move(title), .Text = std::move(text)}};
  return c;
}

// The result of Sign is dereferenced unchecked, so signing must succeed for the config passed in,
// even for one that breaks the record's rules.
std::string envelopeOf(const Config& c, const KeyPair& keys) {
  return *Sign(c, keys.Private);
}

// One publisher and one player: root is the folder nginx serves, data holds the player's kept
// records. The key pair is made once per Site, so successive versions of a record are signed by
// the same key.
struct Site {
  TempDir root;
  TempDir data;
  KeyPair keys = *NewKeys();
  std::string keep() const { return data.file("signed"); }
  std::vector<std::filesystem::path> keptFiles() const {
    std::vector<std::filesystem::path> out;
    // The folder may not exist before a record is kept. With an error code the iterator then
    // starts at its end instead of throwing, and the result is an empty list.
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(keep(), ec))
      out.push_back(e.path());
    return out;
  }
  // Publishes a new version of the file (nginx's validators follow the size
  // and modification time).
  void publish(const std::string& name, const std::string& bytes) {
    root.write(name, bytes);
    auto p = root.path() / name;
    // Set after the write, which would otherwise stamp the current time. The growing offset (1
    // second for the first publish, 2 for the second) keeps two versions published within one
    // second apart, since nginx builds its validators from whole seconds.
    std::filesystem::last_write_time(
        p, std::filesystem::file_time_type::clock::now() + std::chrono::seconds(++generation));
  }
  int generation = 0;
};

// The kept file `kept` holding instead the record of `envelope` (read with
// `publicKey`), its address and validators as they were. The head line ends
// with the payload's size and the signature.
std::string keptInstead(const std::string& kept, const std::string& envelope,
                        std::string_view publicKey) {
  // Everything before this mark, the address and the validators, is carried over unchanged, so the
  // server still recognises the copy when it is offered.
  std::size_t size = kept.find(",\"size\":");
  EXPECT_NE(size, std::string::npos);
  // The envelope has to verify against publicKey, as the result is dereferenced. A record signed
  // by another key must therefore come with that key, not with the site's.
  SignedPayload record = *readEnvelope(std::string(envelope), publicKey);
  // The size is taken from the new payload. With the old one the copy would look truncated and the
  // test would not reach the fault it is about.
  return kept.substr(0, size) + ",\"size\":" + std::to_string(record.payload().size()) +
         ",\"signature\":\"" + base64Encode(record.signature) + "\"}\n" +
         std::string(record.payload());
}

// Calls for the same Site share its keep folder, so a later call can use the copy an earlier one
// left. A record has to pass both the signature check with the site's key and ValidateConfig.
Status getConfig(HttpClient& client, const Site& s, const std::string& url, Config& out) {
  return GetSigned(Ctx::background(), client, url, s.keys.Public, out,
                   SignedFetch{.keepFolder = s.keep()}, ValidateConfig);
}

class WithNginx : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so the tests need no check of their own.
    if (!Nginx::available()) GTEST_SKIP() << "nginx is not installed (scripts/setup.sh)";
  }
};

using KeptRecords = WithNginx;

TEST_F(KeptRecords, UnchangedRecordComesBackAsNotModifiedAndChangedOneWhole) {
  Site s;
  Config v1 = validConfig("first", 200000), v2 = validConfig("second", 200000);
  std::string e1 = envelopeOf(v1, s.keys), e2 = envelopeOf(v2, s.keys);
  s.publish("launcher.json", e1);
  Nginx nginx(s.root.str());
  ASSERT_TRUE(nginx.running());
  HttpClient client(options());
  const std::string url = nginx.url("/launcher.json");

  Config got;
  ASSERT_TRUE(getConfig(client, s, url, got));
  EXPECT_EQ(got, v1);
  EXPECT_EQ(s.keptFiles().size(), 1u);

  // Starts empty: a 304 carries no body, so equality with v1 shows that the record was read from
  // the kept copy.
  Config again;
  ASSERT_TRUE(getConfig(client, s, url, again));
  EXPECT_EQ(again, v1);

  s.publish("launcher.json", e2);
  // Starts as v1, so a field left over from the old version would show in the comparison with v2.
  Config changed = v1;
  ASSERT_TRUE(getConfig(client, s, url, changed));
  EXPECT_EQ(changed, v2);
  Config after;
  ASSERT_TRUE(getConfig(client, s, url, after));
  EXPECT_EQ(after, v2);

  auto log = nginx.log("/launcher.json", 4);
  ASSERT_EQ(log.size(), 4u);
  // Whole and compressed, then 304 with the kept copy's validator, then the
  // new version whole, then 304 again.
  EXPECT_EQ(log[0].status, 200);
  EXPECT_EQ(log[0].ifNoneMatch, "-");
  EXPECT_NE(log[0].acceptEncoding.find("gzip"), std::string::npos) << log[0].acceptEncoding;
  // The product comes before the division; 6 / 10 by itself would be 0 in integers. An envelope of
  // 210000 bytes would have to arrive in fewer than 126000.
  EXPECT_LT(log[0].bytes, std::ssize(e1) * 6 / 10);
  EXPECT_EQ(log[1].status, 304);
  EXPECT_NE(log[1].ifNoneMatch, "-");
  EXPECT_LT(log[1].bytes, 1024);
  EXPECT_EQ(log[2].status, 200);
  // The third request still names the first version, because the kept copy is replaced only once
  // the new record has arrived. The fourth names the new one.
  EXPECT_EQ(log[2].ifNoneMatch, log[1].ifNoneMatch);
  EXPECT_LT(log[2].bytes, std::ssize(e2) * 6 / 10);
  EXPECT_EQ(log[3].status, 304);
  EXPECT_NE(log[3].ifNoneMatch, log[1].ifNoneMatch);
  // The new version took the place of the old file and did not add a second one.
  EXPECT_EQ(s.keptFiles().size(), 1u);
}

// Damage is noticed at one of two moments. If the head cannot be used or the sizes disagree, the
// copy is dropped before asking and one whole request follows. If only the signature or the rules
// fail, the validators have already gone out and the server has said 304, so a second request
// without them must fetch the record.
TEST_F(KeptRecords, AFaultyKeptCopyFallsBackToAWholeRequest) {
  KeyPair stranger = *NewKeys();
  struct Case {
    std::string name;
    // The kept file's bytes after the damage.
    std::function<std::string(const std::string& kept, const KeyPair& keys)> damage;
    bool offered;  // whether the damaged copy's validators still go out
  } cases[] = {
      {"a byte of the payload changed",
       [](const std::string& k, const KeyPair&) {
         std::string d = k;
         // Changes the 40th byte of the payload, which starts after the line break. Head and size
         // still agree, so only the signature check can tell.
         d[d.find('\n') + 40] ^= 1;
         return d;
       },
       true},
      {"signed by another key",
       [&](const std::string& k, const KeyPair&) {
         // The replacement is consistent in itself and its signature is genuine, but for the
         // stranger's key; the client checks with the site's.
         return keptInstead(k, envelopeOf(validConfig("first", 200000), stranger),
                            stranger.Public);
       },
       true},
      {"breaks the record's rules",
       [](const std::string& k, const KeyPair& keys) {
         Config bad = validConfig("first", 200000);
         // One profile is left, which ValidateConfig refuses. The record is signed with the right
         // key, so neither size nor signature gives it away.
         bad.Profiles.pop_back();
         return keptInstead(k, envelopeOf(bad, keys), keys.Public);
       },
       true},
      {"signature cut short",
       [](const std::string& k, const KeyPair&) {
         std::string d = k;
         // 13 is the length of the searched text, so the position is the first character of the
         // signature. Taking out four base64 characters removes three bytes and leaves the
         // encoding well formed, just too short.
         std::size_t at = d.find("\"signature\":\"") + 13;
         return d.erase(at, 4);
       },
       false},
      {"truncated", [](const std::string& k, const KeyPair&) { return k.substr(0, k.size() - 9); },
       false},
      {"head not JSON", [](const std::string& k, const KeyPair&) { return "{" + k; }, false},
      {"validator with a line break",
       [](const std::string& k, const KeyPair&) {
         std::string d = k;
         std::size_t at = d.find("\"etag\":\"") + 8;
         // The backslashes are doubled to put JSON escapes into the file. The head stays valid
         // JSON, and the line break appears only once the etag is decoded, where sending it would
         // start another header line.
         return d.insert(at, "\\r\\nX-Injected: 1");
       },
       false},
      {"empty", [](const std::string&, const KeyPair&) { return std::string(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new site and server for each case, so the log holds this case's requests alone.
    Site s;
    Config v1 = validConfig("first", 200000);
    s.publish("launcher.json", envelopeOf(v1, s.keys));
    Nginx nginx(s.root.str());
    ASSERT_TRUE(nginx.running());
    HttpClient client(options());
    const std::string url = nginx.url("/launcher.json");
    Config got;
    ASSERT_TRUE(getConfig(client, s, url, got));
    auto kept = s.keptFiles();
    ASSERT_EQ(kept.size(), 1u);
    std::string keptBytes = testing::slurp(kept[0].string());
    // The bytes were read beforehand because opening truncates the file. The stream is a temporary
    // and closes at the end of this statement, so the damaged copy is on disk before the next
    // request.
    std::ofstream(kept[0], std::ios::binary | std::ios::trunc) << c.damage(keptBytes, s.keys);

    Config fresh;
    auto st = getConfig(client, s, url, fresh);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(fresh, v1);
    auto log = nginx.log("/launcher.json", c.offered ? 3 : 2);
    ASSERT_EQ(log.size(), c.offered ? 3u : 2u);
    if (c.offered) {
      EXPECT_EQ(log[1].status, 304);
      EXPECT_EQ(log[2].ifNoneMatch, "-");
      EXPECT_EQ(log[2].status, 200);
    } else {
      EXPECT_EQ(log[1].ifNoneMatch, "-");
      EXPECT_EQ(log[1].status, 200);
    }
    // The whole answer replaced the damaged copy.
    EXPECT_EQ(testing::slurp(kept[0].string()), keptBytes);
  }
}

// ---- the loopback test server: what nginx does not do ----

struct Validators {
  // An empty string here or below means that the header is not sent.
  std::string etag;
  std::string lastModified;
};

// Serves `body` with the given validators and answers 304 when the request
// names them.
testing::Handler conditional(std::shared_ptr<const std::string> body, Validators v) {
  // The lambda holds its own copies of the pointer and the validators, so it stays valid after
  // this function returns, and requests share one body.
  return [body, v](HttpExchange& ex) {
    testing::Headers h;
    if (!v.etag.empty()) h.emplace_back("ETag", v.etag);
    if (!v.lastModified.empty()) h.emplace_back("Last-Modified", v.lastModified);
    const auto& req = ex.request();
    // The date counts only when there is no etag, as If-None-Match takes precedence in HTTP. It is
    // compared as text, so the client must send back exactly the string it received.
    bool same = (!v.etag.empty() && req.header("If-None-Match") == v.etag) ||
                (v.etag.empty() && !v.lastModified.empty() &&
                 req.header("If-Modified-Since") == v.lastModified);
    if (same) {
      ex.respond(304, "", h);
      return;
    }
    ex.respond(200, *body, h);
  };
}

TEST(KeptRecordsLoopback, EachValidatorAloneOrNone) {
  struct Case {
    std::string name;
    Validators v;
    bool kept;
  } cases[] = {
      {"etag", {"\"v1\"", ""}, true},
      {"last-modified", {"", "Wed, 21 Oct 2015 07:28:00 GMT"}, true},
      {"none", {"", ""}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Site s;
    Config v1 = validConfig("first", 1000);
    HttpServer server;
    server.route("/launcher.json",
                 conditional(std::make_shared<std::string>(envelopeOf(v1, s.keys)), c.v));
    HttpClient client(options());
    // The first round fills the kept copy if the server gave a validator, and the second shows
    // what is sent back. Both must yield the record, whether the answer is 200 or 304.
    for (int i = 0; i < 2; ++i) {
      Config got;
      ASSERT_TRUE(getConfig(client, s, server.url("/launcher.json"), got));
      EXPECT_EQ(got, v1);
    }
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].header("If-None-Match"), "");
    EXPECT_EQ(reqs[0].header("If-Modified-Since"), "");
    // A missing header reads as an empty string, so these two lines also check that a validator
    // the server did not give is not sent.
    EXPECT_EQ(reqs[1].header("If-None-Match"), c.v.etag);
    EXPECT_EQ(reqs[1].header("If-Modified-Since"), c.v.lastModified);
    EXPECT_EQ(s.keptFiles().size(), c.kept ? 1u : 0u);
  }
}

TEST(KeptRecordsLoopback, ServerThatDropsItsValidatorsLeavesNoCopy) {
  Site s;
  Config v1 = validConfig("first", 1000);
  auto body = std::make_shared<std::string>(envelopeOf(v1, s.keys));
  HttpServer server;
  // Atomic because the server's handler reads it while the test changes it between requests.
  std::atomic<bool> validators{true};
  server.route("/launcher.json", [&](HttpExchange& ex) {
    testing::Headers h;
    if (validators) h.emplace_back("ETag", "\"v1\"");
    ex.respond(200, *body, h);  // never 304
  });
  HttpClient client(options());
  const std::string url = server.url("/launcher.json");
  Config got;
  ASSERT_TRUE(getConfig(client, s, url, got));
  EXPECT_EQ(s.keptFiles().size(), 1u);
  // The next request still offers "v1", since the copy is there. Its answer has no validator, so
  // the copy could never be asked for again and is removed; the third request then offers nothing.
  validators = false;
  ASSERT_TRUE(getConfig(client, s, url, got));
  EXPECT_EQ(s.keptFiles().size(), 0u);
  ASSERT_TRUE(getConfig(client, s, url, got));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].header("If-None-Match"), "\"v1\"");
  EXPECT_EQ(reqs[2].header("If-None-Match"), "");
}

TEST(KeptRecordsLoopback, NotModifiedWithoutAKeptCopyIsAnError) {
  Site s;
  HttpServer server;
  server.route("/launcher.json", HttpServer::text(304, ""));
  HttpClient client(options());
  const std::string url = server.url("/launcher.json");
  Config got;
  // A marker value: it must survive, which shows that a failed fetch leaves the caller's config
  // untouched.
  got.Schema = 7;
  // First a keep folder with no copy in it, then an empty keepFolder. In both cases the 304 refers
  // to a record the client does not have.
  for (const std::string& keep : {s.keep(), std::string()}) {
    auto st = GetSigned(Ctx::background(), client, url, s.keys.Public, got,
                        SignedFetch{.keepFolder = keep});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "HTTP 304: " + url);
    EXPECT_EQ(got.Schema, 7);
  }
}

// ---- compressed transfer and the decoded-size limit ----

std::string compressed(std::string_view preset, std::int64_t zeros, std::string_view prefix = {}) {
  StringWriter out;
  auto w = *compressionWriter(out, preset);
  EXPECT_TRUE(w->write(prefix));
  // The padding is made of spaces, which JSON allows after a value, and not of zero bytes.
  std::string block(1 << 20, ' ');
  // A full block is subtracted even when the last write is shorter, so left may end below zero.
  // For 1.5 MiB the loop writes 1 MiB, then 512 KiB, and stops at minus 512 KiB.
  for (std::int64_t left = zeros; left > 0; left -= std::ssize(block))
    EXPECT_TRUE(w->write(std::string_view(block).substr(
        0, static_cast<std::size_t>(std::min<std::int64_t>(left, std::ssize(block))))));
  EXPECT_TRUE(w->close());
  // out.out is a member of a local, which a plain return would copy.
  return std::move(out.out);
}

testing::Handler encoded(std::string encoding, std::shared_ptr<const std::string> body) {
  return [encoding, body](HttpExchange& ex) {
    ex.respond(200, *body, {{"Content-Encoding", encoding}});
  };
}

TEST(CompressedRecords, TheLimitCountsDecodedBytes) {
  KeyPair keys = *NewKeys();
  Config c = validConfig("first", 1000);
  std::string env = envelopeOf(c, keys);
  // Trailing white space keeps the envelope valid JSON.
  const std::int64_t pad = kMaxSignedRecord - std::ssize(env);
  struct Case {
    std::string name;
    std::string encoding;
    std::string body;
    bool ok;
  } cases[] = {
      {"gzip, exactly the limit", "gzip", compressed("gzip-6", pad, env), true},
      {"zstd, exactly the limit", "zstd", compressed("zstd-fast", pad, env), true},
      {"gzip, one byte over", "gzip", compressed("gzip-6", pad + 1, env), false},
      {"gzip bomb", "gzip", compressed("gzip-9", std::int64_t{128} << 20), false},
      {"zstd bomb", "zstd", compressed("zstd-fast", std::int64_t{1} << 30), false},
  };
  HttpServer server;
  for (std::size_t i = 0; i < std::size(cases); ++i)
    server.route("/" + std::to_string(i),
                 encoded(cases[i].encoding, std::make_shared<std::string>(cases[i].body)));
  HttpClient client(options());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& k = cases[i];
    SCOPED_TRACE(k.name);
    // Bounds what is sent, not what it decodes to: the largest case expands to 1 GiB from less
    // than 40 MiB.
    ASSERT_LT(k.body.size(), 40u << 20);
    Config got;
    auto st = GetSigned(Ctx::background(), client, server.url("/" + std::to_string(i)), keys.Public,
                        got, SignedFetch{});
    if (k.ok) {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_EQ(got, c);
    } else {
      ASSERT_FALSE(st);
      // The two large bodies of spaces hold no envelope at all, so this message also shows that
      // the limit is applied before the content is judged.
      EXPECT_EQ(st.error().message(), kTooLarge);
    }
  }
}

TEST(CompressedRecords, DecodingStopsOneBytePastTheLimit) {
  // An endless gzip stream: only the limit can end it.
  HttpServer server;
  server.route("/endless", [](HttpExchange& ex) {
    if (!ex.head(200, {{"Content-Encoding", "gzip"}})) return;
    StringWriter out;
    auto w = *compressionWriter(out, "gzip-1");
    std::string block(1 << 20, 'x');
    // The stream has no end of its own, so the handler also has to leave when the server is
    // stopping.
    while (!ex.stopping()) {
      if (!w->write(block)) return;
      // The compressor may hold back its output, and then there is nothing to send yet.
      if (out.out.empty()) continue;
      if (!ex.body(out.out)) return;
      // Without this the next round would send the same bytes again and the buffer would grow
      // without end.
      out.out.clear();
    }
  });
  HttpClient client(options());
  // The expected totals are 1, 100001 and 5242881 bytes. A limit of 0 is a real limit and does not
  // mean unlimited.
  for (std::int64_t limit : {std::int64_t{0}, std::int64_t{100000}, std::int64_t{5} << 20}) {
    SCOPED_TRACE(limit);
    auto r = client.get(Ctx::background(), server.url("/endless"),
                        RequestOptions{.acceptCompressed = true, .bodyLimit = limit});
    // The request itself succeeds; going over the limit shows only while the body is read.
    ASSERT_TRUE(r) << r.error().message();
    std::string buf(64 << 10, '\0');
    std::int64_t total = 0;
    // Starts as success and becomes a failure only when a read fails. A stream that ended with a
    // 0-byte read would leave it as success and fail the last check.
    Status ended;
    for (;;) {
      auto n = (*r)->read(buf);
      if (!n) {
        ended = fail(n.error());
        break;
      }
      if (*n == 0) break;
      total += static_cast<std::int64_t>(*n);
      if (total > limit + (64 << 20)) break;  // not stopped: no point reading on
    }
    // The one extra byte tells a body that is too long from one that just fits.
    EXPECT_EQ(total, limit + 1);
    EXPECT_FALSE(ended);  // cut off, not a complete body
  }
}

TEST(CompressedRecords, OnlySignedRecordsOfferEncodings) {
  KeyPair keys = *NewKeys();
  std::string env = envelopeOf(validConfig("first", 1000), keys);
  HttpServer server;
  server.route("/launcher.json", HttpServer::text(200, env));
  server.route("/objects/a.zst", HttpServer::text(200, "abc"));
  HttpClient client(options());
  Config got;
  ASSERT_TRUE(GetSigned(Ctx::background(), client, server.url("/launcher.json"), keys.Public, got,
                        SignedFetch{}));
  // The object is asked for with default options, while GetSigned asks for compression by itself.
  ASSERT_TRUE(client.request(Ctx::background(), server.url("/objects/a.zst")));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  std::string offered = reqs[0].header("Accept-Encoding");
  // Other encodings may be listed too; only these two are required.
  for (std::string_view enc : {"gzip", "deflate"})
    EXPECT_NE(offered.find(enc), std::string::npos) << offered;
  EXPECT_EQ(reqs[1].header("Accept-Encoding"), "");
}

}  // namespace
}  // namespace kelvo
