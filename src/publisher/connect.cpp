#include "publisher/remotes.h"
#include "publisher/settings.h"

namespace kelvo::publisher {

Result<std::unique_ptr<Remote>> Connect(const Ctx& ctx, const UploadServer& s, const Timeouts& t) {
  TRY(ValidateConnection(s));
  if (s.Protocol == "sftp") return connectSFTP(ctx, s, t);
  // A fresh configuration per session: verified against the system's roots,
  // TLS 1.2 at least, its own session cache.
  auto tls = TRY(TlsConfig::make(bareHost(s.Host)));
  return connectFTP(ctx, std::move(tls), s, t);
}

}  // namespace kelvo::publisher
