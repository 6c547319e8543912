// The two Remote implementations, made by Connect.
#pragma once

#include <memory>

#include "publisher/tls.h"
#include "publisher/transport.h"

namespace kelvo::publisher {

// The TLS settings are shared, so several connections can use one TlsConfig.
Result<std::unique_ptr<Remote>> connectFTP(const Ctx& ctx, std::shared_ptr<TlsConfig> tls,
                                           const UploadServer& s, const Timeouts& t);
// Sends s.Password only once the host key equals s.Fingerprint.
Result<std::unique_ptr<Remote>> connectSFTP(const Ctx& ctx, const UploadServer& s,
                                            const Timeouts& t);

}  // namespace kelvo::publisher
