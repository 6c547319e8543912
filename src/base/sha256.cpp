/*
 * Wraps an OpenSSL digest context for hashing data in pieces, and compares or converts digests
 * written as hexadecimal. The constructor readies the context, update() feeds it, and raw() or
 * finish() closes the digest and readies the context again, so one object can hash several
 * messages in turn. hex() is built on raw(), and hexOf() does a whole text in one call.
 */
#include "base/sha256.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace kelvo {

namespace {
const EVP_MD* sha256() {
  // Fetched on the first call and kept for the life of the process, so later hashes skip the
  // provider lookup.
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}
EVP_MD_CTX* ctx(void* p) {
  return static_cast<EVP_MD_CTX*>(p);
}
}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx(ctx_), sha256(), nullptr) != 1) std::abort();
}

Sha256::~Sha256() {
  EVP_MD_CTX_free(ctx(ctx_));
}

void Sha256::update(std::string_view data) {
  EVP_DigestUpdate(ctx(ctx_), data.data(), data.size());
}

std::string Sha256::raw() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx(ctx_), md, &len);
  // Without this restart a later update() would go to a context that is already finalised.
  EVP_DigestInit_ex(ctx(ctx_), sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

void Sha256::finish(unsigned char (&out)[32]) {
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx(ctx_), out, &len);
  EVP_DigestInit_ex(ctx(ctx_), sha256(), nullptr);
}

bool digestIs(const unsigned char (&raw)[32], std::string_view hex) {
  static constexpr char digits[] = "0123456789abcdef";
  // The length check must come first, as the loop reads hex[0] to hex[63] unconditionally.
  if (hex.size() != 64) return false;
  for (std::size_t i = 0; i < 32; ++i)
    if (hex[2 * i] != digits[raw[i] >> 4] || hex[2 * i + 1] != digits[raw[i] & 15]) return false;
  return true;
}

bool digestFromHex(std::string_view hex, unsigned char (&out)[32]) {
  if (hex.size() != 64) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < 32; ++i) {
    int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    // The digits "a7" give 10 and 7, hence 10 * 16 + 7 = 167. A bad digit further on returns false
    // with the earlier bytes of `out` already overwritten.
    out[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return true;
}

std::string Sha256::hex() {
  static constexpr char digits[] = "0123456789abcdef";
  std::string r = raw();
  std::string out(r.size() * 2, '0');
  for (std::size_t i = 0; i < r.size(); ++i) {
    auto b = static_cast<unsigned char>(r[i]);
    out[2 * i] = digits[b >> 4];
    out[2 * i + 1] = digits[b & 15];
  }
  return out;
}

std::string Sha256::hexOf(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.hex();
}

}  // namespace kelvo
