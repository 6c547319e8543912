/*
 * Makes, stores and uses Ed25519 keys: it signs payloads into a JSON envelope, checks envelopes
 * against a public key, and hashes files in cancellable steps. Signing first rebuilds the key from
 * its base64 text, then writes payload and signature as base64. Checking runs the other way: the
 * envelope is decoded into a record, and the signature is tested over the decoded bytes, beside
 * the consumer when the payload is large. OpenSSL failures pass through one helper that empties
 * the thread's error queue. File hashing shares a locked pool of buffers between threads.
 */
#include "updater/signature.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/sha256.h"
#include "platform/files.h"
#include "platform/platform.h"

namespace kelvo {

namespace {

constexpr std::size_t kSeedSize = 32;
constexpr std::size_t kPublicSize = 32;
constexpr std::size_t kPrivateSize = kSeedSize + kPublicSize;
constexpr std::size_t kSignatureSize = 64;
// Buffers kept for reuse; more only exist while more callers hash at once.
constexpr std::size_t kPoolLimit = 64;

// These errors are built on first use, so they don't depend on the initialization order of other
// files.
const Error& errPrivateKey() {
  static const Error e("Некорректный ключ подписи");
  return e;
}
const Error& errPublicKey() {
  static const Error e("Ключ издателя не настроен");
  return e;
}
const Error& errSignature() {
  static const Error e("Подпись обновления недействительна");
  return e;
}
const Error& errCrypto() {
  static const Error e("Ошибка криптографической библиотеки");
  return e;
}

using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// May hold null when allocation fails, so callers test it before the first digest call.
MdCtx newMdCtx() {
  return MdCtx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
}

// Key bytes in a string that is wiped when it goes away.
struct WipedString {
  std::string s;
  // OPENSSL_cleanse is used because a plain memset on a dying object may be optimized away.
  ~WipedString() { OPENSSL_cleanse(s.data(), s.size()); }
};

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Failed checks leave entries on OpenSSL's per-thread error queue, where a
// later TLS call on this thread would find them.
template <class E>
std::unexpected<Error> cryptoFail(const E& e) {
  ERR_clear_error();
  return fail(e);
}

Result<Pkey> keyFromSeed(const unsigned char* seed) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, kSeedSize), EVP_PKEY_free);
  if (!key) return cryptoFail(errCrypto());
  return key;
}

Status rawPublic(EVP_PKEY* key, unsigned char* out) {
  // In: the room in `out`. Out: the bytes written, which must be exactly 32.
  std::size_t len = kPublicSize;
  if (EVP_PKEY_get_raw_public_key(key, out, &len) != 1 || len != kPublicSize)
    return cryptoFail(errCrypto());
  return {};
}

// The signing key from its text form; the stored public half must match
// the seed, or the pair would produce signatures nobody can verify.
Result<Pkey> signingKey(std::string_view text) {
  WipedString raw;
  // Text that is not base64 leaves `raw` empty, so the length test below refuses malformed and
  // wrongly sized keys alike.
  if (auto d = base64Decode(text)) raw.s = std::move(*d);
  if (raw.s.size() != kPrivateSize) return fail(errPrivateKey());
  auto key = keyFromSeed(bytes(raw.s));
  if (!key) return fail(errPrivateKey());
  unsigned char pub[kPublicSize];
  TRY(rawPublic(key->get(), pub));
  // Compares bytes 32 to 63 in a time that does not depend on where they differ.
  if (CRYPTO_memcmp(pub, bytes(raw.s) + kSeedSize, kPublicSize) != 0) return fail(errPrivateKey());
  return std::move(*key);
}

// Copy buffers shared by every digest, so hashing many files does not
// allocate per file.
class BufferPool {
 public:
  // The lock covers only the list; a new buffer is allocated after it is released. Contents are
  // uninitialized or left from an earlier file, so only bytes just read may be used.
  std::unique_ptr<char[]> take() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        auto b = std::move(free_.back());
        free_.pop_back();
        return b;
      }
    }
    return std::make_unique_for_overwrite<char[]>(kStreamBufferSize);
  }
  void give(std::unique_ptr<char[]> b) {
    std::lock_guard lock(mu_);
    // With 64 buffers already kept, `b` still owns this one and frees it on return.
    if (free_.size() < kPoolLimit) free_.push_back(std::move(b));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<char[]>> free_;
};

BufferPool& bufferPool() {
  static BufferPool* pool = new BufferPool();  // used by worker threads until exit
  return *pool;
}

// Borrows a buffer for one scope, so early returns on a read error or cancellation give it back
// too.
class PooledBuffer {
 public:
  PooledBuffer() : b_(bufferPool().take()) {}
  ~PooledBuffer() { bufferPool().give(std::move(b_)); }
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;
  char* get() { return b_.get(); }

 private:
  std::unique_ptr<char[]> b_;
};

// The in-memory private key for a stored "private" value.
std::string privateKeyText(const std::string& stored) {
  if (stored.empty()) return stored;
  WipedString raw;
  if (auto d = base64Decode(stored)) {
    raw.s = std::move(*d);
  } else {
    return stored;
  }
  // Length tells the two stored forms apart: 64 decoded bytes are taken as a plain key and never
  // reach unprotectData.
  if (raw.s.size() == kPrivateSize) return stored;  // an unprotected key
  auto plain = platform::unprotectData(raw.s);
  if (!plain) return stored;
  WipedString key{std::move(*plain)};
  // Returning the stored text defers the failure: it does not decode to 64 bytes, so signingKey
  // refuses it later.
  if (key.s.size() != kPrivateSize) return stored;
  return base64Encode(key.s);
}

}  // namespace

Result<KeyPair> NewKeys() {
  WipedString seed{std::string(kSeedSize, '\0')};
  TRY(platform::randomBytes(seed.s));
  Pkey key = TRY(keyFromSeed(bytes(seed.s)));
  std::string pub(kPublicSize, '\0');
  TRY(rawPublic(key.get(), reinterpret_cast<unsigned char*>(pub.data())));
  // Seed first, public key second: 32 + 32 = 64 bytes, the layout signingKey splits again.
  WipedString priv{seed.s + pub};
  return KeyPair{base64Encode(pub), base64Encode(priv.s)};
}

Result<std::string> signPayload(std::string_view payload, std::string_view privateKey) {
  Pkey key = TRY(signingKey(privateKey));
  MdCtx ctx = newMdCtx();
  unsigned char sig[kSignatureSize];
  std::size_t sigLen = sizeof sig;
  // Ed25519 does its own hashing, so no digest is named and the whole payload goes in one call.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig, &sigLen, bytes(payload), payload.size()) != 1 ||
      sigLen != kSignatureSize)
    return cryptoFail(errCrypto());

  // Written directly rather than through the JSON writer: base64 needs no
  // escaping, and a large payload is then encoded exactly once.
  static constexpr std::string_view kHead = "{\n  \"payload\": \"";
  static constexpr std::string_view kMiddle = "\",\n  \"signature\": \"";
  static constexpr std::string_view kTail = "\"\n}";
  std::string out;
  // Exact final size, so appending does not reallocate. Base64 of n bytes takes (n + 2) / 3 * 4
  // characters: 10 bytes give 16, and the 64-byte signature gives the 88.
  out.reserve(kHead.size() + (payload.size() + 2) / 3 * 4 + kMiddle.size() + 88 + kTail.size());
  out.append(kHead);
  base64Append(out, payload);
  out.append(kMiddle);
  base64Append(out, std::string_view(reinterpret_cast<const char*>(sig), sigLen));
  out.append(kTail);
  return out;
}

namespace {
// The envelope's members as read from its text, without copying the payload.
struct EnvelopeText {
  // These may point into the envelope text, which must stay unchanged until both are decoded.
  json::StringRef Payload;
  json::StringRef Signature;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("payload", &EnvelopeText::Payload),
                      json::field("signature", &EnvelopeText::Signature)};
  }
};
}  // namespace

namespace {

// Payloads from this size on are verified on a thread of their own while
// the caller reads them: the signature check hashes every byte once more.
constexpr std::size_t kParallelVerify = 1 << 20;

Result<Pkey> publicKeyOf(std::string_view publicKey) {
  auto raw = base64Decode(publicKey);
  if (!raw || raw->size() != kPublicSize) return fail(errPublicKey());
  Pkey pub(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes(*raw), kPublicSize),
           EVP_PKEY_free);
  if (!pub) return cryptoFail(errPublicKey());
  return pub;
}

Status checkSignature(EVP_PKEY* pub, const SignedPayload& r) {
  MdCtx ctx = newMdCtx();
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pub) != 1)
    return cryptoFail(errCrypto());
  std::string_view payload = r.payload();
  // Only 1 means a match; 0 and negative results are both refused.
  if (EVP_DigestVerify(ctx.get(), bytes(r.signature), r.signature.size(), bytes(payload),
                       payload.size()) != 1)
    return cryptoFail(errSignature());
  return {};
}

}  // namespace

Result<SignedPayload> readEnvelope(std::string&& envelope, std::string_view publicKey) {
  // The parsed key is dropped; this call only makes a bad key fail before the envelope is touched.
  TRY(publicKeyOf(publicKey));
  SignedPayload r;
  EnvelopeText env;
  TRY(json::parse(envelope, env));
  // Manifests run to tens of megabytes: the payload is decoded over the
  // envelope's own bytes (the signature first, as it may stand before it).
  auto sig = base64Decode(env.Signature.get());
  if (env.Payload.inOwned) {
    r.owned = TRY(base64Decode(env.Payload.get()));
  } else {
    // Decoded bytes go to the start of the envelope. Four characters become at most three bytes,
    // so writing never overtakes reading. Afterwards the views in `env` no longer hold their text;
    // resize then cuts off what is left behind the payload.
    std::size_t n = TRY(base64DecodeInPlace(envelope.data(), env.Payload.view));
    envelope.resize(n);
    r.owned = std::move(envelope);
  }
  if (!sig || sig->size() != kSignatureSize) return fail(errSignature());
  r.signature = std::move(*sig);
  return r;
}

Result<std::string> verifiedPayload(std::string&& envelope, std::string_view publicKey) {
  SignedPayload r = TRY(readEnvelope(std::move(envelope), publicKey));
  Pkey pub = TRY(publicKeyOf(publicKey));
  TRY(checkSignature(pub.get(), r));
  // readEnvelope always fills `owned` and leaves `holder` null, so this is the whole payload.
  return std::move(r.owned);
}

Status withVerifiedPayload(std::string&& envelope, std::string_view publicKey,
                           const std::function<Status(std::string_view payload)>& use) {
  // `r` lives in this frame, so the view given to `use` is valid only during the call.
  SignedPayload r = TRY(readEnvelope(std::move(envelope), publicKey));
  return withVerifiedPayload(r, publicKey,
                             [&](std::string_view payload, std::string_view) { return use(payload); });
}

Status withVerifiedPayload(
    const SignedPayload& record, std::string_view publicKey,
    const std::function<Status(std::string_view payload, std::string_view signature)>& use) {
  Pkey pub = TRY(publicKeyOf(publicKey));
  // A record can come from elsewhere than readEnvelope, so the length is tested again.
  if (record.signature.size() != kSignatureSize) return fail(errSignature());
  // Up to 1,048,575 bytes, `use` runs only after the signature passes. From 1,048,576 on it reads
  // bytes not yet verified, so it must not act on them beyond building a result that can be
  // dropped.
  if (record.payload().size() < kParallelVerify) {
    TRY(checkSignature(pub.get(), record));
    return use(record.payload(), record.signature);
  }
  // Written by the checker thread and read here only after join, so it needs no lock.
  Status signature;
  std::thread checker;
  try {
    checker = std::thread([&] { signature = checkSignature(pub.get(), record); });
  } catch (const std::system_error&) {
    // No thread could be started: check first, then use, as for small payloads.
    TRY(checkSignature(pub.get(), record));
    return use(record.payload(), record.signature);
  }
  Status used = use(record.payload(), record.signature);
  // Must come before any return, also when `use` failed: the thread refers to `pub`, `record` and
  // `signature`.
  checker.join();
  TRY(signature);
  return used;
}

Result<std::string> verifiedPayload(std::string_view envelope, std::string_view publicKey) {
  // The temporary string selects the overload that consumes its buffer, leaving the caller's text
  // intact.
  return verifiedPayload(std::string(envelope), publicKey);
}

Result<FileDigest> DigestContext(const Ctx& ctx, const std::string& path) {
  FileReader file = TRY(FileReader::open(path));
  return DigestContext(ctx, file);
}

Result<FileDigest> DigestContext(const Ctx& ctx, Reader& file) {
  PooledBuffer buf;
  ContextReader reader = contextReader(ctx, file);
  Sha256 hash;
  std::int64_t total = 0;
  for (;;) {
    // A short read is fine, since only `n` bytes are hashed; zero ends the file. An empty file
    // gives size 0 and the hash of no input.
    std::size_t n = TRY(reader.read(buf.get(), kStreamBufferSize));
    if (n == 0) break;
    hash.update(std::string_view(buf.get(), n));
    // Counted from the bytes hashed rather than asked of the file system, so size and hash
    // describe the same data.
    total += static_cast<std::int64_t>(n);
  }
  return FileDigest{hash.hex(), total};
}

Result<KeyFile> keyFileForNewKeys(std::string_view publicKey, std::string_view privateKey) {
  WipedString raw;
  if (auto d = base64Decode(privateKey)) raw.s = std::move(*d);
  if (raw.s.size() != kPrivateSize) return fail(errPrivateKey());
  // Protects the raw 64 bytes, not their base64 text; privateKeyText expects that same length
  // after unprotecting.
  std::string blob = TRY(platform::protectData(raw.s));
  return KeyFile{base64Encode(blob), std::string(publicKey)};
}

Result<KeyPair> readKeyFile(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) {
    if (text.error().is(Code::NotFound)) return KeyPair{};
    return fail(Error::wrap("Не удалось прочитать ключи подписи: %w", text.error()));
  }
  KeyFile stored;
  if (auto read = json::parse(*text, stored); !read)
    return fail(Error::wrap("Файл ключей подписи повреждён: %w", read.error()));
  // An unusable private value is no error here; it surfaces when signPayload is called with it.
  return KeyPair{stored.Public, privateKeyText(stored.Private)};
}

}  // namespace kelvo
