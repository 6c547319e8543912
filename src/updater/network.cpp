#include "updater/network.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/json.h"
#include "base/sha256.h"
#include "platform/files.h"
#include "platform/net.h"
#include "updater/rate_limit.h"
#include "updater/rules.h"

namespace kelvo {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kTooManyRedirects = "Слишком много перенаправлений";
constexpr std::string_view kTooLarge = "Список обновлений слишком большой";

char lowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), lowerAscii);
  return out;
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// ---- proxy selection ----

struct Target {
  std::string scheme;
  std::string host;  // lower case, without brackets or a trailing dot
  int port = 0;
};

std::optional<int> parsePort(std::string_view s) {
  if (s.empty() || s.size() > 5 ||
      !std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  int v = std::stoi(std::string(s));
  if (v > 65535) return std::nullopt;
  return v;
}

// Splits "host", "host:port", "[v6]" or "[v6]:port"; a bare IPv6 address
// (more than one colon) has no port.
bool splitHostPort(std::string_view s, std::string& host, std::optional<int>& port) {
  port.reset();
  if (s.starts_with("[")) {
    std::size_t close = s.find(']');
    if (close == std::string_view::npos) return false;
    host = lower(s.substr(1, close - 1));
    std::string_view after = s.substr(close + 1);
    if (after.empty()) return true;
    if (after[0] != ':') return false;
    port = parsePort(after.substr(1));
    return port.has_value();
  }
  std::size_t colon = s.find(':');
  if (colon != std::string_view::npos && s.find(':', colon + 1) == std::string_view::npos) {
    host = lower(s.substr(0, colon));
    port = parsePort(s.substr(colon + 1));
    return port.has_value();
  }
  host = lower(s);
  return true;
}

std::optional<Target> splitTarget(std::string_view url) {
  std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  Target t;
  t.scheme = lower(url.substr(0, sep));
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  std::optional<int> port;
  if (!splitHostPort(authority, t.host, port)) return std::nullopt;
  while (t.host.ends_with('.'))
    t.host.pop_back();
  t.port = port ? *port : t.scheme == "https" ? 443 : 80;
  return t;
}

std::optional<std::array<unsigned char, 16>> ipBytes(const std::string& host) {
  return platform::ipAddressBytes(host);
}

bool isMappedV4(const std::array<unsigned char, 16>& a) {
  return std::all_of(a.begin(), a.begin() + 10, [](unsigned char b) { return b == 0; }) &&
         a[10] == 0xff && a[11] == 0xff;
}

bool isLoopback(const std::string& host) {
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  auto ip = ipBytes(host);
  if (!ip) return false;
  if (isMappedV4(*ip)) return (*ip)[12] == 127;
  static constexpr std::array<unsigned char, 16> kV6Loopback = {0, 0, 0, 0, 0, 0, 0, 0,
                                                                0, 0, 0, 0, 0, 0, 0, 1};
  return *ip == kV6Loopback;
}

bool prefixMatches(const std::array<unsigned char, 16>& a, const std::array<unsigned char, 16>& b,
                   int bits) {
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    unsigned mask = bits >= 8 ? 0xffu : (0xffu << (8 - bits)) & 0xffu;
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

bool noProxyEntryMatches(std::string_view entry, const Target& t) {
  if (entry == "*") return true;
  auto hostIp = ipBytes(t.host);
  if (std::size_t slash = entry.find('/'); slash != std::string_view::npos) {
    auto net = ipBytes(std::string(entry.substr(0, slash)));
    auto bits = parsePort(entry.substr(slash + 1));  // a small decimal number
    if (!net || !bits || !hostIp) return false;
    int prefix = *bits + (isMappedV4(*net) && entry.find(':') == std::string_view::npos ? 96 : 0);
    return prefix <= 128 && prefixMatches(*net, *hostIp, prefix);
  }
  std::string host;
  std::optional<int> port;
  if (!splitHostPort(entry, host, port)) return false;
  if (port && *port != t.port) return false;
  if (auto ip = ipBytes(host)) return hostIp && *ip == *hostIp;
  std::string_view name = host;
  if (name.starts_with("*.")) name.remove_prefix(2);
  while (name.starts_with('.'))
    name.remove_prefix(1);
  while (name.ends_with('.'))
    name.remove_suffix(1);
  if (name.empty()) return false;
  std::string_view h = t.host;
  return h == name ||
         (h.size() > name.size() && h.ends_with(name) && h[h.size() - name.size() - 1] == '.');
}

// `ref` resolved against `base`; "" when libcurl cannot make an address of
// it. The result is checked like any other address before it is used.
std::string resolveReference(const std::string& base, const std::string& ref) {
  CURLU* u = curl_url();
  std::string out;
  char* full = nullptr;
  if (u && curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, ref.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK)
    out = full;
  curl_free(full);
  curl_url_cleanup(u);
  return out;
}

}  // namespace

ProxyEnv ProxyEnv::from(const std::function<std::optional<std::string>(const char* name)>& lookup) {
  auto either = [&](const char* upper, const char* lowerName) {
    auto v = lookup(upper);
    if (!v || v->empty()) v = lookup(lowerName);
    return v ? *v : std::string();
  };
  ProxyEnv env;
  env.https = either("HTTPS_PROXY", "https_proxy");
  env.http = either("HTTP_PROXY", "http_proxy");
  env.noProxy = either("NO_PROXY", "no_proxy");
  return env;
}

ProxyEnv ProxyEnv::fromEnvironment() {
  return from([](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  });
}

std::string proxyFor(const ProxyEnv& env, std::string_view url) {
  auto t = splitTarget(url);
  if (!t || isLoopback(t->host)) return "";
  const std::string& proxy = t->scheme == "https" ? env.https : t->scheme == "http" ? env.http : "";
  if (proxy.empty()) return "";
  std::string_view list = env.noProxy;
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string entry = lower(trim(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (!entry.empty() && noProxyEntryMatches(entry, *t)) return "";
  }
  return proxy;
}

std::string defaultUserAgentVersion() {
#ifdef KELVO_VERSION
  return KELVO_VERSION;
#else
  return "0.1.16";
#endif
}

// ---- the client ----

namespace detail {

// First TLS handshake start and end on a connection; written by OpenSSL's
// info callback, read by the progress check, both on the I/O thread.
struct TlsClock {
  std::optional<Clock::time_point> start;
  std::optional<Clock::time_point> done;
};

// One GET exchange with one address (a redirect starts a new hop).
struct HttpHop {
  HttpHop(std::string u, HttpCore* c, const RequestOptions& x)
      : url(std::move(u)), core(c), extra(x) {}
  ~HttpHop() { curl_slist_free_all(headers); }

  const std::string url;
  HttpCore* const core;
  const RequestOptions extra;
  curl_slist* headers = nullptr;  // when the request adds some of its own
  std::string proxy;
  Clock::time_point deadline;  // of the whole request

  // Owned by the I/O thread.
  CURL* easy = nullptr;
  std::optional<Clock::time_point> startedAt;  // first progress call
  std::optional<Clock::time_point> sentAt;     // request written
  bool headersComplete = false;
  std::string rawLocation;  // of the response being read
  std::string rawEtag;
  std::string rawLastModified;
  std::string rawContentRange;
  bool ratePaused = false;     // held back by the speed limit
  std::int64_t delivered = 0;  // body bytes handed over, counted against extra.bodyLimit
  std::shared_ptr<TlsClock> tls = std::make_shared<TlsClock>();
  const char* limitHit = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};

  // Shared with the reader, under mu.
  std::mutex mu;
  std::condition_variable cv;
  bool headersDone = false;
  long status = 0;
  std::string location;
  std::int64_t contentLength = -1;
  std::string etag;
  std::string lastModified;
  std::string contentRange;
  std::deque<std::string> chunks;
  std::size_t frontUsed = 0;  // bytes of chunks.front() already read
  std::size_t buffered = 0;
  bool paused = false;
  bool resumeAsked = false;
  bool finished = false;
  bool failed = false;
  std::string failure;
  bool canceled = false;
};

struct HttpCore {
  enum class Cmd { Add, Remove, Resume };

  explicit HttpCore(HttpOptions o);
  ~HttpCore();
  void post(Cmd cmd, std::shared_ptr<HttpHop> hop);
  void shutdown();

  HttpOptions opt;
  ProxyEnv proxyEnv;
  std::string userAgent;

 private:
  void run();
  void add(const std::shared_ptr<HttpHop>& hop);
  void drop(HttpHop& hop, std::string_view why);
  void finish(HttpHop& hop, bool ok, std::string failure);
  void configure(CURL* e, HttpHop& hop);
  CURLM* newMulti() const;
  void releaseRatePaused();

  static size_t onHeader(char* data, size_t size, size_t n, void* user);
  static size_t onBody(char* data, size_t size, size_t n, void* user);
  static int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
  static CURLcode onSslContext(CURL*, void* sslctx, void* user);
  static void onTlsInfo(const SSL* ssl, int where, int ret);

  curl_slist* headers_ = nullptr;
  CURLM* multi_ = nullptr;
  std::thread io_;
  std::mutex qmu_;
  std::vector<std::pair<Cmd, std::shared_ptr<HttpHop>>> queue_;
  bool stopping_ = false;
  bool multiClosed_ = false;
  // Whether the pool may hold connections, and since when nothing runs.
  bool poolUsed_ = false;
  Clock::time_point idleSince_ = Clock::now();
  std::unordered_map<HttpHop*, std::shared_ptr<HttpHop>> active_;  // I/O thread only
  // Transfers held back by their speed limit, in the order they stopped.
  std::deque<std::shared_ptr<HttpHop>> ratePaused_;  // I/O thread only
};

namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The SSL_CTX slot holding a weak reference to the handshake clock of the
// hop that opened the connection; freed with the context.
int tlsClockSlot() {
  static int slot = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr, [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
        delete static_cast<std::weak_ptr<TlsClock>*>(ptr);
      });
  return slot;
}

long millis(std::chrono::milliseconds d) {
  return static_cast<long>(std::max<std::chrono::milliseconds::rep>(d.count(), 1));
}

}  // namespace

HttpCore::HttpCore(HttpOptions o) : opt(std::move(o)) {
  globalInit();
  tlsClockSlot();
  proxyEnv = opt.proxy ? *opt.proxy : ProxyEnv::fromEnvironment();
  userAgent = "KelvoUpdater/" + opt.userAgentVersion;
  // libcurl would add "Accept: */*"; the launcher sends only its User-Agent.
  headers_ = curl_slist_append(nullptr, "Accept:");
  multi_ = newMulti();
  io_ = std::thread([this] { run(); });
}

HttpCore::~HttpCore() {
  shutdown();
  curl_slist_free_all(headers_);
}

CURLM* HttpCore::newMulti() const {
  CURLM* m = curl_multi_init();
  curl_multi_setopt(m, CURLMOPT_MAX_HOST_CONNECTIONS, opt.maxConnectionsPerHost);
  curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, opt.maxIdleConnections);
  return m;
}

void HttpCore::shutdown() {
  {
    std::lock_guard lock(qmu_);
    if (!stopping_) {
      stopping_ = true;
      if (!multiClosed_) curl_multi_wakeup(multi_);
    }
  }
  if (!io_.joinable()) return;
  if (io_.get_id() == std::this_thread::get_id())
    io_.detach();  // the loop ends by itself
  else
    io_.join();
}

void HttpCore::post(Cmd cmd, std::shared_ptr<HttpHop> hop) {
  std::unique_lock lock(qmu_);
  if (stopping_) {
    lock.unlock();
    if (cmd == Cmd::Add) finish(*hop, false, "HTTP client closed");
    return;
  }
  queue_.emplace_back(cmd, std::move(hop));
  curl_multi_wakeup(multi_);
}

void HttpCore::finish(HttpHop& hop, bool ok, std::string failure) {
  {
    std::lock_guard lock(hop.mu);
    if (hop.finished) return;
    hop.finished = true;
    hop.failed = !ok;
    hop.failure = std::move(failure);
  }
  hop.cv.notify_all();
}

void HttpCore::drop(HttpHop& hop, std::string_view why) {
  if (hop.easy) {
    curl_multi_remove_handle(multi_, hop.easy);
    curl_easy_cleanup(hop.easy);
    hop.easy = nullptr;
  }
  finish(hop, false, std::string(why));
  active_.erase(&hop);
}

void HttpCore::configure(CURL* e, HttpHop& hop) {
  auto remaining =
      std::chrono::duration_cast<std::chrono::milliseconds>(hop.deadline - Clock::now());
  curl_easy_setopt(e, CURLOPT_URL, hop.url.c_str());
  curl_easy_setopt(e, CURLOPT_PRIVATE, &hop);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, hop.errbuf);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);  // every hop is checked by us
  curl_easy_setopt(e, CURLOPT_USERAGENT, userAgent.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, hop.headers ? hop.headers : headers_);
  // "" offers every encoding this libcurl decodes; unset, no Accept-Encoding
  // is sent and bodies arrive exactly as stored.
  if (hop.extra.acceptCompressed) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &HttpCore::onSslContext);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &hop);
  // libcurl's own limit spans lookup, connect and handshake; the separate
  // parts are checked in onProgress.
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                   millis(opt.connectTimeout + opt.tlsHandshakeTimeout));
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, millis(remaining));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, static_cast<long>(opt.keepAliveInterval.count()));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, static_cast<long>(opt.keepAliveInterval.count()));
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(opt.idleConnectionTimeout.count()));
  // Set on every handle so that libcurl never consults the environment
  // itself ("" disables a proxy).
  curl_easy_setopt(e, CURLOPT_PROXY, hop.proxy.c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &HttpCore::onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &hop);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &HttpCore::onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &hop);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &HttpCore::onProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &hop);
}

void HttpCore::add(const std::shared_ptr<HttpHop>& hop) {
  {
    std::lock_guard lock(hop->mu);
    if (hop->finished || hop->canceled) return;
  }
  CURL* e = curl_easy_init();
  if (!e) return finish(*hop, false, "out of memory");
  const RequestOptions& x = hop->extra;
  if (!x.ifNoneMatch.empty() || !x.ifModifiedSince.empty() || x.rangeFrom >= 0) {
    curl_slist* h = curl_slist_append(nullptr, "Accept:");
    if (h && !x.ifNoneMatch.empty())
      h = curl_slist_append(h, ("If-None-Match: " + x.ifNoneMatch).c_str());
    if (h && !x.ifModifiedSince.empty())
      h = curl_slist_append(h, ("If-Modified-Since: " + x.ifModifiedSince).c_str());
    // As plain headers: libcurl's own range option would treat a 200 answer
    // as an error instead of handing it over.
    if (h && x.rangeFrom >= 0)
      h = curl_slist_append(h, ("Range: bytes=" + std::to_string(x.rangeFrom) + "-").c_str());
    if (h && x.rangeFrom >= 0 && !x.ifRange.empty())
      h = curl_slist_append(h, ("If-Range: " + x.ifRange).c_str());
    if (!h) {
      curl_easy_cleanup(e);
      return finish(*hop, false, "out of memory");
    }
    hop->headers = h;
  }
  configure(e, *hop);
  if (curl_multi_add_handle(multi_, e) != CURLM_OK) {
    curl_easy_cleanup(e);
    return finish(*hop, false, "cannot start the transfer");
  }
  hop->easy = e;
  active_.emplace(hop.get(), hop);
  poolUsed_ = true;
}

void HttpCore::releaseRatePaused() {
  // In the order they stopped, while the limit has room: each one takes a
  // piece and, past the room, stops again at the back of the line.
  std::size_t n = ratePaused_.size();
  for (std::size_t i = 0; i < n && !ratePaused_.empty(); ++i) {
    std::shared_ptr<HttpHop> hop = ratePaused_.front();
    if (!hop->easy || !hop->ratePaused) {  // ended meanwhile
      ratePaused_.pop_front();
      continue;
    }
    if (hop->extra.limiter->wait() > Clock::duration::zero()) break;
    ratePaused_.pop_front();
    hop->ratePaused = false;
    // onBody looks at the reader's buffer again before it takes anything.
    curl_easy_pause(hop->easy, CURLPAUSE_CONT);
  }
}

void HttpCore::run() {
  std::vector<std::pair<Cmd, std::shared_ptr<HttpHop>>> cmds;
  for (;;) {
    bool stop;
    {
      std::lock_guard lock(qmu_);
      cmds.swap(queue_);
      stop = stopping_;
    }
    for (auto& [cmd, hop] : cmds) {
      switch (cmd) {
        case Cmd::Add:
          if (stop)
            finish(*hop, false, "HTTP client closed");
          else
            add(hop);
          break;
        case Cmd::Remove:
          if (hop->easy) drop(*hop, "request aborted");
          break;
        case Cmd::Resume:
          if (hop->easy) {
            {
              std::lock_guard lock(hop->mu);
              hop->paused = false;
              hop->resumeAsked = false;
            }
            // May deliver the held-back data to onBody right here. One held
            // by the speed limit goes on when the limit lets it.
            if (!hop->ratePaused) curl_easy_pause(hop->easy, CURLPAUSE_CONT);
          }
          break;
      }
    }
    cmds.clear();
    if (stop) break;

    releaseRatePaused();
    int running = 0;
    curl_multi_perform(multi_, &running);
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      HttpHop* hop = nullptr;
      curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &hop);
      CURLcode rc = m->data.result;
      std::string why;
      if (rc != CURLE_OK)
        why = hop->limitHit ? hop->limitHit : hop->errbuf[0] ? hop->errbuf : curl_easy_strerror(rc);
      auto keep = active_[hop];
      curl_multi_remove_handle(multi_, hop->easy);
      curl_easy_cleanup(hop->easy);
      hop->easy = nullptr;
      finish(*hop, rc == CURLE_OK, std::move(why));
      active_.erase(hop);
    }
    // libcurl looks at the age of idle connections only when it next
    // needs one; when nothing has run for the idle limit, a fresh pool
    // closes them all.
    auto now = Clock::now();
    if (!active_.empty()) {
      idleSince_ = now;
    } else if (poolUsed_ && now - idleSince_ >= opt.idleConnectionTimeout) {
      CURLM* old;
      {
        std::lock_guard lock(qmu_);  // post() wakes the handle it sees
        old = std::exchange(multi_, newMulti());
      }
      curl_multi_cleanup(old);
      poolUsed_ = false;
      continue;  // a wake-up may have gone to the old handle
    }

    // Short waits while transfers run so that the progress checks of the
    // handshake and header limits come round often.
    long timeout = -1;
    curl_multi_timeout(multi_, &timeout);
    long cap = 100;
    if (active_.empty()) {
      auto untilIdle = std::chrono::duration_cast<std::chrono::milliseconds>(
          idleSince_ + opt.idleConnectionTimeout - now);
      cap = poolUsed_ ? std::max<long>(static_cast<long>(untilIdle.count()), 1) : 60000;
    }
    if (!ratePaused_.empty()) {
      // Back when the limit lets the first of them go on.
      auto wait = ratePaused_.front()->extra.limiter->wait();
      cap = std::clamp<long>(
          static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(wait).count()), 1, cap);
    }
    if (timeout < 0 || timeout > cap) timeout = cap;
    curl_multi_poll(multi_, nullptr, 0, static_cast<int>(timeout), nullptr);
  }

  {
    std::lock_guard lock(qmu_);
    cmds.swap(queue_);
    multiClosed_ = true;
  }
  for (auto& [cmd, hop] : cmds)
    if (cmd == Cmd::Add) finish(*hop, false, "HTTP client closed");
  while (!active_.empty())
    drop(*active_.begin()->second, "HTTP client closed");
  curl_multi_cleanup(multi_);
  multi_ = nullptr;
}

size_t HttpCore::onHeader(char* data, size_t size, size_t n, void* user) {
  auto& hop = *static_cast<HttpHop*>(user);
  size_t len = size * n;
  if (hop.headersComplete) return len;  // trailers
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
    line.remove_suffix(1);
  if (!line.empty()) {
    if (line.starts_with("HTTP/")) {  // a new (final or 1xx) response
      hop.rawLocation.clear();
      hop.rawEtag.clear();
      hop.rawLastModified.clear();
      hop.rawContentRange.clear();
    }
    auto value = [&](std::string_view name, std::string& out) {
      if (line.size() >= name.size() && lower(line.substr(0, name.size())) == name)
        out = trim(line.substr(name.size()));
    };
    value("location:", hop.rawLocation);
    value("etag:", hop.rawEtag);
    value("last-modified:", hop.rawLastModified);
    value("content-range:", hop.rawContentRange);
    return len;
  }
  long code = 0;
  curl_easy_getinfo(hop.easy, CURLINFO_RESPONSE_CODE, &code);
  if (code < 200) return len;  // an interim 1xx response
  hop.headersComplete = true;
  // libcurl resolves a redirect only once the transfer is over; the target
  // is needed now, relative to this hop's address.
  std::string target;
  if (isRedirect(code) && !hop.rawLocation.empty())
    target = resolveReference(hop.url, hop.rawLocation);
  curl_off_t length = -1;
  curl_easy_getinfo(hop.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  {
    std::lock_guard lock(hop.mu);
    hop.headersDone = true;
    hop.status = code;
    hop.location = std::move(target);
    hop.contentLength = length;
    hop.etag = hop.rawEtag;
    hop.lastModified = hop.rawLastModified;
    hop.contentRange = hop.rawContentRange;
  }
  hop.cv.notify_all();
  return len;
}

size_t HttpCore::onBody(char* data, size_t size, size_t n, void* user) {
  auto& hop = *static_cast<HttpHop*>(user);
  size_t len = size * n;
  if (len == 0) return 0;
  if (const std::int64_t limit = hop.extra.bodyLimit; limit >= 0) {
    // The reader takes the whole body into memory anyway, so nothing is held
    // back; past the limit the transfer, and any decoding, ends here.
    const auto room = static_cast<std::size_t>(limit + 1 - hop.delivered);
    const std::size_t take = std::min(len, room);
    hop.delivered += static_cast<std::int64_t>(take);
    if (take > 0) {
      {
        std::lock_guard lock(hop.mu);
        hop.chunks.emplace_back(data, take);
        hop.buffered += take;
      }
      hop.cv.notify_all();
    }
    return take == len ? len : 0;
  }
  {
    std::lock_guard lock(hop.mu);
    // Back-pressure: libcurl keeps this piece and offers it again after
    // the reader asks to resume.
    if (hop.buffered >= hop.core->opt.bufferLimit) {
      hop.paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
  }
  // Over the speed limit: libcurl keeps this piece too, and the I/O loop
  // lets the transfer go on once the limit has room again.
  if (RateLimiter* limit = hop.extra.limiter;
      limit && !limit->take(static_cast<std::int64_t>(len))) {
    HttpCore& core = *hop.core;
    if (auto it = core.active_.find(&hop); it != core.active_.end()) {
      hop.ratePaused = true;
      core.ratePaused_.push_back(it->second);
      return CURL_WRITEFUNC_PAUSE;
    }
  }
  {
    std::lock_guard lock(hop.mu);
    hop.chunks.emplace_back(data, len);
    hop.buffered += len;
  }
  hop.cv.notify_all();
  return len;
}

int HttpCore::onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& hop = *static_cast<HttpHop*>(user);
  const HttpOptions& opt = hop.core->opt;
  auto now = Clock::now();
  if (!hop.startedAt) hop.startedAt = now;
  if (!hop.sentAt) {
    curl_off_t pre = 0;
    curl_easy_getinfo(hop.easy, CURLINFO_PRETRANSFER_TIME_T, &pre);
    if (pre > 0) hop.sentAt = now;
  }
  const TlsClock& tls = *hop.tls;
  if (tls.start && !tls.done && now - *tls.start > opt.tlsHandshakeTimeout) {
    hop.limitHit = "TLS handshake timeout";
    return 1;
  }
  if (!tls.start && !hop.sentAt && now - *hop.startedAt > opt.connectTimeout) {
    hop.limitHit = "connection timed out";
    return 1;
  }
  if (hop.sentAt && !hop.headersComplete && now - *hop.sentAt > opt.responseHeaderTimeout) {
    hop.limitHit = "timeout awaiting response headers";
    return 1;
  }
  return 0;
}

CURLcode HttpCore::onSslContext(CURL*, void* sslctx, void* user) {
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  auto& hop = *static_cast<HttpHop*>(user);
  // The system store through OpenSSL's defaults, which also honour
  // SSL_CERT_FILE and SSL_CERT_DIR.
  SSL_CTX_set_default_verify_paths(ctx);
  int slot = tlsClockSlot();
  delete static_cast<std::weak_ptr<TlsClock>*>(SSL_CTX_get_ex_data(ctx, slot));
  SSL_CTX_set_ex_data(ctx, slot, new std::weak_ptr<TlsClock>(hop.tls));
  SSL_CTX_set_info_callback(ctx, &HttpCore::onTlsInfo);
  return CURLE_OK;
}

void HttpCore::onTlsInfo(const SSL* ssl, int where, int) {
  auto* ref = static_cast<std::weak_ptr<TlsClock>*>(
      SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), tlsClockSlot()));
  if (!ref) return;
  auto clock = ref->lock();
  if (!clock) return;
  // TLS 1.3 session tickets report another start and end later: keep the
  // first of each.
  if ((where & SSL_CB_HANDSHAKE_START) && !clock->start) clock->start = Clock::now();
  if ((where & SSL_CB_HANDSHAKE_DONE) && !clock->done) clock->done = Clock::now();
}

}  // namespace detail

using detail::HttpCore;
using detail::HttpHop;

namespace {

Error clientError(std::string_view url, const Error& cause) {
  return Error::wrap("Get \"%s\": %w", cause, url);
}

Error transportError(std::string_view url, std::string_view text) {
  return Error(strf("Get \"%s\": %s", url, text));
}

// Ends a hop that is not handed to a Response.
struct HopGuard {
  std::shared_ptr<HttpCore> core;
  std::shared_ptr<HttpHop> hop;
  ~HopGuard() {
    if (hop) core->post(HttpCore::Cmd::Remove, hop);
  }
};

Ctx::Registration cancelOnEnd(const Ctx& ctx, const std::shared_ptr<HttpCore>& core,
                              const std::shared_ptr<HttpHop>& hop) {
  return ctx.onCancel([core, hop] {
    {
      std::lock_guard lock(hop->mu);
      hop->canceled = true;
    }
    hop->cv.notify_all();
    core->post(HttpCore::Cmd::Remove, hop);
  });
}

}  // namespace

struct Response::Parts {
  std::shared_ptr<HttpCore> core;
  std::shared_ptr<HttpHop> hop;
  Ctx ctx;
  Ctx::Registration cancel;
};

Response::~Response() {
  close();
}

void Response::close() {
  if (!p_) return;
  p_->cancel.release();
  p_->core->post(HttpCore::Cmd::Remove, p_->hop);
  p_.reset();
}

Result<std::size_t> Response::read(std::span<char> buf) {
  if (!p_) return fail("Get \"%s\": read on a closed response body", url_);
  if (buf.empty()) return 0;
  HttpHop& hop = *p_->hop;
  std::unique_lock lock(hop.mu);
  hop.cv.wait(lock, [&] { return hop.buffered > 0 || hop.finished || hop.canceled; });
  if (hop.canceled) {
    lock.unlock();
    return fail(clientError(url_, p_->ctx.err().value_or(errCanceled())));
  }
  if (hop.buffered == 0) {
    if (hop.failed) return fail(transportError(url_, hop.failure));
    return 0;
  }
  std::size_t n = 0;
  while (n < buf.size() && !hop.chunks.empty()) {
    std::string& front = hop.chunks.front();
    std::size_t take = std::min(buf.size() - n, front.size() - hop.frontUsed);
    std::memcpy(buf.data() + n, front.data() + hop.frontUsed, take);
    n += take;
    hop.frontUsed += take;
    if (hop.frontUsed == front.size()) {
      hop.chunks.pop_front();
      hop.frontUsed = 0;
    }
  }
  hop.buffered -= n;
  bool resume = false;
  if (hop.paused && !hop.resumeAsked && hop.buffered <= p_->core->opt.bufferLimit / 2) {
    hop.resumeAsked = true;
    resume = true;
  }
  lock.unlock();
  if (resume) p_->core->post(HttpCore::Cmd::Resume, p_->hop);
  return n;
}

HttpClient::HttpClient(HttpOptions opt) : core_(std::make_shared<HttpCore>(std::move(opt))) {}

HttpClient::~HttpClient() {
  core_->shutdown();
}

HttpClient& HttpClient::shared() {
  // Lives for the whole process: workers may use it until the very end.
  static HttpClient* client = new HttpClient();
  return *client;
}

const HttpOptions& HttpClient::options() const {
  return core_->opt;
}

Result<std::unique_ptr<Response>> HttpClient::get(const Ctx& ctx, std::string_view address,
                                                  const RequestOptions& extra) {
  TRY(CheckURL(address));
  const auto deadline = Clock::now() + core_->opt.totalTimeout;
  std::string url(address);
  for (int followed = 0;;) {
    if (auto why = ctx.err()) return fail(clientError(url, *why));
    auto hop = std::make_shared<HttpHop>(url, core_.get(), extra);
    hop->proxy = proxyFor(core_->proxyEnv, url);
    hop->deadline = deadline;
    HopGuard guard{core_, hop};
    core_->post(HttpCore::Cmd::Add, hop);
    Ctx::Registration cancel = cancelOnEnd(ctx, core_, hop);

    long status;
    std::string location, etag, lastModified, contentRange;
    std::int64_t length;
    {
      std::unique_lock lock(hop->mu);
      hop->cv.wait(lock, [&] { return hop->headersDone || hop->finished || hop->canceled; });
      if (hop->canceled) {
        lock.unlock();
        return fail(clientError(url, ctx.err().value_or(errCanceled())));
      }
      if (!hop->headersDone) {
        std::string why = hop->failed ? hop->failure : "no response";
        lock.unlock();
        return fail(transportError(url, why));
      }
      status = hop->status;
      location = hop->location;
      length = hop->contentLength;
      etag = hop->etag;
      lastModified = hop->lastModified;
      contentRange = hop->contentRange;
    }

    if (isRedirect(status) && !location.empty()) {
      if (followed == core_->opt.maxRedirects)
        return fail(clientError(location, Error(std::string(kTooManyRedirects))));
      if (auto ok = CheckURL(location); !ok) return fail(clientError(location, ok.error()));
      ++followed;
      url = std::move(location);
      continue;
    }

    std::unique_ptr<Response> r(new Response());
    r->status_ = static_cast<int>(status);
    r->url_ = url;
    r->contentLength_ = length;
    r->etag_ = std::move(etag);
    r->lastModified_ = std::move(lastModified);
    r->contentRange_ = std::move(contentRange);
    r->p_ = std::make_unique<Response::Parts>(
        Response::Parts{core_, std::move(guard.hop), ctx, std::move(cancel)});
    return r;
  }
}

Result<std::unique_ptr<Response>> HttpClient::request(const Ctx& ctx, std::string_view url) {
  auto r = TRY(get(ctx, url));
  if (r->status() != 200) {
    int status = r->status();
    r->close();
    return fail("HTTP %d: %s", status, url);
  }
  return r;
}

Result<std::unique_ptr<Response>> request(const Ctx& ctx, std::string_view url) {
  return HttpClient::shared().request(ctx, url);
}

std::optional<ContentRange> parseContentRange(std::string_view h) {
  h = trim(h);
  if (h.size() < 6 || lower(h.substr(0, 6)) != "bytes ") return std::nullopt;
  h = trim(h.substr(6));
  auto number = [](std::string_view t) -> std::optional<std::int64_t> {
    std::int64_t v = 0;
    if (t.empty() || t.size() > 18) return std::nullopt;
    for (char c : t) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    return v;
  };
  std::size_t dash = h.find('-'), slash = h.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash)
    return std::nullopt;
  auto first = number(h.substr(0, dash));
  auto last = number(h.substr(dash + 1, slash - dash - 1));
  if (!first || !last || *last < *first) return std::nullopt;
  ContentRange r{.first = *first, .last = *last};
  std::string_view total = h.substr(slash + 1);
  if (total != "*") {
    auto length = number(total);
    if (!length || *length <= *last) return std::nullopt;
    r.length = *length;
  }
  return r;
}

namespace {

// A kept record: one line of JSON naming the address, the validators, the
// payload's length and the signature (base64), then the payload exactly as
// it was accepted. Kept decoded, so that reading it again costs no more
// than its bytes and the signature check.
struct KeptHead {
  std::string URL;
  std::string ETag;
  std::string LastModified;
  std::int64_t Size = 0;
  std::string Signature;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("url", &KeptHead::URL), json::field("etag", &KeptHead::ETag),
                      json::field("lastModified", &KeptHead::LastModified),
                      json::field("size", &KeptHead::Size),
                      json::field("signature", &KeptHead::Signature)};
  }
};

struct Kept {
  KeptHead head;
  SignedPayload record;
};
// The head line of a kept copy is read within this many bytes: an address
// and two validators of at most 1 KiB each.
constexpr std::size_t kKeptHeadLimit = 64 << 10;
constexpr std::size_t kEd25519Signature = 64;

// A validator goes back into a request header: printable ASCII only.
bool plainValidator(std::string_view v) {
  return v.size() <= 1024 && std::ranges::all_of(v, [](char c) { return c >= 0x20 && c <= 0x7e; });
}

bool usableValidators(std::string_view etag, std::string_view lastModified) {
  return (!etag.empty() || !lastModified.empty()) && plainValidator(etag) &&
         plainValidator(lastModified);
}

std::string keptPath(const std::string& folder, std::string_view url) {
  return JoinPath(folder, Sha256::hexOf(url) + ".signed");
}

// The kept copy of `url`, or nothing when there is none or it is damaged.
std::optional<Kept> loadKept(const std::string& path, std::string_view url) {
  // Mapped rather than read: a manifest runs to tens of megabytes, and the
  // signature check and the reader then take its bytes from the page cache
  // as they stand. Kept copies are only ever replaced whole.
  auto mapped = MappedFile::open(path);
  if (!mapped) return std::nullopt;
  auto file = std::make_shared<const MappedFile>(std::move(*mapped));
  std::string_view text = file->bytes();
  std::size_t eol = text.substr(0, kKeptHeadLimit).find('\n');
  if (eol == std::string_view::npos) return std::nullopt;
  Kept k;
  if (!json::parse(text.substr(0, eol), k.head)) return std::nullopt;
  std::string_view payload = text.substr(eol + 1);
  if (k.head.URL != url || !usableValidators(k.head.ETag, k.head.LastModified) ||
      k.head.Size < 0 || k.head.Size > kMaxSignedRecord ||
      k.head.Size != static_cast<std::int64_t>(payload.size()))
    return std::nullopt;
  auto signature = base64Decode(k.head.Signature);
  if (!signature || signature->size() != kEd25519Signature) return std::nullopt;
  k.record.signature = std::move(*signature);
  k.record.held = payload;
  k.record.holder = std::move(file);
  return k;
}

Result<std::string> readSignedBody(Response& body) {
  StringWriter out;
  // Growing a string of this size by doubling costs more than the transfer.
  // A compressed body announces its encoded length: the decoded one is
  // several times larger.
  if (std::int64_t n = body.contentLength(); n > 0)
    out.out.reserve(static_cast<std::size_t>(std::min(n * 4, kMaxSignedRecord + 1)));
  std::string buf(64 << 10, '\0');
  TRY(copyN(body, out, kMaxSignedRecord + 1, buf));
  body.close();
  if (static_cast<std::int64_t>(out.out.size()) > kMaxSignedRecord) return fail(kTooLarge);
  return std::move(out.out);
}

RequestOptions signedRequest() {
  return RequestOptions{.acceptCompressed = true, .bodyLimit = kMaxSignedRecord};
}

}  // namespace

Status fetchVerified(
    const Ctx& ctx, HttpClient& client, std::string_view url, const SignedFetch& how,
    std::string_view publicKey,
    const std::function<Status(std::string_view payload, std::string_view signature)>& use) {
  Ctx limited = Ctx::withTimeout(ctx, how.timeout);
  const bool keeping = !how.keepFolder.empty();
  const std::string path = keeping ? keptPath(how.keepFolder, url) : std::string();
  std::optional<Kept> kept = keeping ? loadKept(path, url) : std::nullopt;

  RequestOptions ask = signedRequest();
  if (kept) {
    ask.ifNoneMatch = kept->head.ETag;
    ask.ifModifiedSince = kept->head.LastModified;
  }
  auto r = TRY(client.get(limited, url, ask));
  if (r->status() == 304 && kept) {
    r->close();
    if (withVerifiedPayload(kept->record, publicKey, use)) return {};
    // The kept record no longer passes: fetch it whole.
    (void)platform::removeFile(path);
    r = TRY(client.get(limited, url, signedRequest()));
  }
  kept.reset();
  if (r->status() != 200) {
    int status = r->status();
    r->close();
    return fail("HTTP %d: %s", status, url);
  }
  std::string etag = r->etag(), lastModified = r->lastModified();
  SignedPayload record = TRY(readEnvelope(TRY(readSignedBody(*r)), publicKey));
  TRY(withVerifiedPayload(record, publicKey, use));
  if (!keeping) return {};
  if (!usableValidators(etag, lastModified)) {
    // Nothing to ask with next time.
    (void)platform::removeFile(path);
    return {};
  }
  KeptHead head{.URL = std::string(url),
                .ETag = std::move(etag),
                .LastModified = std::move(lastModified),
                .Size = static_cast<std::int64_t>(record.payload().size()),
                .Signature = base64Encode(record.signature)};
  std::string file = json::compact(head);
  file.reserve(file.size() + 1 + record.payload().size());
  file += '\n';
  file += record.payload();
  // A copy that cannot be written only costs a whole transfer next time.
  (void)WriteAtomic(path, file);
  return {};
}

}  // namespace kelvo
