// An HTTP/1.1 server on 127.0.0.1 for tests and the local demo, optionally over TLS with a
// throwaway certificate authority. One thread per connection, keep-alive,
// a route table of handlers that can misbehave on purpose, and a record of
// what was asked. It stops by itself when destroyed; handlers blocked in
// stall() wake up then.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/net.h"

namespace kelvo::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string target;  // as sent: a path with query, or host:port for CONNECT
  std::string path;    // target without the query
  Headers headers;     // in the order received
  int connection = 0;  // 1 for the first accepted connection, and so on

  // The first value of a header (case-insensitive name), or "" when absent.
  std::string header(std::string_view name) const;
};

// The server side of one exchange, handed to a route's handler.
class HttpExchange {
 public:
  const HttpRequest& request() const { return req_; }

  // Status line and headers. With a length, Content-Length is sent and the
  // connection may serve another request once exactly that many body bytes
  // were sent; without one, the body ends when the connection closes.
  bool head(int status, const Headers& headers = {}, std::int64_t contentLength = -1);
  bool body(std::string_view bytes);
  // head() and body() of a complete response.
  bool respond(int status, std::string_view body, const Headers& headers = {});
  // Waits until the server stops or the client hangs up.
  void stall();
  // Closes the connection after this exchange.
  void close() { keepAlive_ = false; }
  bool stopping() const;

 private:
  friend class HttpServer;
  struct Conn;
  HttpExchange(Conn& c, HttpRequest req) : conn_(c), req_(std::move(req)) {}
  Conn& conn_;
  HttpRequest req_;
  bool keepAlive_ = true;
  bool headSent_ = false;
  std::int64_t remaining_ = -1;  // body bytes still owed; -1 when close-delimited
};

using Handler = std::function<void(HttpExchange&)>;

// The certificate authority the client trusts in tests: created once per
// process, written to a file, and named by SSL_CERT_FILE. Call it before the
// first TLS connection (HttpServer does for TLS servers).
const std::string& trustTestAuthority();

class HttpServer {
 public:
  enum class Tls {
    None,
    Trusted,         // certificate for IP:127.0.0.1 and DNS:localhost from the trusted CA
    Untrusted,       // the same names from a CA nobody trusts
    WrongName,       // trusted CA, but only for DNS:elsewhere.test
    SilentHandshake  // accepts TCP and never answers the ClientHello
  };

  explicit HttpServer(Tls tls = Tls::None);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port><path>" (https for TLS servers).
  std::string url(std::string_view path = "/") const;

  // Handlers run on the connection's thread, several at once. A path that
  // ends with "*" matches every path with that prefix (the longest such
  // prefix wins over shorter ones; exact paths win over prefixes). Requests
  // whose path has no route get 404.
  void route(const std::string& path, Handler h);

  std::vector<HttpRequest> requests() const;
  int count(std::string_view path) const;
  int connectionsAccepted() const;
  int maxConcurrentConnections() const;
  int openConnections() const;
  // Waits until exactly n connections are open; false after `limit`.
  bool waitForOpenConnections(int n,
                              std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
  // Waits until `path` was asked at least n times; false after `limit`.
  bool waitForRequests(std::string_view path, int n,
                       std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

  // Closes the listener and every connection, wakes stalled handlers and
  // joins all threads. Idempotent.
  void stop();

  // Canned handlers.
  static Handler text(int status, std::string body, Headers headers = {});
  // A body of `size` bytes of bytePattern(), sent in pieces.
  static Handler pattern(std::int64_t size);
  static Handler shared(std::shared_ptr<const std::string> body);
  // The file's content, or 404 when it cannot be opened.
  static Handler file(std::string path);
  static Handler redirect(int status, std::string location);
  // Headers announcing `announced` bytes, then `sent` bytes, then a stall.
  static Handler stallAfterHeaders(std::int64_t announced = 1000, std::int64_t sent = 0);
  // Nothing at all until stopped.
  static Handler stallBeforeHeaders();

 private:
  struct Impl;
  void acceptLoop();
  void serve(std::shared_ptr<HttpExchange::Conn> conn);

  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

// A port on 127.0.0.1 whose connections never complete: its accept queue is
// kept full, so further connection attempts wait for an answer that never
// comes.
class StuckListener {
 public:
  StuckListener();
  ~StuckListener();
  StuckListener(const StuckListener&) = delete;
  StuckListener& operator=(const StuckListener&) = delete;
  std::string url(std::string_view path = "/") const;

 private:
  std::unique_ptr<platform::Listener> listener_;
  std::vector<platform::Socket> fillers_;
  std::uint16_t port_ = 0;
};

// Byte i of the bodies served by HttpServer::pattern.
inline char bytePattern(std::int64_t i) {
  return static_cast<char>((i * 131 + i / 251) & 0xff);
}

}  // namespace kelvo::testing
