/*
 * Runs TLS over a non-blocking socket: each OpenSSL call is retried after waiting on the timedConn
 * for whatever it asked for, so the inactivity limit and cancellation apply to TLS as well. A
 * TlsConfig holds the shared context and session cache; OpenSSL reports new sessions through a
 * callback that finds the configuration in the context's extra data. A later handshake with the
 * same configuration can offer such a session again. Streams hold a shared reference to the
 * configuration, which keeps that raw pointer valid while they live.
 */
#include "publisher/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>

namespace kelvo::publisher {

namespace {

// Reserves the extra-data slot once per process; the static's initialisation is thread-safe, so
// make() and the callback agree on the index.
int configIndex() {
  static const int idx = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

// New sessions (for TLS 1.3 they arrive after the handshake, with the first
// records read) go into the configuration's own cache.
int onNewSession(SSL* ssl, SSL_SESSION* sess) {
  auto* cfg = static_cast<TlsConfig*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), configIndex()));
  if (!cfg) return 0;
  cfg->putSession(cfg->serverName(), sess);
  return 1;  // we keep the reference
}

// Empties this thread's error queue, so a second call for the same failure returns an empty
// string.
std::string opensslErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

bool isIPLiteral(const std::string& host) {
  return !host.empty() && (host.find(':') != std::string::npos ||
                           std::all_of(host.begin(), host.end(),
                                       [](char c) { return (c >= '0' && c <= '9') || c == '.'; }));
}

}  // namespace

Result<std::shared_ptr<TlsConfig>> TlsConfig::make(std::string serverName) {
  std::shared_ptr<TlsConfig> cfg(new TlsConfig());
  cfg->serverName_ = std::move(serverName);
  cfg->ctx_ = SSL_CTX_new(TLS_client_method());
  if (!cfg->ctx_) return fail(Error("TLS: " + opensslErrors()));
  SSL_CTX_set_min_proto_version(cfg->ctx_, TLS1_2_VERSION);
  SSL_CTX_set_verify(cfg->ctx_, SSL_VERIFY_PEER, nullptr);
  // The system's roots; OpenSSL also honours SSL_CERT_FILE and SSL_CERT_DIR.
  if (SSL_CTX_set_default_verify_paths(cfg->ctx_) != 1)
    return fail(Error("TLS: " + opensslErrors()));
  // Client mode is what makes OpenSSL report new sessions to the callback; the internal store is
  // off because putSession keeps them.
  SSL_CTX_set_session_cache_mode(cfg->ctx_,
                                 SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(cfg->ctx_, onNewSession);
  SSL_CTX_set_ex_data(cfg->ctx_, configIndex(), cfg.get());
  return cfg;
}

TlsConfig::~TlsConfig() {
  for (auto& [k, s] : lru_)
    SSL_SESSION_free(s);
  if (ctx_) SSL_CTX_free(ctx_);
}

// The entry stays cached and moves to the front. The extra reference is taken under the lock, so a
// concurrent putSession cannot free the session first; the caller must free the one it gets.
SSL_SESSION* TlsConfig::takeSession(const std::string& key) {
  std::lock_guard lock(mu_);
  for (auto it = lru_.begin(); it != lru_.end(); ++it) {
    if (it->first != key) continue;
    lru_.splice(lru_.begin(), lru_, it);
    SSL_SESSION_up_ref(it->second);
    return it->second;
  }
  return nullptr;
}

void TlsConfig::putSession(const std::string& key, SSL_SESSION* s) {
  std::lock_guard lock(mu_);
  // One entry per key, as the client looks sessions up by server name.
  for (auto it = lru_.begin(); it != lru_.end(); ++it) {
    if (it->first == key) {
      SSL_SESSION_free(it->second);
      lru_.erase(it);
      break;
    }
  }
  lru_.emplace_front(key, s);
  // A ninth key pushes out the entry at the back, the one longest unused.
  while (lru_.size() > kSessionCacheSize) {
    SSL_SESSION_free(lru_.back().second);
    lru_.pop_back();
  }
}

std::size_t TlsConfig::cachedSessions() {
  std::lock_guard lock(mu_);
  return lru_.size();
}

// Reads until the peer closes, or until an error such as the inactivity limit; either way the
// connection is closed and success returned.
Status PlainStream::finish() {
  c_->raw().shutdownWrite();
  char buf[4096];
  for (;;) {
    auto n = c_->read(buf, sizeof buf);
    if (!n || *n == 0) break;
  }
  c_->close();
  return {};
}

Result<std::unique_ptr<TlsStream>> TlsStream::handshake(std::unique_ptr<timedConn> c,
                                                        std::shared_ptr<TlsConfig> cfg,
                                                        bool resume) {
  std::unique_ptr<TlsStream> t(new TlsStream());
  t->c_ = std::move(c);
  t->cfg_ = std::move(cfg);
  // SSL_get_error also looks at the thread's error queue, so leftovers from another call would be
  // taken for a failure of this one.
  ERR_clear_error();
  t->ssl_ = SSL_new(t->cfg_->ctx());
  if (!t->ssl_) return fail(Error("TLS: " + opensslErrors()));
  const std::string& name = t->cfg_->serverName();
  if (!isIPLiteral(name)) SSL_set_tlsext_host_name(t->ssl_, name.c_str());
  // Matches DNS names and IP addresses against the certificate.
  if (SSL_set1_host(t->ssl_, name.c_str()) != 1) return fail(Error("TLS: " + opensslErrors()));
  SSL_set_fd(t->ssl_, t->c_->raw().fd());
  if (resume) {
    if (SSL_SESSION* s = t->cfg_->takeSession(name)) {
      SSL_set_session(t->ssl_, s);
      // SSL_set_session took its own reference; this drops the one from takeSession.
      SSL_SESSION_free(s);
    }
  }
  for (;;) {
    int r = SSL_connect(t->ssl_);
    if (r == 1) break;
    int e = SSL_get_error(t->ssl_, r);
    if (e == SSL_ERROR_WANT_READ) {
      TRY(t->c_->waitReadable());
    } else if (e == SSL_ERROR_WANT_WRITE) {
      TRY(t->c_->waitWritable());
    } else {
      return fail(t->sslError("TLS: рукопожатие не удалось", r));
    }
  }
  return t;
}

TlsStream::~TlsStream() {
  // Runs before the members are destroyed, so the socket and the configuration still exist while
  // the SSL object goes.
  if (ssl_) SSL_free(ssl_);
}

bool TlsStream::resumed() const {
  return SSL_session_reused(ssl_) == 1;
}

// Picks the most telling cause: a certificate verdict first, then the queued errors, then a
// dropped connection. The queue is drained before SSL_get_error is asked again, and explain() puts
// the cancellation error first if the operation has ended.
Error TlsStream::sslError(std::string_view what, int ret) {
  std::string text(what);
  long verify = SSL_get_verify_result(ssl_);
  std::string queue = opensslErrors();
  if (verify != X509_V_OK) {
    text += ": сертификат не принят (";
    text += X509_verify_cert_error_string(verify);
    text += ")";
  } else if (!queue.empty()) {
    text += ": " + queue;
  } else if (ret == 0 || SSL_get_error(ssl_, ret) == SSL_ERROR_SYSCALL) {
    text += ": соединение разорвано";
  }
  return c_->explain(Error(text));
}

Result<std::size_t> TlsStream::read(char* buf, std::size_t n) {
  for (;;) {
    ERR_clear_error();
    // SSL_read takes an int, hence the cap of 1 << 30; a larger request just gets a shorter read.
    int r = SSL_read(ssl_, buf, static_cast<int>(std::min<std::size_t>(n, 1 << 30)));
    if (r > 0) return static_cast<std::size_t>(r);
    int e = SSL_get_error(ssl_, r);
    // The peer's close_notify is the regular end of the stream. A connection cut without it ends
    // in the error branch, so truncated data is not taken for complete.
    if (e == SSL_ERROR_ZERO_RETURN) return std::size_t{0};
    if (e == SSL_ERROR_WANT_READ) {
      TRY(c_->waitReadable());
    } else if (e == SSL_ERROR_WANT_WRITE) {
      TRY(c_->waitWritable());
    } else {
      return fail(sslError("TLS: чтение не удалось", r));
    }
  }
}

Status TlsStream::write(std::string_view data) {
  // Empty data makes no SSL_write call. After a wait, `data` is unchanged, as OpenSSL requires a
  // retry to repeat the same buffer and length.
  while (!data.empty()) {
    ERR_clear_error();
    int r =
        SSL_write(ssl_, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 30)));
    if (r > 0) {
      data.remove_prefix(static_cast<std::size_t>(r));
      continue;
    }
    int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_WANT_READ) {
      TRY(c_->waitReadable());
    } else if (e == SSL_ERROR_WANT_WRITE) {
      TRY(c_->waitWritable());
    } else {
      return fail(sslError("TLS: запись не удалась", r));
    }
  }
  return {};
}

Status TlsStream::finish() {
  // close_notify, then the end of our side, then drain: servers that read
  // until the end of the data stream count a connection closed under them
  // as a failed transfer.
  for (int i = 0; i < 4; ++i) {
    ERR_clear_error();
    int r = SSL_shutdown(ssl_);
    // 0 means our close_notify is out and the peer's has not come yet, which is enough here; the
    // drain below reads the rest.
    if (r >= 0) break;
    int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_WANT_WRITE) {
      TRY(c_->waitWritable());
    } else if (e == SSL_ERROR_WANT_READ) {
      break;
    } else {
      return fail(sslError("TLS: закрытие не удалось", r));
    }
  }
  c_->raw().shutdownWrite();
  char buf[4096];
  for (;;) {
    int r = SSL_read(ssl_, buf, sizeof buf);
    if (r > 0) continue;
    int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_WANT_READ) {
      // A peer that stays silent past the inactivity limit ends the drain without failing the
      // call.
      if (!c_->waitReadable()) break;
      continue;
    }
    break;
  }
  c_->close();
  return {};
}

}  // namespace kelvo::publisher
