// Hosting profiles: the checks a profile must pass before a connection, the
// normalised remote folder and public address, the dialled address, and how
// passwords are kept on disk.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "updater/model.h"

namespace kelvo::publisher {

// The most profiles one settings file holds.
inline constexpr std::size_t kMaxProfiles = 20;

// Whether the profile can be used to open a connection; the first failing
// rule decides the message.
Status ValidateConnection(const UploadServer& s);

// The checked server folder: absolute, no "." or ".." pieces, runs of "/"
// folded and no trailing "/" (except for "/" itself).
Result<std::string> RemoteRoot(std::string_view path);

// The checked public address of the server folder without trailing "/".
Result<std::string> PublicRoot(std::string_view url);

// "host:port", or "[host]:port" for IPv6 literals.
std::string address(const UploadServer& s);
// The host without surrounding brackets (also the TLS server name).
std::string bareHost(std::string_view host);

// The stored form of a password (base64 of the platform's per-user blob);
// empty stays empty.
Result<std::string> ProtectPassword(std::string_view clear);
Result<std::string> UnprotectPassword(std::string_view stored);

// Merges the profile list sent by the interface (next) with the stored one
// (previous) so that only protected passwords are kept.
Result<UploadSettings> SaveSecrets(const UploadSettings& next, const UploadSettings& previous);

}  // namespace kelvo::publisher
