/*
 * Exercises the HTTP client, the proxy choice and the signed-record download, mostly against
 * servers started inside the tests. A typical test registers a route, builds a client from
 * options(), sends a request with a Ctx and drains the body with readAll, then compares both the
 * error text and what the server counted. A request succeeds once acceptable headers are in, so
 * faults in the body show up only while reading it. The limits under test are shortened in the
 * options, with a longer one behind them where a miss would otherwise hang the run. The GetSigned
 * tests sit one layer higher and use envelopes signed with keys made on the spot.
 */
#include "updater/network.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "testserver/http_server.h"
#include "updater/rules.h"
#include "updater/signature.h"

namespace kelvo {
namespace {

using namespace std::chrono_literals;
using testing::Handler;
using testing::HttpExchange;
using testing::HttpServer;
using Clock = std::chrono::steady_clock;

// These texts are compared in full, so a change of wording in the client has to be repeated here.
constexpr std::string_view kNeedHTTPS = "Для удалённых обновлений нужен HTTPS";
constexpr std::string_view kTooManyRedirects = "Слишком много перенаправлений";
constexpr std::string_view kTooLarge = "Список обновлений слишком большой";
constexpr std::string_view kBadSignature = "Подпись обновления недействительна";

// Options with production limits and no proxy from the test's environment.
HttpOptions options() {
  // An engaged but empty ProxyEnv is not the same as an unset one: unset makes the client read the
  // environment, and a proxy variable on the build machine could then reroute the tests.
  HttpOptions o;
  o.proxy = ProxyEnv{};
  return o;
}

// Collects the body until read() reports 0 bytes, which marks its end. A failing read ends the
// loop through TRY, and the part collected so far is dropped, so callers get the whole body or an
// error.
Result<std::string> readAll(Response& r) {
  std::string out;
  std::string buf(64 << 10, '\0');
  for (;;) {
    std::size_t n = TRY(r.read(buf));
    if (n == 0) return out;
    // Only the first n bytes belong to this read; the rest of the reused buffer is left from
    // earlier ones.
    out.append(buf.data(), n);
  }
}

// Transport errors start with this text, ending in a colon and a space; the reason follows it.
// Errors for an HTTP status do not carry it, and neither do addresses refused at the start.
std::string clientPrefix(std::string_view url) {
  return "Get \"" + std::string(url) + "\": ";
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.starts_with(prefix);
}

// ---- defaults ----

TEST(HttpClient, DefaultsAreTheProductionLimits) {
  // Built directly and not by options(), which would already have filled in the proxy.
  const HttpOptions o;
  EXPECT_EQ(o.connectTimeout, 30s);
  EXPECT_EQ(o.tlsHandshakeTimeout, 10s);
  EXPECT_EQ(o.responseHeaderTimeout, 30s);
  EXPECT_EQ(o.totalTimeout, 30min);
  EXPECT_EQ(o.keepAliveInterval, 30s);
  EXPECT_EQ(o.idleConnectionTimeout, 90s);
  EXPECT_EQ(o.maxIdleConnections, 40);
  EXPECT_EQ(o.maxConnectionsPerHost, 20);
  EXPECT_EQ(o.maxRedirects, 5);
  EXPECT_FALSE(o.proxy.has_value());  // read from the environment
  EXPECT_EQ(o.userAgentVersion, defaultUserAgentVersion());
  // Two dots stand for a version of three parts, as in 0.1.16.
  EXPECT_EQ(std::ranges::count(o.userAgentVersion, '.'), 2) << o.userAgentVersion;
  EXPECT_EQ(kSignedRecordTimeout, 45s);
  // 32 * 1024 * 1024 bytes.
  EXPECT_EQ(kMaxSignedRecord, 33554432);
}

// ---- what goes on the wire ----

TEST(Request, SendsOnlyHostAndItsUserAgent) {
  for (auto tls : {HttpServer::Tls::None, HttpServer::Tls::Trusted}) {
    SCOPED_TRACE(tls == HttpServer::Tls::None ? "http" : "https");
    HttpServer server(tls);
    server.route("/launcher.json", HttpServer::text(200, "hello"));
    HttpOptions o = options();
    // A fixed version keeps the expected header independent of the build.
    o.userAgentVersion = "0.1.16";
    HttpClient client(o);

    auto r = client.request(Ctx::background(), server.url("/launcher.json"));
    ASSERT_TRUE(r) << r.error().message();
    // A failed read becomes "<error>", which cannot equal the expected body, so the comparison
    // reports it without a separate assertion.
    EXPECT_EQ(readAll(**r).value_or("<error>"), "hello");

    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    std::set<std::string> names;
    for (const auto& [k, v] : reqs[0].headers)
      names.insert(k);
    // The whole set is compared, so a header the HTTP library adds by itself, such as Accept,
    // fails the test just as a missing one does.
    EXPECT_EQ(names, (std::set<std::string>{"Host", "User-Agent"}));
    EXPECT_EQ(reqs[0].header("User-Agent"), "KelvoUpdater/0.1.16");
  }
}

// The free request() is given no options here, so the version it sends has to come from
// defaultUserAgentVersion().
TEST(Request, SharedClientIdentifiesWithTheBuildVersion) {
  HttpServer server;
  server.route("/x", HttpServer::text(200, "x"));
  auto r = request(Ctx::background(), server.url("/x"));
  ASSERT_TRUE(r) << r.error().message();
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("User-Agent"), "KelvoUpdater/" + defaultUserAgentVersion());
  EXPECT_EQ(reqs[0].header("Accept-Encoding"), "");
}

TEST(Request, RefusesAddressesBeforeConnecting) {
  HttpServer server;
  const std::string port = std::to_string(server.port());
  // Three of the addresses carry the port of a live server, so a connection made in spite of the
  // refusal would be counted below. The last two expected messages are taken from CheckURL with a
  // short address of the same shape, which also shows that the text does not depend on the
  // address.
  struct Case {
    std::string url;
    std::string message;
  } cases[] = {
      {"http://updates.example.test/launcher.json", std::string(kNeedHTTPS)},
      {"ftp://127.0.0.1:" + port + "/launcher.json", std::string(kNeedHTTPS)},
      {"http://user@127.0.0.1:" + port + "/launcher.json",
       CheckURL("http://u@h/").error().message()},
      {"127.0.0.1:" + port + "/launcher.json", CheckURL("h/").error().message()},
  };
  HttpClient client(options());
  for (const auto& c : cases) {
    auto r = client.request(Ctx::background(), c.url);
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().message(), c.message) << c.url;
  }
  EXPECT_EQ(server.connectionsAccepted(), 0);
}

// ---- redirects ----

TEST(Request, FollowsEachRedirectKind) {
  HttpServer server;
  server.route("/final", HttpServer::text(200, "done"));
  // The targets cover the forms a Location may take: an absolute path, a full address, a path
  // relative to /start ("final" resolves to /final) and one with a query.
  struct Case {
    int status;
    std::string location;
  } cases[] = {{301, "/final"},
               {302, server.url("/final")},
               {303, "final"},
               {307, "/final?x=1"},
               {308, server.url("/final")}};
  HttpClient client(options());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    server.route("/start", HttpServer::redirect(c.status, c.location));
    auto r = client.request(Ctx::background(), server.url("/start"));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(readAll(**r).value_or("<error>"), "done");
    // url() gives the address finally reached, not the one asked for. Only its beginning is
    // compared because the 307 case ends in ?x=1.
    EXPECT_TRUE(startsWith((*r)->url(), server.url("/final")));
  }
  // One request for each of the five cases; the one with a query counts under the same path.
  EXPECT_EQ(server.count("/final"), 5);
}

TEST(Request, FollowsFiveRedirectsAndRefusesTheSixth) {
  HttpServer server;
  // Each /rN points to the next lower number, so a request for /rN needs exactly N redirects to
  // reach /r0.
  for (int i = 1; i <= 6; ++i)
    server.route("/r" + std::to_string(i), HttpServer::redirect(302, "/r" + std::to_string(i - 1)));
  server.route("/r0", HttpServer::text(200, "end"));
  HttpClient client(options());

  auto five = client.request(Ctx::background(), server.url("/r5"));
  ASSERT_TRUE(five) << five.error().message();
  EXPECT_EQ(readAll(**five).value_or("<error>"), "end");
  EXPECT_EQ(server.count("/r0"), 1);

  auto six = client.request(Ctx::background(), server.url("/r6"));
  ASSERT_FALSE(six);
  // The error names the target that was not followed, /r0, and not the address the caller passed
  // in.
  EXPECT_EQ(six.error().message(),
            clientPrefix(server.url("/r0")) + std::string(kTooManyRedirects));
  // Both chains pass through /r1: the first goes on to /r0, the second is stopped there after its
  // fifth redirect.
  EXPECT_EQ(server.count("/r1"), 2);
  EXPECT_EQ(server.count("/r0"), 1);  // the sixth target was never asked
}

TEST(Request, RedirectTargetMustPassTheAddressCheck) {
  HttpServer server;
  const std::string away = "http://updates.example.test/launcher.json";
  server.route("/moved", HttpServer::redirect(301, away));
  HttpClient client(options());
  auto r = client.request(Ctx::background(), server.url("/moved"));
  ASSERT_FALSE(r);
  // The first address is accepted and only the target breaks the rule. Unlike a refusal at the
  // start, this one carries the prefix with the target's address, and the bare reason stays
  // available as the cause.
  EXPECT_EQ(r.error().message(), clientPrefix(away) + std::string(kNeedHTTPS));
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(r.error().cause()->message(), kNeedHTTPS);
}

// ---- statuses ----

TEST(Request, AnyStatusButOkNamesTheRequestedAddress) {
  HttpServer server;
  struct Case {
    std::string path;
    Handler handler;
    int status;
  } cases[] = {
      {"/missing", HttpServer::text(404, "not here"), 404},
      {"/empty", HttpServer::text(204, ""), 204},
      {"/partial", HttpServer::text(206, "part"), 206},
      {"/unchanged", HttpServer::text(304, ""), 304},
      {"/broken", HttpServer::text(500, "oops"), 500},
      {"/nowhere", HttpServer::text(302, ""), 302},  // a redirect without a target
      {"/moved", HttpServer::redirect(307, "/missing"), 404},
  };
  for (const auto& c : cases)
    server.route(c.path, c.handler);
  HttpClient client(options());
  for (const auto& c : cases) {
    auto r = client.request(Ctx::background(), server.url(c.path));
    ASSERT_FALSE(r) << c.path;
    // The message keeps the address the caller passed in even after a redirect: /moved ends at
    // /missing with 404, yet the text says /moved.
    EXPECT_EQ(r.error().message(), "HTTP " + std::to_string(c.status) + ": " + server.url(c.path));
  }
}

TEST(Request, TruncatedBodyIsAnError) {
  HttpServer server;
  // Announces 1000 bytes, sends 10 and closes. Status and headers are in order, so only the
  // missing 990 bytes can reveal the fault.
  server.route("/short", [](HttpExchange& ex) {
    ex.head(200, {}, 1000);
    ex.body("only ten b");
    ex.close();
  });
  HttpClient client(options());
  auto r = client.request(Ctx::background(), server.url("/short"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)->contentLength(), 1000);
  auto body = readAll(**r);
  ASSERT_FALSE(body);
  EXPECT_TRUE(startsWith(body.error().message(), clientPrefix(server.url("/short"))))
      << body.error().message();
}

// ---- TLS ----

TEST(Request, VerifiesTheServerCertificate) {
  // The trusted case is the control: without it, a client that rejects every certificate would
  // pass as well.
  struct Case {
    HttpServer::Tls tls;
    bool ok;
  } cases[] = {{HttpServer::Tls::Trusted, true},
               {HttpServer::Tls::Untrusted, false},
               {HttpServer::Tls::WrongName, false}};
  HttpClient client(options());
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.tls));
    HttpServer server(c.tls);
    server.route("/launcher.json", HttpServer::text(200, "secret"));
    auto r = client.request(Ctx::background(), server.url("/launcher.json"));
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(readAll(**r).value_or("<error>"), "secret");
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(startsWith(r.error().message(), clientPrefix(server.url("/launcher.json"))))
          << r.error().message();
      EXPECT_EQ(server.count("/launcher.json"), 0);  // nothing was sent over it
    }
  }
}

// ---- limits ----

TEST(Request, ConnectHandshakeAndHeaderLimits) {
  HttpOptions o = options();
  // The three stage limits are equal, so the message has to tell which one ended the request.
  o.connectTimeout = 300ms;
  o.tlsHandshakeTimeout = 300ms;
  o.responseHeaderTimeout = 300ms;
  o.totalTimeout = 10s;  // a broken limit fails the test instead of hanging it
  HttpClient client(o);

  // Three servers that get stuck one stage apart: the connection is never established, the
  // handshake is never answered, or the request arrives and no headers come back.
  testing::StuckListener unanswered;
  HttpServer silent(HttpServer::Tls::SilentHandshake);
  HttpServer slow;
  slow.route("/slow", HttpServer::stallBeforeHeaders());
  struct Case {
    std::string url;
    std::string why;
  } cases[] = {{unanswered.url("/x"), "connection timed out"},
               {silent.url("/x"), "TLS handshake timeout"},
               {slow.url("/slow"), "timeout awaiting response headers"}};
  for (const auto& c : cases) {
    auto start = Clock::now();
    auto r = client.request(Ctx::background(), c.url);
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().message(), clientPrefix(c.url) + c.why);
    // These limits belong to the client. DeadlineExceeded is kept for the caller's own deadline,
    // so code that checks for it can tell the two apart.
    EXPECT_FALSE(r.error().is(Code::DeadlineExceeded));
    // Well below the total limit of 10 s, so a request ended by that limit would not pass.
    EXPECT_LT(Clock::now() - start, 5s);
  }
}

TEST(Request, HeaderLimitDoesNotCutASlowBody) {
  HttpOptions o = options();
  o.responseHeaderTimeout = 200ms;
  HttpClient client(o);
  HttpServer server;
  server.route("/slow", HttpServer::stallAfterHeaders(100, 10));
  // The server sends 10 of 100 bytes and stalls. The header limit of 200 ms runs out during the
  // body and must have no effect; the context's 700 ms end the read, which the DeadlineExceeded
  // code confirms.
  Ctx ctx = Ctx::withTimeout(Ctx::background(), 700ms);
  auto r = client.request(ctx, server.url("/slow"));
  ASSERT_TRUE(r) << r.error().message();
  auto body = readAll(**r);
  ASSERT_FALSE(body);
  EXPECT_TRUE(body.error().is(Code::DeadlineExceeded)) << body.error().message();
}

TEST(Request, WholeRequestLimitCoversTheBody) {
  HttpOptions o = options();
  // The headers arrive at once, so request() returns in time and the limit has to go on running
  // while the caller reads.
  o.totalTimeout = 400ms;
  HttpClient client(o);
  HttpServer server;
  server.route("/slow", HttpServer::stallAfterHeaders(100, 10));
  auto start = Clock::now();
  auto r = client.request(Ctx::background(), server.url("/slow"));
  ASSERT_TRUE(r) << r.error().message();
  auto body = readAll(**r);
  ASSERT_FALSE(body);
  EXPECT_TRUE(startsWith(body.error().message(), clientPrefix(server.url("/slow"))));
  EXPECT_FALSE(body.error().is(Code::Canceled));
  EXPECT_LT(Clock::now() - start, 5s);
}

// ---- cancellation ----

TEST(Request, CancellationEndsEveryStage) {
  HttpServer plain;
  plain.route("/headers", HttpServer::stallBeforeHeaders());
  plain.route("/body", HttpServer::stallAfterHeaders(1 << 20, 1000));
  HttpServer silent(HttpServer::Tls::SilentHandshake);
  testing::StuckListener unanswered;
  HttpOptions o = options();
  o.totalTimeout = 10s;  // a cancellation that is not seen fails the test instead of hanging it
  HttpClient client(o);

  struct Case {
    std::string name;
    std::string url;
    bool readBody;
  } cases[] = {{"connect", unanswered.url("/x"), false},
               {"handshake", silent.url("/x"), false},
               {"headers", plain.url("/headers"), false},
               {"body", plain.url("/body"), true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ctx ctx = Ctx::withCancel(Ctx::background());
    // Written by the worker and read only after join(), so it needs no lock. The flag below is
    // atomic because it is polled while the worker runs.
    std::optional<Error> got;
    std::atomic<bool> returned{false};
    std::thread worker([&] {
      auto r = client.request(ctx, c.url);
      // For the body stage the request itself succeeds and the cancellation can appear only while
      // reading. In the other stages an unexpected success leaves got empty, which the has_value()
      // check catches.
      if (r && c.readBody) {
        auto body = readAll(**r);
        if (!body) got = body.error();
      } else if (!r) {
        got = r.error();
      }
      returned = true;
    });
    if (c.name == "connect") {
      std::this_thread::sleep_for(100ms);  // nothing to observe: it never connects
    } else if (c.name == "handshake") {
      // Also stops when the worker has returned, so a client that fails before connecting does not
      // leave this loop spinning.
      while (silent.connectionsAccepted() == 0 && !returned)
        std::this_thread::sleep_for(5ms);
    } else {
      // The text from the last slash on is the route: /headers or /body.
      EXPECT_TRUE(plain.waitForRequests(c.url.substr(c.url.rfind('/')), 1));
    }
    std::this_thread::sleep_for(50ms);  // let the client settle into waiting
    auto start = Clock::now();
    ctx.cancel();
    worker.join();
    EXPECT_LT(Clock::now() - start, 5s);
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->is(Code::Canceled)) << got->message();
    EXPECT_TRUE(startsWith(got->message(), clientPrefix(c.url))) << got->message();
  }
}

TEST(Request, CancelledContextMakesNoConnection) {
  HttpServer server;
  server.route("/x", HttpServer::text(200, "x"));
  Ctx ctx = Ctx::withCancel(Ctx::background());
  ctx.cancel();
  HttpClient client(options());
  auto r = client.request(ctx, server.url("/x"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(Code::Canceled));
  EXPECT_EQ(server.connectionsAccepted(), 0);
}

// ---- bodies ----

TEST(Request, StreamsALargeBodyWithBoundedBuffering) {
  // 64 MiB, sent below in 1024 pieces of 64 KiB.
  constexpr std::int64_t kSize = 64 << 20;
  // The handler uses these two by reference, so they are declared before the server and are
  // destroyed after it.
  std::atomic<std::int64_t> sent{0};
  std::atomic<bool> complete{false};
  HttpServer server;
  server.route("/big", [&](HttpExchange& ex) {
    if (!ex.head(200, {}, kSize)) return;
    std::string piece;
    for (std::int64_t at = 0; at < kSize;) {
      // The last piece may be shorter, so the announced length is never exceeded.
      std::int64_t n = std::min<std::int64_t>(kSize - at, 64 << 10);
      piece.resize(static_cast<std::size_t>(n));
      for (std::int64_t i = 0; i < n; ++i)
        piece[static_cast<std::size_t>(i)] = testing::bytePattern(at + i);
      if (!ex.body(piece)) return;
      at += n;
      // Counts what the handler has passed on, including bytes that still sit in socket buffers.
      // That is why the check below allows up to half the body and not just the 256 KiB of the
      // client's own limit.
      sent = at;
    }
    complete = true;
  });
  HttpOptions o = options();
  o.bufferLimit = 256 << 10;
  o.totalTimeout = 20s;  // a transfer that never resumes fails instead of hanging
  HttpClient client(o);
  auto r = client.request(Ctx::background(), server.url("/big"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)->contentLength(), kSize);

  // Without a reader the transfer must come to rest well before the end.
  std::int64_t last = -1;
  // Six equal samples in a row, 50 ms apart, count as rest. If the transfer never pauses, the 5 s
  // bound ends the loop and the checks after it fail.
  int steady = 0;
  for (auto until = Clock::now() + 5s; steady < 6 && Clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
    std::int64_t now = sent;
    steady = now == last ? steady + 1 : 0;
    last = now;
  }
  EXPECT_FALSE(complete);
  EXPECT_LT(sent.load(), kSize / 2);

  // 100000 is not a multiple of the 64 KiB pieces, so reads do not line up with the writes.
  std::string buf(100000, '\0');
  std::int64_t total = 0;
  // Holds the offset of the first wrong byte. The pattern depends on the position in the whole
  // body, so a lost or repeated block shows up. Comparing stops at the first mismatch, but reading
  // goes on so that the total is still checked.
  std::int64_t firstBad = -1;
  for (;;) {
    auto n = (*r)->read(buf);
    ASSERT_TRUE(n) << n.error().message();
    if (*n == 0) break;
    for (std::size_t i = 0; i < *n && firstBad < 0; ++i)
      if (buf[i] != testing::bytePattern(total + static_cast<std::int64_t>(i)))
        firstBad = total + static_cast<std::int64_t>(i);
    total += static_cast<std::int64_t>(*n);
  }
  EXPECT_EQ(total, kSize);
  EXPECT_EQ(firstBad, -1);
}

// ---- pooling ----

TEST(Request, AtMostTwentyConnectionsPerHostAndReused) {
  // Shared with the handler's threads; declared before the server so that they outlive it.
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  HttpServer server;
  // Holds the first twenty requests until all of them are in, so that the
  // client is pushed to its connection limit.
  server.route("/object", [&](HttpExchange& ex) {
    {
      std::unique_lock lock(mu);
      ++arrived;
      cv.notify_all();
      // From the twentieth arrival on the condition stays true, so later requests pass straight
      // through, the second round included. If the client opens fewer connections, the 5 s let the
      // waiting ones go and the counts fail instead of the test hanging.
      cv.wait_for(lock, 5s, [&] { return arrived >= 20 || ex.stopping(); });
    }
    ex.respond(200, "object");
  });
  HttpClient client(options());

  // Runs n requests at once and returns how many delivered the full body. Reading to the end
  // matters for more than the comparison: only a finished transfer leaves its connection free for
  // another request.
  auto fetchAll = [&](int n) {
    std::atomic<int> ok{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < n; ++i)
      workers.emplace_back([&] {
        auto r = client.request(Ctx::background(), server.url("/object"));
        if (r && readAll(**r).value_or("") == "object") ++ok;
      });
    for (auto& w : workers)
      w.join();
    return ok.load();
  };

  // Twenty requests fill the connections and the other ten have to wait inside the client until
  // one is free.
  EXPECT_EQ(fetchAll(30), 30);
  EXPECT_EQ(server.maxConcurrentConnections(), 20);
  EXPECT_EQ(server.connectionsAccepted(), 20);
  EXPECT_EQ(fetchAll(10), 10);
  EXPECT_EQ(server.connectionsAccepted(), 20);  // served from the pool
  std::set<int> used;
  for (const auto& req : server.requests())
    used.insert(req.connection);
  // 40 requests on 20 different connections: none was opened without being used.
  EXPECT_EQ(used.size(), 20u);
}

TEST(Request, IdleConnectionsCloseAfterTheIdleLimit) {
  HttpServer server;
  server.route("/x", HttpServer::text(200, "x"));
  HttpOptions o = options();
  o.idleConnectionTimeout = 1s;
  HttpClient client(o);
  for (int i = 0; i < 2; ++i) {
    auto r = client.request(Ctx::background(), server.url("/x"));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(readAll(**r).value_or("<error>"), "x");
  }
  // Each body is read to its end before the next request, so the second one finds the connection
  // idle and within the limit.
  EXPECT_EQ(server.connectionsAccepted(), 1);
  // No request is made meanwhile: the client has to close the idle connection by itself and not
  // just skip it at the next request.
  EXPECT_TRUE(server.waitForOpenConnections(0));
  auto again = client.request(Ctx::background(), server.url("/x"));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(server.connectionsAccepted(), 2);
}

TEST(Request, ClosingTheClientEndsItsTransfers) {
  HttpServer server;
  server.route("/slow", HttpServer::stallAfterHeaders(100, 10));
  // Declared outside the block so that the response outlives its client.
  std::unique_ptr<Response> body;
  {
    HttpClient client(options());
    auto r = client.request(Ctx::background(), server.url("/slow"));
    ASSERT_TRUE(r) << r.error().message();
    body = std::move(*r);
  }
  EXPECT_TRUE(server.waitForOpenConnections(0));
  // The few bytes that did arrive may still be read, but the body must then end in an error and
  // neither hang nor look complete.
  auto rest = readAll(*body);
  ASSERT_FALSE(rest);
  EXPECT_TRUE(startsWith(rest.error().message(), clientPrefix(server.url("/slow"))));
}

// ---- proxies ----

TEST(Proxy, ReadsEitherLetterCase) {
  using Env = std::map<std::string, std::string>;
  // When both spellings are set, the upper-case one wins. An empty upper-case value counts as not
  // set, and the lower-case one is used.
  struct Case {
    Env vars;
    ProxyEnv want;
  } cases[] = {
      {{{"HTTPS_PROXY", "http://a:1"}, {"HTTP_PROXY", "http://b:2"}, {"NO_PROXY", "x"}},
       {"http://a:1", "http://b:2", "x"}},
      {{{"https_proxy", "http://a:1"}, {"http_proxy", "http://b:2"}, {"no_proxy", "y"}},
       {"http://a:1", "http://b:2", "y"}},
      {{{"HTTPS_PROXY", "http://upper:1"}, {"https_proxy", "http://lower:1"}},
       {"http://upper:1", "", ""}},
      {{{"HTTPS_PROXY", ""}, {"https_proxy", "http://lower:1"}}, {"http://lower:1", "", ""}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    // The lookup is passed in, so the test does not touch the process environment. It keeps an
    // absent variable (nullopt) apart from one set to an empty text.
    ProxyEnv got = ProxyEnv::from([&](const char* name) -> std::optional<std::string> {
      auto it = c.vars.find(name);
      if (it == c.vars.end()) return std::nullopt;
      return it->second;
    });
    EXPECT_EQ(got.https, c.want.https);
    EXPECT_EQ(got.http, c.want.http);
    EXPECT_EQ(got.noProxy, c.want.noProxy);
  }
}

TEST(Proxy, ChoosesPerAddress) {
  // Two different proxies, so the result shows which one was picked: P for https addresses, Q for
  // http.
  const std::string P = "http://proxy.corp:3128", Q = "http://plain.corp:8080";
  struct Case {
    std::string noProxy;
    std::string url;
    std::string want;
  } cases[] = {
      {"", "https://cdn.example.com/a", P},
      {"", "http://cdn.example.com/a", Q},
      {"", "https://localhost:8443/a", ""},
      {"", "https://LOCALHOST/a", ""},
      {"", "http://127.0.0.1:8080/a", ""},
      {"", "https://127.9.9.9/a", ""},
      {"", "http://[::1]:8080/a", ""},
      {"example.com", "https://example.com/a", ""},
      {"example.com", "https://cdn.example.com/a", ""},
      {"example.com", "https://badexample.com/a", P},
      {".example.com", "https://cdn.example.com/a", ""},
      {"*.example.com", "https://cdn.example.com/a", ""},
      {" other.org , EXAMPLE.com ", "https://Cdn.Example.Com./a", ""},
      {"example.com:8443", "https://example.com:8443/a", ""},
      {"example.com:8443", "https://example.com/a", P},
      {"10.0.0.0/8", "https://10.1.2.3/a", ""},
      {"10.0.0.0/8", "https://11.1.2.3/a", P},
      {"192.168.1.5", "https://192.168.1.5:444/a", ""},
      {"2001:db8::/32", "https://[2001:db8::7]/a", ""},
      {"[2001:db8::7]", "https://[2001:db8::7]/a", ""},
      {"*", "https://anything.net/a", ""},
  };
  for (const auto& c : cases) {
    ProxyEnv env{P, Q, c.noProxy};
    EXPECT_EQ(proxyFor(env, c.url), c.want) << c.noProxy << " / " << c.url;
  }
  // The http proxy does not stand in for a missing https one; the address is reached directly.
  EXPECT_EQ(proxyFor(ProxyEnv{"", Q, ""}, "https://cdn.example.com/a"), "");
}

TEST(Proxy, TunnelsThroughTheConfiguredProxy) {
  HttpServer proxy;  // answers the tunnel request with 404
  HttpOptions o = options();
  o.proxy = ProxyEnv{.https = proxy.url("")};
  HttpClient client(o);
  // The proxy gets the host by name and makes the onward connection, so the name need not resolve
  // on this machine.
  const std::string url = "https://updates.example.test/launcher.json";
  auto r = client.request(Ctx::background(), url);
  ASSERT_FALSE(r);
  EXPECT_TRUE(startsWith(r.error().message(), clientPrefix(url))) << r.error().message();
  auto reqs = proxy.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "CONNECT");
  // The address has no port, so the tunnel request has to add the https default, 443.
  EXPECT_EQ(reqs[0].target, "updates.example.test:443");
}

TEST(Proxy, NeverUsedForTheLocalMachine) {
  HttpServer proxy;
  HttpServer origin;
  origin.route("/x", HttpServer::text(200, "direct"));
  HttpOptions o = options();
  // Both kinds are set and the list of exceptions is empty, so only the rule for local addresses
  // can send this request directly.
  o.proxy = ProxyEnv{proxy.url(""), proxy.url(""), ""};
  HttpClient client(o);
  auto r = client.request(Ctx::background(), origin.url("/x"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(readAll(**r).value_or("<error>"), "direct");
  EXPECT_EQ(proxy.connectionsAccepted(), 0);
}

// ---- signed records ----

struct Signed {
  KeyPair keys;
  Config record;
  std::string envelope;
};

// Each call makes new keys, so two results hold equal records but cannot be verified with each
// other's public key. The argument is the length of the news text and thereby sets the size of the
// envelope.
Signed signedConfig(std::size_t newsText = 10) {
  Signed s;
  s.keys = *NewKeys();
  s.record.Schema = 1;
  s.record.News = {News{.Title = "Открытие", .Text = std::string(newsText, 'n')}};
  s.record.Launcher.Version = "0.1.16";
  s.envelope = *Sign(s.record, s.keys.Private);
  return s;
}

TEST(GetSigned, FillsTheRecordOnlyWhenVerified) {
  Signed good = signedConfig();
  Signed other = signedConfig();
  std::string tampered = good.envelope;
  // The text searched for is 14 characters long, so offset 15 is the second character of the
  // signature. Flipping its lowest bit, 'B' to 'C' for example, keeps the length and the layout of
  // the envelope. The search depends on the single space that Sign puts after the colon.
  tampered[tampered.find("\"signature\": \"") + 15] ^= 1;

  HttpServer server;
  server.route("/good", HttpServer::text(200, good.envelope));
  server.route("/tampered", HttpServer::text(200, tampered));
  server.route("/missing", HttpServer::text(404, ""));
  struct Case {
    std::string path;
    std::string key;
    std::string message;  // empty on success
  } cases[] = {
      {"/good", good.keys.Public, ""},
      {"/good", other.keys.Public, std::string(kBadSignature)},
      {"/tampered", good.keys.Public, std::string(kBadSignature)},
      {"/missing", good.keys.Public, "HTTP 404: " + server.url("/missing")},
      {"/nothing-here", good.keys.Public, "HTTP 404: " + server.url("/nothing-here")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Config record;
    // A marker that differs from the signed record's 1: if it is still 7 after a failure, the
    // caller's record was not written to.
    record.Schema = 7;
    auto st = GetSigned(Ctx::background(), server.url(c.path), c.key, record);
    if (c.message.empty()) {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_EQ(record, good.record);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.message);
      EXPECT_EQ(record.Schema, 7);
      EXPECT_TRUE(record.News.empty());
    }
  }
}

TEST(GetSigned, SizeLimitIsThirtyTwoMebibytes) {
  // A payload that leaves room in a 32 MiB envelope, padded with trailing
  // white space (valid JSON) to the exact size.
  Signed s = signedConfig((kMaxSignedRecord - 4096) / 4 * 3);
  // The news text has (33554432 - 4096) / 4 * 3 = 25162752 letters. At four envelope characters
  // for three bytes that makes 33550336, leaving 4096 for everything else. If the envelope were
  // longer than the limit, the resize below would cut it instead of padding it.
  ASSERT_LE(std::ssize(s.envelope), kMaxSignedRecord);
  auto exact = std::make_shared<std::string>(s.envelope);
  exact->resize(static_cast<std::size_t>(kMaxSignedRecord), ' ');
  // One byte over the limit and otherwise as valid as the exact one, so only its size can be the
  // reason for refusal.
  auto over = std::make_shared<std::string>(*exact + "\n");

  HttpServer server;
  server.route("/exact", HttpServer::shared(exact));
  server.route("/over", HttpServer::shared(over));
  // Announces 1 TiB, so the test can finish only if the client gives up on size without taking in
  // the whole body.
  server.route("/endless", HttpServer::pattern(std::int64_t{1} << 40));
  struct Case {
    std::string path;
    bool ok;
  } cases[] = {{"/exact", true}, {"/over", false}, {"/endless", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Config record;
    auto st = GetSigned(Ctx::background(), server.url(c.path), s.keys.Public, record);
    if (c.ok) {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_EQ(record, s.record);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), kTooLarge);
      EXPECT_TRUE(record.News.empty());
    }
  }
}

TEST(GetSigned, StalledServerEndsAtTheDeadline) {
  Signed s = signedConfig();
  HttpServer server;
  // Announces the full envelope but stops after 20 bytes, so the wait happens in the body; the
  // other route stalls before the headers. One deadline has to cover both.
  server.route("/body", HttpServer::stallAfterHeaders(std::ssize(s.envelope), 20));
  server.route("/headers", HttpServer::stallBeforeHeaders());
  for (std::string path : {"/body", "/headers"}) {
    SCOPED_TRACE(path);
    Config record;
    auto start = Clock::now();
    auto st = GetSigned(Ctx::background(), server.url(path), s.keys.Public, record, 300ms);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(Code::DeadlineExceeded)) << st.error().message();
    EXPECT_TRUE(startsWith(st.error().message(), clientPrefix(server.url(path))));
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_TRUE(record.News.empty());
  }
}

TEST(GetSigned, CancellationIsNotReportedAsTimeout) {
  Signed s = signedConfig();
  HttpServer server;
  server.route("/body", HttpServer::stallAfterHeaders(std::ssize(s.envelope), 20));
  Ctx ctx = Ctx::withCancel(Ctx::background());
  std::thread canceller([&] {
    // Cancels once the request has arrived, with a short pause so that the client is waiting for
    // the body. The cancel follows even when no request was seen, so GetSigned is not left to run
    // its full 10 s.
    if (server.waitForRequests("/body", 1)) std::this_thread::sleep_for(50ms);
    ctx.cancel();
  });
  Config record;
  auto st = GetSigned(ctx, server.url("/body"), s.keys.Public, record, 10s);
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(Code::Canceled)) << st.error().message();
  // The call also has its own 10 s limit, and a cancellation from the caller's context must not be
  // reported as that limit running out.
  EXPECT_FALSE(st.error().is(Code::DeadlineExceeded));
}

}  // namespace
}  // namespace kelvo
