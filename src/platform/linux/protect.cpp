// Data protection for one user on one machine: AES-256-GCM under a key made
// from a random per-user secret (a 0600 file in the user's config folder),
// the user id and the machine id.
//
// Blob: version (1) | nonce (12) | ciphertext | tag (16). The version byte is
// authenticated as associated data.

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/files.h"
#include "platform/platform.h"

namespace kelvo::platform {

namespace {

constexpr std::string_view kKeyDamaged = "Ключ защиты данных повреждён: %s";

constexpr unsigned char kVersion = 0x01;
constexpr std::size_t kSecretSize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kOverhead = 1 + kNonceSize + kTagSize;
constexpr const char* kFolder = "KelvoOwnLauncher";
constexpr const char* kKeyName = ".protect-key";
// EVP lengths are ints; larger inputs are fed in pieces.
constexpr std::size_t kPiece = std::size_t{1} << 30;

const Error& errDamaged() {
  static const Error e("Защищённые данные повреждены или созданы другим пользователем");
  return e;
}

const Error& errCipher() {
  static const Error e("Ошибка шифрования данных");
  return e;
}

// Key material that is wiped when it goes out of scope.
template <std::size_t N>
struct Secret {
  std::array<unsigned char, N> b{};
  Secret() = default;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { OPENSSL_cleanse(b.data(), b.size()); }
  unsigned char* data() { return b.data(); }
  const unsigned char* data() const { return b.data(); }
};

Result<std::string> configHome() {
  // Relative values are ignored, as the XDG rules ask.
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && xdg[0] == '/') return std::string(xdg);
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::string(home) + "/.config";
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] == '/')
    return std::string(found->pw_dir) + "/.config";
  return fail("Не удалось определить папку настроек пользователя");
}

// The machine's identity, or an empty text when the system has none.
std::string machineId() {
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::FILE* f = std::fopen(path, "rbe");
    if (!f) continue;
    char buf[256];
    std::size_t n = std::fread(buf, 1, sizeof buf, f);
    std::fclose(f);
    std::string id(buf, n);
    while (!id.empty() && std::isspace(static_cast<unsigned char>(id.back())))
      id.pop_back();
    if (!id.empty()) return id;
  }
  return {};
}

Status readAll(int fd, unsigned char* p, std::size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return fail(sysError("read", path, errno));
    if (r == 0) return fail(kKeyDamaged, path);
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return {};
}

// Reads the secret; false when the file does not exist.
Result<bool> readSecret(const std::string& path, Secret<kSecretSize>& out) {
  FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!file.valid()) {
    if (errno == ENOENT) return false;
    return fail(sysError("open", path, errno));
  }
  int fd = file.get();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(sysError("stat", path, errno));
  // A key someone else could have planted or replaced is not ours to trust.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
    return fail("Ключ защиты данных принадлежит другому пользователю: %s", path);
  if (st.st_size != static_cast<off_t>(kSecretSize)) return fail(kKeyDamaged, path);
  if ((st.st_mode & 077) != 0) ::fchmod(fd, 0600);
  TRY(readAll(fd, out.data(), kSecretSize, path));
  return true;
}

// Creates the secret file so that it appears complete or not at all: the
// secret goes to a private temporary file that is then linked under the final
// name, which fails if another process got there first.
Result<bool> createSecret(const std::string& dir, const std::string& path,
                          Secret<kSecretSize>& out) {
  if (RAND_priv_bytes(out.data(), static_cast<int>(kSecretSize)) != 1) return fail(errCipher());
  std::array<char, 8> rnd{};
  TRY(randomBytes(rnd));
  char suffix[17];
  for (std::size_t i = 0; i < rnd.size(); ++i)
    std::snprintf(suffix + 2 * i, 3, "%02x", static_cast<unsigned char>(rnd[i]));
  std::string tmp = dir + "/" + kKeyName + "." + suffix;

  // Exclusive creation never follows a link planted under the name.
  FileWriter file = TRY(FileWriter::create(tmp, FileWriter::Mode::Exclusive, 0600));
  Status written =
      file.write(std::string_view(reinterpret_cast<const char*>(out.data()), kSecretSize));
  if (written) written = file.sync();
  if (Status closed = file.close(); !closed && written) written = closed;
  if (!written) {
    ::unlink(tmp.c_str());
    return fail(written.error());
  }

  int rc = ::link(tmp.c_str(), path.c_str());
  int err = rc == 0 ? 0 : errno;
  if (rc != 0 && err != EEXIST) {
    // File systems without hard links: an exclusive rename does the same.
    rc = ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
    err = rc == 0 ? 0 : errno;
  }
  ::unlink(tmp.c_str());
  if (err == EEXIST) return false;
  if (rc != 0) return fail(sysError("link", path, err));
  syncFolder(dir);
  return true;
}

// The AES key for this user and machine. With `create` a missing secret is
// made; without it a missing secret is an error.
Status deriveKey(bool create, Secret<32>& key) {
  std::string dir = TRY(configHome()) + "/" + kFolder;
  std::string path = dir + "/" + kKeyName;
  Secret<kSecretSize> secret;
  bool have = TRY(readSecret(path, secret));
  if (!have) {
    if (!create) return fail(errDamaged());
    TRY(MakeFolders(dir, 0700));
    // Two attempts: losing the race to create means reading the winner's key.
    for (int attempt = 0; attempt < 2 && !have; ++attempt) {
      have = TRY(createSecret(dir, path, secret));
      if (!have) have = TRY(readSecret(path, secret));
    }
    if (!have) return fail(kKeyDamaged, path);
  }

  static constexpr char kLabel[] = "kelvo data protection v1";
  std::uint32_t uid = ::geteuid();
  unsigned char uidBytes[4] = {
      static_cast<unsigned char>(uid), static_cast<unsigned char>(uid >> 8),
      static_cast<unsigned char>(uid >> 16), static_cast<unsigned char>(uid >> 24)};
  std::string machine = machineId();
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned int len = 0;
  // Fixed-size parts first, so the variable machine id cannot shift them.
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(md.get(), kLabel, sizeof kLabel) != 1 ||
      EVP_DigestUpdate(md.get(), secret.data(), kSecretSize) != 1 ||
      EVP_DigestUpdate(md.get(), uidBytes, sizeof uidBytes) != 1 ||
      EVP_DigestUpdate(md.get(), machine.data(), machine.size()) != 1 ||
      EVP_DigestFinal_ex(md.get(), key.data(), &len) != 1 || len != 32)
    return fail(errCipher());
  return {};
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

}  // namespace

Result<std::string> protectData(std::string_view plain) {
  if (plain.empty()) return std::string();
  Secret<32> key;
  TRY(deriveKey(true, key));

  std::string blob(kOverhead + plain.size(), '\0');
  auto* out = reinterpret_cast<unsigned char*>(blob.data());
  out[0] = kVersion;
  unsigned char* nonce = out + 1;
  unsigned char* body = nonce + kNonceSize;
  if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1) return fail(errCipher());

  CipherCtx c(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  if (!c || EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
      EVP_EncryptUpdate(c.get(), nullptr, &len, &kVersion, 1) != 1)
    return fail(errCipher());
  auto* in = reinterpret_cast<const unsigned char*>(plain.data());
  for (std::size_t done = 0; done < plain.size();) {
    int piece = static_cast<int>(std::min(kPiece, plain.size() - done));
    if (EVP_EncryptUpdate(c.get(), body + done, &len, in + done, piece) != 1 || len != piece)
      return fail(errCipher());
    done += static_cast<std::size_t>(piece);
  }
  if (EVP_EncryptFinal_ex(c.get(), body + plain.size(), &len) != 1 || len != 0 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          body + plain.size()) != 1)
    return fail(errCipher());
  return blob;
}

Result<std::string> unprotectData(std::string_view blob) {
  if (blob.empty()) return std::string();
  if (blob.size() < kOverhead || static_cast<unsigned char>(blob[0]) != kVersion)
    return fail(errDamaged());
  Secret<32> key;
  TRY(deriveKey(false, key));

  auto* in = reinterpret_cast<const unsigned char*>(blob.data());
  const unsigned char* nonce = in + 1;
  const unsigned char* body = nonce + kNonceSize;
  std::size_t n = blob.size() - kOverhead;
  // The tag is copied: OpenSSL takes it through a non-const pointer.
  unsigned char tag[kTagSize];
  std::memcpy(tag, body + n, kTagSize);

  std::string plain(n, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  auto refuse = [&] {
    OPENSSL_cleanse(plain.data(), plain.size());
    return fail(errDamaged());
  };
  CipherCtx c(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  if (!c || EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
      EVP_DecryptUpdate(c.get(), nullptr, &len, &kVersion, 1) != 1)
    return refuse();
  for (std::size_t done = 0; done < n;) {
    int piece = static_cast<int>(std::min(kPiece, n - done));
    if (EVP_DecryptUpdate(c.get(), out + done, &len, body + done, piece) != 1 || len != piece)
      return refuse();
    done += static_cast<std::size_t>(piece);
  }
  if (EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) != 1 ||
      EVP_DecryptFinal_ex(c.get(), out + n, &len) != 1)
    return refuse();
  return plain;
}

}  // namespace kelvo::platform
