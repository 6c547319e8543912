// The update engine's HTTP client: one shared, pooled client with fixed
// limits, `request` for a GET whose status must be 200, and `GetSigned` for
// small signed records.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "updater/signature.h"

namespace kelvo {

class RateLimiter;

// The launcher version the build was configured with.
std::string defaultUserAgentVersion();

// Proxy variables as found in the environment.
struct ProxyEnv {
  std::string https;    // HTTPS_PROXY or https_proxy
  std::string http;     // HTTP_PROXY or http_proxy
  std::string noProxy;  // NO_PROXY or no_proxy

  // Reads each variable in upper case first, then lower case; an empty value
  // counts as unset.
  static ProxyEnv fromEnvironment();
  static ProxyEnv from(const std::function<std::optional<std::string>(const char* name)>& lookup);
};

// The proxy to use for `url` ("" for a direct connection): the local machine
// is never proxied, hosts listed in noProxy neither.
std::string proxyFor(const ProxyEnv& env, std::string_view url);

struct HttpOptions {
  using ms = std::chrono::milliseconds;
  ms connectTimeout{std::chrono::seconds(30)};         // name lookup and TCP connect
  ms tlsHandshakeTimeout{std::chrono::seconds(10)};    // from ClientHello to Finished
  ms responseHeaderTimeout{std::chrono::seconds(30)};  // after the request was sent
  ms totalTimeout{std::chrono::minutes(30)};           // whole request, body included
  std::chrono::seconds keepAliveInterval{30};
  std::chrono::seconds idleConnectionTimeout{90};
  long maxIdleConnections = 40;
  long maxConnectionsPerHost = 20;  // also bounds the idle ones per host
  int maxRedirects = 5;
  std::string userAgentVersion = defaultUserAgentVersion();
  // Body bytes held per response before the transfer is paused for the reader.
  std::size_t bufferLimit = 1 << 20;
  // Unset: read from the environment when the client is created.
  std::optional<ProxyEnv> proxy;
};

namespace detail {
struct HttpCore;
struct HttpHop;
}  // namespace detail

// What a single GET adds to the client's fixed request.
struct RequestOptions {
  // Offers every content encoding the installed libcurl decodes; the body is
  // then read decoded. Never for archives or ranges: servers that compress
  // answer those with the whole file.
  bool acceptCompressed = false;
  // Validators of a copy kept from an earlier answer ("" sends none).
  std::string ifNoneMatch;
  std::string ifModifiedSince;
  // Decoded body bytes delivered at most: one byte past it the transfer ends,
  // so a small compressed body cannot expand without bound. -1: no limit.
  std::int64_t bodyLimit = -1;
  // Asks for the body from this offset on ("Range: bytes=N-"); -1 asks for
  // all of it. The answer is 206 with the rest, or 200 with everything from
  // a server that ignores ranges or (with ifRange) holds another version.
  std::int64_t rangeFrom = -1;
  // The validator the kept part was read with (ETag or Last-Modified).
  std::string ifRange;
  // The speed limit the body is received under; none when null. Bodies with
  // a bodyLimit are never held back by it.
  RateLimiter* limiter = nullptr;
};

// An open response with status 200. Reading streams the body as it arrives;
// destroying (or closing) it aborts whatever is left of the transfer.
class Response : public Reader {
 public:
  ~Response() override;
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  // Fails with the transfer's error, or with the context's (wrapped) when it
  // ended; 0 at the end of the body.
  Result<std::size_t> read(std::span<char> buf) override;
  void close();

  int status() const { return status_; }
  // The address the body came from, after redirects.
  const std::string& url() const { return url_; }
  // From Content-Length; -1 when the server sent none.
  std::int64_t contentLength() const { return contentLength_; }
  // The response's validators ("" when absent).
  const std::string& etag() const { return etag_; }
  const std::string& lastModified() const { return lastModified_; }
  // The Content-Range header of a 206 answer ("" when absent).
  const std::string& contentRange() const { return contentRange_; }

 private:
  friend class HttpClient;
  Response() = default;
  struct Parts;
  std::unique_ptr<Parts> p_;
  int status_ = 0;
  std::string url_;
  std::int64_t contentLength_ = -1;
  std::string etag_;
  std::string lastModified_;
  std::string contentRange_;
};

// Where the body of a 206 answer starts, and the whole object's length (-1
// when the server gives "*"), read from "bytes FIRST-LAST/LENGTH"; nothing
// when the header is malformed.
struct ContentRange {
  std::int64_t first = 0;
  std::int64_t last = 0;
  std::int64_t length = -1;
};
std::optional<ContentRange> parseContentRange(std::string_view header);

// A pool of connections served by one I/O thread; safe for concurrent use.
class HttpClient {
 public:
  explicit HttpClient(HttpOptions opt = {});
  // Ends outstanding transfers with an error and closes every connection.
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // The process-wide client, created with the default options on first use.
  static HttpClient& shared();

  const HttpOptions& options() const;

  // GET of `url`, following redirects; returns the first response that is
  // not a redirect, whatever its status.
  Result<std::unique_ptr<Response>> get(const Ctx& ctx, std::string_view url,
                                        const RequestOptions& extra = {});
  // get() that accepts status 200 only.
  Result<std::unique_ptr<Response>> request(const Ctx& ctx, std::string_view url);

 private:
  std::shared_ptr<detail::HttpCore> core_;
};

// request() with the shared client.
Result<std::unique_ptr<Response>> request(const Ctx& ctx, std::string_view url);

inline constexpr std::chrono::seconds kSignedRecordTimeout{45};
inline constexpr std::int64_t kMaxSignedRecord = 32 << 20;

// How a signed record is fetched.
struct SignedFetch {
  // The folder where the last verified copy of each address is kept with the
  // server's validators, so that an unchanged record is answered with 304
  // and read from there. "" keeps nothing.
  std::string keepFolder;
  Ctx::Clock::duration timeout = kSignedRecordTimeout;
};

// Fetches a signed record and hands its payload and signature to `use`
// while the signature is checked (see withVerifiedPayload). With a keep
// folder, the payload and signature of the last record accepted from the
// address are kept with the server's validators, which go out with the
// request; when the server answers 304 the kept record is verified and
// goes through `use` exactly as a fresh one would, and any failure there
// drops it and asks again without validators. A record is kept only when
// the server sent validators.
Status fetchVerified(
    const Ctx& ctx, HttpClient& client, std::string_view url, const SignedFetch& how,
    std::string_view publicKey,
    const std::function<Status(std::string_view payload, std::string_view signature)>& use);

// Fetches and verifies a signed record and applies `rules` to it; `record`
// changes only when both pass.
template <class T>
Status GetSigned(const Ctx& ctx, HttpClient& client, std::string_view url,
                 std::string_view publicKey, T& record, const SignedFetch& how,
                 const std::type_identity_t<std::function<Status(const T&)>>& rules = {}) {
  std::optional<T> fresh;
  TRY(fetchVerified(ctx, client, url, how, publicKey,
                    [&](std::string_view payload, std::string_view) -> Status {
                      fresh = record;
                      TRY(json::parse(payload, *fresh));
                      if (rules) return rules(*fresh);
                      return {};
                    }));
  record = std::move(*fresh);
  return {};
}

template <class T>
Status GetSigned(const Ctx& ctx, std::string_view url, std::string_view publicKey, T& record,
                 const SignedFetch& how,
                 const std::type_identity_t<std::function<Status(const T&)>>& rules = {}) {
  return GetSigned(ctx, HttpClient::shared(), url, publicKey, record, how, rules);
}

// Fetches and verifies a signed record; `record` changes only on success.
template <class T>
Status GetSigned(const Ctx& ctx, HttpClient& client, std::string_view url,
                 std::string_view publicKey, T& record,
                 Ctx::Clock::duration timeout = kSignedRecordTimeout) {
  return GetSigned(ctx, client, url, publicKey, record, SignedFetch{.timeout = timeout});
}

template <class T>
Status GetSigned(const Ctx& ctx, std::string_view url, std::string_view publicKey, T& record,
                 Ctx::Clock::duration timeout = kSignedRecordTimeout) {
  return GetSigned(ctx, HttpClient::shared(), url, publicKey, record, timeout);
}

}  // namespace kelvo
