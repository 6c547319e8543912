// Ed25519 signing of published records, the publisher's key pair and its
// file, and the cancellable SHA-256 of files.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/json.h"
#include "updater/model.h"

namespace kelvo {

// Both keys in their text forms: standard base64 of the 32-byte public key
// (44 characters) and of seed || public key (64 bytes, 88 characters).
struct KeyPair {
  std::string Public;
  std::string Private;
  bool operator==(const KeyPair&) const = default;
};

// A new key pair from the system's secure random source.
Result<KeyPair> NewKeys();

// Signs `payload` (the exact bytes to publish) and returns the indented
// envelope text. The private key must be 64 bytes whose second half is the
// public key of the seed in the first half.
Result<std::string> signPayload(std::string_view payload, std::string_view privateKey);

// Signs the compact JSON of a record.
template <class T>
Result<std::string> Sign(const T& record, std::string_view privateKey) {
  return signPayload(json::compact(record), privateKey);
}

// A signed record's payload bytes and its raw 64-byte signature, as read
// from an envelope (or kept from one read before).
struct SignedPayload {
  std::string signature;
  std::string owned;                   // the payload, unless it is held elsewhere
  std::shared_ptr<const void> holder;  // else what holds the bytes `held` points to
  std::string_view held;
  std::string_view payload() const { return holder ? held : std::string_view(owned); }
};

// Checks the key and reads an envelope into its payload and signature,
// without checking the signature.
Result<SignedPayload> readEnvelope(std::string&& envelope, std::string_view publicKey);

// Checks the key, reads the envelope and verifies its signature; returns the
// signed payload bytes. Verify below is this plus reading the payload.
Result<std::string> verifiedPayload(std::string_view envelope, std::string_view publicKey);
// The same, reusing the envelope's buffer for the payload.
Result<std::string> verifiedPayload(std::string&& envelope, std::string_view publicKey);

// Checks the key, reads the envelope and decodes its payload, then checks
// the signature while `use` reads the payload (on another thread when the
// payload is large). A bad signature is reported rather than anything `use`
// says, and whatever `use` built must be dropped unless this succeeds.
Status withVerifiedPayload(std::string&& envelope, std::string_view publicKey,
                           const std::function<Status(std::string_view payload)>& use);
// The same for a record already read from its envelope, handing `use` the
// signature bytes too.
Status withVerifiedPayload(
    const SignedPayload& record, std::string_view publicKey,
    const std::function<Status(std::string_view payload, std::string_view signature)>& use);

// Verifies an envelope, reads its payload into `record` and applies `rules`
// to it. The record is changed only when every step succeeds, so callers may
// verify into the record they are using.
template <class T>
Status Verify(std::string&& envelope, std::string_view publicKey, T& record,
              const std::type_identity_t<std::function<Status(const T&)>>& rules = {}) {
  T fresh = record;
  TRY(withVerifiedPayload(std::move(envelope), publicKey, [&](std::string_view payload) -> Status {
    TRY(json::parse(payload, fresh));
    if (rules) return rules(fresh);
    return {};
  }));
  record = std::move(fresh);
  return {};
}

template <class T>
Status Verify(std::string_view envelope, std::string_view publicKey, T& record) {
  return Verify(std::string(envelope), publicKey, record);
}

struct FileDigest {
  std::string SHA256;  // 64 lower-case hexadecimal digits
  std::int64_t Size = 0;
};

// SHA-256 and length of a file, stopping with the context's error when the
// operation is cancelled. Safe to call from many threads at once.
Result<FileDigest> DigestContext(const Ctx& ctx, const std::string& path);
// The same for a file that is already open, read from its current position.
Result<FileDigest> DigestContext(const Ctx& ctx, Reader& file);

// The key file record for a new pair: the private key protected for this
// user and machine, the public key as it is.
Result<KeyFile> keyFileForNewKeys(std::string_view publicKey, std::string_view privateKey);

// Reads publisher-keys.json into the two key texts. A missing file or member
// gives empty texts (a new pair will be made). A private value that is
// neither a plain key nor a blob this user can open is returned unchanged, so
// that signing fails instead of the file being replaced by a new pair; for
// the same reason a file that exists but cannot be read or is not JSON is an
// error rather than "no keys".
Result<KeyPair> readKeyFile(const std::string& path);

}  // namespace kelvo
