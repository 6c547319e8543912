/*
 * Serves HTTP/1.1 on loopback for tests, in plain text or over TLS with certificates made on the
 * spot, and offers ready handlers that answer, redirect or stall. The accept loop gives each
 * connection its own thread, which parses requests, records them, picks a handler by path and lets
 * it write through an exchange object. Counters, routes, the request log and the worker list sit
 * behind one mutex, and a condition variable lets tests wait for them to change. Stopping wakes
 * blocked threads and joins them, so borrowed pointers to server state stay valid while a
 * connection is served.
 */
#include "testserver/http_server.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <list>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/net.h"
#include "platform/platform.h"

namespace kelvo::testing {

namespace {

// Compares without regard to case; strings of different length are unequal. Serves both header
// names and the value of the Connection header.
bool sameName(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b,
                            [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

[[noreturn]] void die(const char* what) {
  throw std::runtime_error(std::string("test server: ") + what);
}

// ---- certificates ----

struct Identity {
  // Plain owning pointers without a destructor: the server's constructor frees its leaf
  // certificate and key by hand, while the two authorities are kept until the process ends.
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
};

// X509_add_ext stores a copy, so the extension made here must still be freed. The position -1
// appends it after those already present.
void addExt(X509* x, X509V3_CTX* v3, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, v3, nid, value);
  if (!ext || X509_add_ext(x, ext, -1) != 1) die("certificate extension");
  X509_EXTENSION_free(ext);
}

// A certificate for a new P-256 key: a CA when `issuer` is null (self-signed),
// else a server certificate for `san` signed by the issuer.
Identity issue(const char* commonName, const Identity* issuer, const char* san) {
  // Certificates of one issuer need distinct serial numbers; the counter is atomic because servers
  // may be built on several threads.
  static std::atomic<long> serial{1};
  Identity id;
  id.key = EVP_EC_gen("P-256");
  id.cert = X509_new();
  if (!id.key || !id.cert) die("key generation");
  X509* x = id.cert;
  // The field counts from zero, so 2 means X.509 version 3, the version that allows the extensions
  // added below.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 7 * 86400);
  X509_set_pubkey(x, id.key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer->cert) : name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  // Extension values such as "hash" and "keyid" are computed from the certificates named here, so
  // the public key must already be set. A self-signed certificate is its own issuer.
  X509V3_set_ctx(&v3, issuer ? issuer->cert : x, x, nullptr, nullptr, 0);
  addExt(x, &v3, NID_subject_key_identifier, "hash");
  if (!issuer) {
    addExt(x, &v3, NID_basic_constraints, "critical,CA:TRUE");
    addExt(x, &v3, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    // Copies the issuer's subject key identifier and fails if there is none, which is why that
    // extension is added to authorities too.
    addExt(x, &v3, NID_authority_key_identifier, "keyid:always");
    addExt(x, &v3, NID_basic_constraints, "critical,CA:FALSE");
    addExt(x, &v3, NID_key_usage, "critical,digitalSignature");
    addExt(x, &v3, NID_ext_key_usage, "serverAuth");
    addExt(x, &v3, NID_subject_alt_name, san);
  }
  // Signing comes last because the signature covers every field and extension set above. The call
  // returns the signature's size, so zero means failure.
  if (X509_sign(x, issuer ? issuer->key : id.key, EVP_sha256()) <= 0) die("signing");
  return id;
}

// Both authorities live for the process.
const Identity& trustedCA() {
  static const Identity ca = issue("Kelvo Test CA", nullptr, nullptr);
  return ca;
}
// This authority is not written to the file that clients are told to trust, so a chain ending here
// is well formed but refused.
const Identity& strangerCA() {
  static const Identity ca = issue("Unknown Test CA", nullptr, nullptr);
  return ca;
}

constexpr std::string_view reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

}  // namespace

// Runs its setup once per process, on the first call. OpenSSL reads SSL_CERT_FILE when a client
// loads its default trust store, so the call has to come before that.
const std::string& trustTestAuthority() {
  static const std::string path = [] {
    auto p = std::filesystem::temp_directory_path() /
             ("kelvo-test-ca-" + std::to_string(kelvo::platform::processId()) + ".pem");
    FILE* f = std::fopen(p.c_str(), "w");
    if (!f || PEM_write_X509(f, trustedCA().cert) != 1) die("writing the CA file");
    std::fclose(f);
    // An atexit handler takes no captures, so the path needs static storage. Registering the
    // handler after the string is built makes it run before the string is destroyed.
    static const std::string keep = p.string();
    std::atexit([] { std::remove(keep.c_str()); });
    ::setenv("SSL_CERT_FILE", p.c_str(), 1);
    return p.string();
  }();
  return path;
}

// Returns the first match; a missing header and an empty one both give an empty string.
std::string HttpRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (sameName(k, name)) return v;
  return "";
}

// ---- connections ----

struct HttpExchange::Conn {
  // Both pointers borrow from the server's Impl, which outlives the connection because stop()
  // joins the workers first.
  const std::atomic<bool>* stopping = nullptr;
  const platform::WakeEvent* stop = nullptr;
  platform::Socket sock;
  SSL* ssl = nullptr;
  int id = 0;
  std::atomic<bool> done{false};
  // Received bytes not yet consumed. It can already hold the start of the next request, so it
  // lives as long as the connection.
  std::string in;

  // Runs before the members are destroyed, so the TLS object goes while its socket is still open;
  // the socket member closes the descriptor.
  ~Conn() {
    if (ssl) SSL_free(ssl);
  }
  // Appends what arrives to `in`; false at the end or on an error.
  bool fill() {
    char buf[16384];
    if (ssl) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) return false;
      in.append(buf, static_cast<std::size_t>(n));
      return true;
    }
    auto n = sock.receive(buf);
    if (!n || *n == 0) return false;
    in.append(buf, *n);
    return true;
  }
  bool write(std::string_view data) {
    // SSL_write takes an int length, so TLS data goes out in parts of at most 1 MiB: 2.5 MiB takes
    // three calls. Plain data goes in a single sendAll, and empty data succeeds without a call.
    while (!data.empty()) {
      if (ssl) {
        int n = SSL_write(ssl, data.data(),
                          static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20)));
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
      } else {
        return bool(sock.sendAll(data));
      }
    }
    return true;
  }
  // Until the server stops or the peer hangs up; data that arrives
  // meanwhile is left unread.
  void waitIdle() { sock.waitHangup(*stop); }
};

struct HttpServer::Impl {
  Tls tls = Tls::None;
  SSL_CTX* ctx = nullptr;
  platform::Listener listener;
  platform::WakeEvent stop;
  std::thread acceptor;
  std::atomic<bool> stopping{false};

  // Guards the routes, request log, counters and worker list below. It is mutable so that the
  // const getters and waits can lock it.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::map<std::string, Handler, std::less<>> routes;
  std::vector<HttpRequest> requests;
  int accepted = 0;
  int open = 0;
  int maxOpen = 0;
  struct Worker {
    std::thread thread;
    std::shared_ptr<HttpExchange::Conn> conn;
  };
  std::list<Worker> workers;

  Handler lookup(const std::string& path) const {
    if (auto it = routes.find(path); it != routes.end()) return it->second;
    const Handler* best = nullptr;
    std::size_t bestLen = 0;
    for (const auto& [p, h] : routes) {
      if (!p.ends_with('*')) continue;
      std::string_view prefix(p.data(), p.size() - 1);
      // The test for no best yet lets a lone "*" match, since its empty prefix is not longer than
      // the initial length 0.
      if (path.starts_with(prefix) && (!best || prefix.size() > bestLen)) {
        best = &h;
        bestLen = prefix.size();
      }
    }
    return best ? *best : Handler();
  }

  ~Impl() {
    if (ctx) SSL_CTX_free(ctx);
  }
};

bool HttpExchange::stopping() const {
  return conn_.stopping->load();
}

// A negative length means unknown: no Content-Length is sent, and the end of the connection marks
// the end of the body.
bool HttpExchange::head(int status, const Headers& headers, std::int64_t contentLength) {
  std::string h = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason(status)) + "\r\n";
  for (const auto& [k, v] : headers)
    h += k + ": " + v + "\r\n";
  if (contentLength >= 0)
    h += "Content-Length: " + std::to_string(contentLength) + "\r\n";
  else
    h += "Connection: close\r\n";
  h += "\r\n";
  // Set before the write, so that a failed write does not lead serve() to send a second response
  // head.
  headSent_ = true;
  remaining_ = contentLength;
  return conn_.write(h);
}

bool HttpExchange::body(std::string_view bytes) {
  // Counts down to zero and stops there; a negative, unknown length is left as it is. With 100
  // bytes announced and 40 sent, 60 remain.
  if (remaining_ > 0) remaining_ -= std::min<std::int64_t>(remaining_, std::ssize(bytes));
  return conn_.write(bytes);
}

bool HttpExchange::respond(int status, std::string_view b, const Headers& headers) {
  return head(status, headers, std::ssize(b)) && body(b);
}

void HttpExchange::stall() {
  conn_.waitIdle();
}

// ---- server ----

HttpServer::HttpServer(Tls tls) : impl_(std::make_unique<Impl>()) {
  // Applies to the whole process. By default the signal would end the test program; ignored, the
  // write fails and write() returns false.
  std::signal(SIGPIPE, SIG_IGN);  // TLS writes to a closed peer
  impl_->tls = tls;
  if (tls != Tls::None) {
    trustTestAuthority();
    const Identity& ca = tls == Tls::Untrusted ? strangerCA() : trustedCA();
    Identity leaf =
        issue("127.0.0.1", &ca,
              tls == Tls::WrongName ? "DNS:elsewhere.test" : "IP:127.0.0.1,DNS:localhost");
    impl_->ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(impl_->ctx, TLS1_2_VERSION);
    bool ok = SSL_CTX_use_certificate(impl_->ctx, leaf.cert) == 1 &&
              SSL_CTX_use_PrivateKey(impl_->ctx, leaf.key) == 1;
    // The context holds its own references, so these are dropped whether or not loading succeeded,
    // and before die() can throw.
    X509_free(leaf.cert);
    EVP_PKEY_free(leaf.key);
    if (!ok) die("TLS context");
  }
  auto listener = platform::Listener::loopback(128);
  if (!listener) die("listen");
  impl_->listener = std::move(*listener);
  port_ = impl_->listener.port();
  // Started last, because the thread uses the TLS context and the listener as soon as it runs.
  impl_->acceptor = std::thread([this] { acceptLoop(); });
}

HttpServer::~HttpServer() {
  stop();
}

std::string HttpServer::url(std::string_view path) const {
  return std::string(impl_->tls == Tls::None ? "http" : "https") +
         "://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void HttpServer::route(const std::string& path, Handler h) {
  std::lock_guard lock(impl_->mu);
  impl_->routes[path] = std::move(h);
}

std::vector<HttpRequest> HttpServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

// Compares the path without its query, so a request for "/a?x=1" counts towards "/a".
int HttpServer::count(std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  return static_cast<int>(std::ranges::count(impl_->requests, path, &HttpRequest::path));
}

int HttpServer::connectionsAccepted() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

int HttpServer::maxConcurrentConnections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->maxOpen;
}

int HttpServer::openConnections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->open;
}

// Waits for exactly n, so a count that is passed through briefly can be missed. False means the
// time ran out.
bool HttpServer::waitForOpenConnections(int n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, limit, [&] { return impl_->open == n; });
}

bool HttpServer::waitForRequests(std::string_view path, int n,
                                 std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, limit, [&] {
    return std::ranges::count(impl_->requests, path, &HttpRequest::path) >= n;
  });
}

// Only the first call does the work, so the destructor may follow an explicit stop. The acceptor
// is joined before the workers are collected, so none can be added afterwards. A handler must not
// call this, as it would wait for its own thread.
void HttpServer::stop() {
  if (impl_->stopping.exchange(true)) return;
  impl_->stop.signal();
  impl_->listener.shutdown();
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  std::list<Impl::Worker> workers;
  {
    std::lock_guard lock(impl_->mu);
    // The list is taken out so that the joins happen without the lock: each worker needs mu to
    // finish, and joining while holding it would deadlock.
    workers.swap(impl_->workers);
    for (auto& w : workers)
      w.conn->sock.shutdownBoth();
  }
  for (auto& w : workers)
    w.thread.join();
}

void HttpServer::acceptLoop() {
  for (;;) {
    auto sock = impl_->listener.accept();
    if (!sock) return;
    sock->setNoDelay();
    auto conn = std::make_shared<HttpExchange::Conn>();
    conn->stopping = &impl_->stopping;
    conn->stop = &impl_->stop;
    conn->sock = std::move(*sock);
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping) return;  // conn closes the socket
    conn->id = ++impl_->accepted;
    // Counted before the worker starts, so its decrement at the end always has a matching
    // increment.
    impl_->maxOpen = std::max(impl_->maxOpen, ++impl_->open);
    impl_->cv.notify_all();
    // Reap finished connections so long tests do not pile up threads.
    std::erase_if(impl_->workers, [](Impl::Worker& w) {
      if (!w.conn->done) return false;
      // Joining under mu is fine here: done is set while the worker holds mu, so a worker seen as
      // done has already released it or needs it no more.
      w.thread.join();
      return true;
    });
    // The thread and the list entry share the connection, so stop() can shut down the socket even
    // while the worker is ending.
    impl_->workers.push_back({std::thread([this, conn] { serve(conn); }), conn});
  }
}

void HttpServer::serve(std::shared_ptr<HttpExchange::Conn> conn) {
  // Its destructor does the closing work on every return path below, including a failed handshake.
  struct Done {
    HttpServer::Impl* srv;
    HttpExchange::Conn& c;
    ~Done() {
      // The socket is shut down here so the client sees the close at once,
      // and closed when the last reference goes.
      c.sock.shutdownBoth();
      {
        std::lock_guard lock(srv->mu);
        --srv->open;
        c.done = true;
      }
      srv->cv.notify_all();
    }
  } done{impl_.get(), *conn};

  // The TCP connection is accepted but the client's TLS greeting gets no answer, until the client
  // hangs up or the server stops.
  if (impl_->tls == Tls::SilentHandshake) return conn->waitIdle();
  if (impl_->ctx) {
    conn->ssl = SSL_new(impl_->ctx);
    SSL_set_fd(conn->ssl, conn->sock.native());
    if (SSL_accept(conn->ssl) != 1) return;
  }

  for (;;) {
    std::size_t end;
    while ((end = conn->in.find("\r\n\r\n")) == std::string::npos) {
      // The limit is checked before each read, so the buffer can pass 64 KiB by one read before an
      // unfinished head is dropped.
      if (conn->in.size() > (64 << 10) || !conn->fill()) return;
    }
    std::string_view text(conn->in.data(), end);
    HttpRequest req;
    req.connection = conn->id;
    std::size_t lineEnd = text.find("\r\n");
    std::string_view line = text.substr(0, lineEnd);
    // The first and last space frame the target. In "GET /a?x=1 HTTP/1.1" they are at 3 and 10,
    // giving "/a?x=1" and the path "/a". With fewer than two spaces the connection closes without
    // a reply.
    std::size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) return;
    req.method = line.substr(0, sp1);
    req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    req.path = req.target.substr(0, req.target.find('?'));
    std::string_view rest = lineEnd == std::string_view::npos ? "" : text.substr(lineEnd + 2);
    while (!rest.empty()) {
      std::size_t e = rest.find("\r\n");
      std::string_view h = rest.substr(0, e);
      rest = e == std::string_view::npos ? "" : rest.substr(e + 2);
      std::size_t colon = h.find(':');
      if (colon == std::string_view::npos) return;
      std::string_view v = h.substr(colon + 1);
      while (!v.empty() && v.front() == ' ')
        v.remove_prefix(1);
      req.headers.emplace_back(std::string(h.substr(0, colon)), std::string(v));
    }
    // The views used for parsing point into this buffer, so it may only be trimmed once the
    // headers have been copied out.
    conn->in.erase(0, end + 4);
    // The request body is read and discarded; otherwise its bytes would be parsed as the next
    // request.
    if (std::string cl = req.header("Content-Length"); !cl.empty()) {
      std::size_t n = std::stoul(cl);
      while (conn->in.size() < n)
        if (!conn->fill()) return;
      conn->in.erase(0, n);
    }

    Handler handler;
    {
      std::lock_guard lock(impl_->mu);
      // Logged before the handler runs, so waitForRequests can return while a response is still
      // pending or stalled. The handler itself runs without the lock and may use the server's
      // locking methods.
      impl_->requests.push_back(req);
      handler = impl_->lookup(req.path);
    }
    impl_->cv.notify_all();

    HttpExchange ex(*conn, std::move(req));
    if (handler)
      handler(ex);
    else
      ex.respond(404, "not found");
    if (!ex.headSent_) ex.respond(500, "no response");
    // The connection is reused only if the announced body was sent in full. A short body leaves a
    // positive rest and an unknown length leaves -1; both need the close to end the response.
    if (!ex.keepAlive_ || ex.remaining_ != 0 ||
        sameName(ex.request().header("Connection"), "close"))
      return;
  }
}

// ---- a listener that never answers ----

StuckListener::StuckListener() {
  auto listener = platform::Listener::loopback(0);
  if (!listener) die("stuck listener");
  listener_ = std::make_unique<platform::Listener>(std::move(*listener));
  port_ = listener_->port();
  // The first connection fills the queue (never accepted); the kernel then
  // drops every new SYN.
  for (int i = 0; i < 2; ++i) {
    auto f = platform::Socket::startConnectLoopback(port_);
    if (!f) die("socket");
    // The sockets are kept as members because closing them would give up the places they hold in
    // the queue.
    fillers_.push_back(std::move(*f));
  }
  // Writable means the first connection is established and occupies the queue. The second is not
  // waited for, since it is expected to hang.
  if (!fillers_[0].waitWritable(std::chrono::milliseconds(5000))) die("filling the accept queue");
}

StuckListener::~StuckListener() = default;

std::string StuckListener::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

// ---- canned handlers ----

Handler HttpServer::text(int status, std::string body, Headers headers) {
  return [=](HttpExchange& ex) { ex.respond(status, body, headers); };
}

// Bytes are computed from their offset, so a large body needs only one 64 KiB buffer. A size of
// 100000 goes out as 65536 and then 34464 bytes.
Handler HttpServer::pattern(std::int64_t size) {
  return [size](HttpExchange& ex) {
    if (!ex.head(200, {}, size)) return;
    std::string piece;
    for (std::int64_t at = 0; at < size;) {
      std::int64_t n = std::min<std::int64_t>(size - at, 64 << 10);
      piece.resize(static_cast<std::size_t>(n));
      for (std::int64_t i = 0; i < n; ++i)
        piece[static_cast<std::size_t>(i)] = bytePattern(at + i);
      if (!ex.body(piece)) return;
      at += n;
    }
  };
}

// Lookup copies the handler for each request; the shared pointer keeps that from copying the body.
Handler HttpServer::shared(std::shared_ptr<const std::string> body) {
  return [body](HttpExchange& ex) {
    if (!ex.head(200, {}, std::ssize(*body))) return;
    std::string_view rest = *body;
    while (!rest.empty()) {
      std::size_t n = std::min<std::size_t>(rest.size(), 256 << 10);
      if (!ex.body(rest.substr(0, n))) return;
      rest.remove_prefix(n);
    }
  };
}

// Opened anew for each request, so a file that changes or appears between requests is served as it
// then is.
Handler HttpServer::file(std::string path) {
  return [path](HttpExchange& ex) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
      ex.respond(404, "not found");
      return;
    }
    std::fseek(f, 0, SEEK_END);
    long size = std::ftell(f);
    std::fseek(f, 0, SEEK_SET);
    std::string piece(256 << 10, '\0');
    bool ok = ex.head(200, {}, size);
    // Ends at the end of the file or on the first failed write, and both ways reach the fclose
    // below.
    while (ok) {
      std::size_t n = std::fread(piece.data(), 1, piece.size(), f);
      if (n == 0) break;
      ok = ex.body(std::string_view(piece.data(), n));
    }
    std::fclose(f);
  };
}

Handler HttpServer::redirect(int status, std::string location) {
  return [=](HttpExchange& ex) { ex.respond(status, "", {{"Location", location}}); };
}

// With 1000 announced and 100 sent, the client receives 100 bytes and waits for 900 until it gives
// up or the server stops.
Handler HttpServer::stallAfterHeaders(std::int64_t announced, std::int64_t sent) {
  return [=](HttpExchange& ex) {
    std::string part(static_cast<std::size_t>(sent), '\0');
    for (std::int64_t i = 0; i < sent; ++i)
      part[static_cast<std::size_t>(i)] = bytePattern(i);
    if (ex.head(200, {}, announced) && ex.body(part)) ex.stall();
    ex.close();
  };
}

Handler HttpServer::stallBeforeHeaders() {
  return [](HttpExchange& ex) {
    ex.stall();
    ex.close();
    ex.respond(500, "stopped");  // usually to a peer that is gone
  };
}

}  // namespace kelvo::testing
