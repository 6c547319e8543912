// TLS client connections for FTPS over a timedConn: verified against the
// system's roots (and SSL_CERT_FILE), TLS 1.2 at least, and a small session
// cache through which data connections resume the control connection's
// session.
#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "publisher/transport.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
typedef struct ssl_session_st SSL_SESSION;

namespace kelvo::publisher {

// The client configuration of one FTPS session. Sessions the server hands
// out are kept per server name, the least recently used dropped beyond
// `kSessionCacheSize`.
class TlsConfig {
 public:
  static constexpr std::size_t kSessionCacheSize = 8;
  static Result<std::shared_ptr<TlsConfig>> make(std::string serverName);
  ~TlsConfig();
  TlsConfig(const TlsConfig&) = delete;
  TlsConfig& operator=(const TlsConfig&) = delete;

  const std::string& serverName() const { return serverName_; }
  SSL_CTX* ctx() const { return ctx_; }

  // A new reference to the newest session for `key`, or null.
  SSL_SESSION* takeSession(const std::string& key);
  void putSession(const std::string& key, SSL_SESSION* s);  // takes the reference
  std::size_t cachedSessions();

 private:
  TlsConfig() = default;
  std::string serverName_;
  SSL_CTX* ctx_ = nullptr;
  std::mutex mu_;
  std::list<std::pair<std::string, SSL_SESSION*>> lru_;  // front: most recent
};

// A byte stream over a connection: plain or TLS.
class Stream {
 public:
  virtual ~Stream() = default;
  // Up to n bytes; 0 at the end of the stream.
  virtual Result<std::size_t> read(char* buf, std::size_t n) = 0;
  virtual Status write(std::string_view data) = 0;
  // Ends the stream cleanly: close_notify for TLS, then the end of the
  // sending side, then whatever the peer still sends is drained.
  virtual Status finish() = 0;
  virtual timedConn& conn() = 0;
};

class PlainStream : public Stream {
 public:
  explicit PlainStream(std::unique_ptr<timedConn> c) : c_(std::move(c)) {}
  Result<std::size_t> read(char* buf, std::size_t n) override { return c_->read(buf, n); }
  Status write(std::string_view data) override { return c_->write(data); }
  Status finish() override;
  timedConn& conn() override { return *c_; }
  // Hands the connection on (to be wrapped in TLS).
  std::unique_ptr<timedConn> release() { return std::move(c_); }

 private:
  std::unique_ptr<timedConn> c_;
};

class TlsStream : public Stream {
 public:
  // Runs the client handshake over `c`, offering the cached session when
  // `resume` is set; the certificate must match the configured name.
  static Result<std::unique_ptr<TlsStream>> handshake(std::unique_ptr<timedConn> c,
                                                      std::shared_ptr<TlsConfig> cfg, bool resume);
  ~TlsStream() override;
  Result<std::size_t> read(char* buf, std::size_t n) override;
  Status write(std::string_view data) override;
  Status finish() override;
  timedConn& conn() override { return *c_; }
  bool resumed() const;

 private:
  TlsStream() = default;
  Error sslError(std::string_view what, int ret);
  std::unique_ptr<timedConn> c_;
  std::shared_ptr<TlsConfig> cfg_;
  SSL* ssl_ = nullptr;
};

}  // namespace kelvo::publisher
