// Incremental SHA-256 (OpenSSL, hardware accelerated where available).
#pragma once

#include <string>
#include <string_view>

#include "base/io.h"

namespace kelvo {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view data);
  // The digest as 64 lower-case hexadecimal digits; the hash starts over.
  std::string hex();
  // The raw 32-byte digest; the hash starts over.
  std::string raw();
  // The same into `out`, without allocating.
  void finish(unsigned char (&out)[32]);

  static std::string hexOf(std::string_view data);

 private:
  void* ctx_;
};

// Whether a raw digest is the one written as 64 lower-case hexadecimal
// digits in `hex`.
bool digestIs(const unsigned char (&raw)[32], std::string_view hex);
// The raw digest written as 64 hexadecimal digits in `hex`; false when it is
// not one.
bool digestFromHex(std::string_view hex, unsigned char (&out)[32]);

// A writer that hashes everything written through it and passes it on to an
// optional inner writer.
class HashingWriter : public Writer {
 public:
  explicit HashingWriter(Writer* inner = nullptr) : inner_(inner) {}
  Status write(std::string_view data) override {
    hash.update(data);
    if (inner_) return inner_->write(data);
    return {};
  }
  // Later writes go on to `inner` (none when null); the hash goes on.
  void passTo(Writer* inner) { inner_ = inner; }
  Sha256 hash;

 private:
  Writer* inner_;
};

}  // namespace kelvo
