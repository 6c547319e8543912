/*
 * Checks how settings are appended to an EXE template and read back. Write copies a template
 * stream and adds the address and key as compact JSON, then a 4-byte length, a 32-byte SHA-256
 * digest and a 16-byte magic; Read finds that tail by the end of the file. The settings helpers
 * build the same tail by hand, so Write can be compared byte for byte and Read can be given files
 * Write would refuse to make. Refused or failed writes must leave no new file behind.
 */
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <streambuf>
#include <string>

#include "base/base64.h"
#include "base/json.h"
#include "launcherfile/trailer.h"
#include "support/temp_dir.h"
#include "updater/rules.h"

namespace kelvo::launcherfile {
namespace {

using kelvo::testing::slurp;
using kelvo::testing::TempDir;

// Errors are compared by their full text, so rewording a message means changing it here too.
constexpr std::string_view kDamaged = "Повреждены встроенные настройки EXE";
constexpr std::string_view kBadKey = "Некорректный открытый ключ издателя";
const std::string kKey = base64Encode(std::string(32, '\x07'));
const std::string kUrl = "https://example.com/launcher.json";

// Returns the 32 raw digest bytes, not hex, because that is how they stand in the file.
std::string sha256(std::string_view data) {
  unsigned char d[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), d, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(d), len);
}

// Least significant byte first, whatever the machine's own order: 126 becomes 7E 00 00 00.
std::string le32(std::uint32_t n) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i)
    s[i] = static_cast<char>(n >> (8 * i));
  return s;
}

// Settings bytes as Write lays them out, with the length and digest given
// explicitly so tests can damage them.
std::string settings(std::string_view json, std::uint32_t n, std::string_view digest) {
  return std::string(json) + le32(n) + std::string(digest) + std::string(kMagic);
}
std::string settings(std::string_view json) {
  return settings(json, static_cast<std::uint32_t>(json.size()), sha256(json));
}

std::string templateBytes() {
  std::string t = "MZ";
  // The fixed seed gives the same 10002 bytes on every run, so offsets into the template are
  // repeatable.
  std::mt19937 gen(5);
  for (int i = 0; i < 10000; ++i)
    t.push_back(static_cast<char>(gen()));
  return t;
}

// An address that makes the record's compact JSON exactly `size` bytes.
std::string urlForRecordSize(std::size_t size) {
  std::string base = "https://example.com/";
  // Each added 'a' is stored unescaped and lengthens the JSON by one byte, so the gap to `size` is
  // the number of letters needed. `size` must not be below `fixed`, or the unsigned subtraction
  // wraps.
  std::size_t fixed = json::compact(Bootstrap{base, kKey}).size();
  std::string url = base + std::string(size - fixed, 'a');
  EXPECT_EQ(json::compact(Bootstrap{url, kKey}).size(), size);
  return url;
}

Status writeFrom(const std::string& path, std::string_view templ, std::string_view url,
                 std::string_view key = kKey) {
  std::istringstream in{std::string(templ)};
  return Write(path, in, url, key);
}

TEST(Trailer, WriteLaysOutTheSettingsAndReadsThemBack) {
  TempDir dir;
  std::string path = dir.file("out/player/Kelvo.exe");  // folders do not exist yet
  std::string templ = templateBytes();
  std::string url = urlForRecordSize(126);
  auto s = writeFrom(path, templ, url);
  ASSERT_TRUE(s) << s.error().message();

  std::string file = slurp(path);
  // A 126-byte record plus 4 for the length, 32 for the digest and 16 for the magic makes 178.
  ASSERT_EQ(file.size(), templ.size() + 178);
  EXPECT_EQ(file.substr(0, templ.size()), templ);
  std::string record = json::compact(Bootstrap{url, kKey});
  EXPECT_EQ(file.substr(templ.size()), settings(record));

  auto r = Read(path);
  ASSERT_TRUE(r.status) << r.status.error().message();
  EXPECT_EQ(r.record, (Bootstrap{url, kKey}));
}

TEST(Trailer, AmpersandIsStoredEscapedAndReadsBack) {
  TempDir dir;
  std::string path = dir.file("p.exe");
  std::string url = "https://example.com/launcher.json?a=1&b=2";
  ASSERT_TRUE(writeFrom(path, "MZ", url));
  std::string file = slurp(path);
  EXPECT_NE(file.find("a=1\\u0026b=2"), std::string::npos);
  EXPECT_EQ(file.find('&'), std::string::npos);
  auto r = Read(path);
  ASSERT_TRUE(r.status) << r.status.error().message();
  EXPECT_EQ(r.record.ConfigURL, url);
}

TEST(Trailer, FilesWithoutSettingsGiveTheNoSettingsError) {
  TempDir dir;
  std::string good = templateBytes() + settings(json::compact(Bootstrap{kUrl, kKey}));
  std::string wrongMagic = good;
  // Only the last byte of the magic differs; record, length and digest stay intact, so nothing
  // else can cause the refusal.
  wrongMagic.back() = '2';
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"empty", ""},
      {"51 bytes", std::string(51, 'x')},
      {"51 bytes ending in the magic", std::string(35, 'x') + std::string(kMagic)},
      {"template only", templateBytes()},
      {"other magic", wrongMagic},
      {"magic not at the very end", good + "\n"},
  };
  // The tail after the record takes 52 bytes, so a 51-byte file cannot hold one even when it ends
  // in the magic. All these cases must be told apart from damage by their code and give back an
  // empty record.
  for (const auto& c : cases) {
    auto r = Read(dir.write("f.exe", c.content));
    ASSERT_FALSE(r.status) << c.name;
    EXPECT_TRUE(r.status.error().is(Code::NoSettings)) << c.name;
    EXPECT_EQ(r.status.error().message(), "В EXE нет встроенных настроек") << c.name;
    EXPECT_EQ(r.record, Bootstrap{}) << c.name;
  }
}

TEST(Trailer, ImpossibleLengthsAreDamage) {
  TempDir dir;
  std::string record = json::compact(Bootstrap{kUrl, kKey});
  std::string digest = sha256(record);
  auto n = static_cast<std::uint32_t>(record.size());
  // The 20000 filler bytes make length 16385 fit in the file, so it is refused for its size alone.
  // Length n + 1 reaches one byte before the start of the file. With 0xFFFFFFFF, adding the 52
  // tail bytes in 32 bits would wrap round to 51 and look small.
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"length 0", "MZ" + settings(record, 0, digest)},
      {"length 16385", std::string(20000, 'x') + settings(record, 16385, digest)},
      {"longer than the file", settings(record, n + 1, digest)},
      {"largest length", std::string(20000, 'x') + settings(record, 0xFFFFFFFFu, digest)},
  };
  for (const auto& c : cases) {
    auto r = Read(dir.write("f.exe", c.content));
    ASSERT_FALSE(r.status) << c.name;
    EXPECT_EQ(r.status.error().message(), kDamaged) << c.name;
    // The magic is present, so this must not pass for a plain template without settings.
    EXPECT_FALSE(r.status.error().is(Code::NoSettings)) << c.name;
  }
  // Exactly as long as the file allows is fine.
  auto r = Read(dir.write("f.exe", settings(record)));
  EXPECT_TRUE(r.status) << r.status.error().message();
}

TEST(Trailer, DigestCoversTheRecordOnly) {
  TempDir dir;
  std::string path = dir.file("p.exe");
  std::string templ = templateBytes();
  ASSERT_TRUE(writeFrom(path, templ, kUrl));
  std::string file = slurp(path);

  std::string changedRecord = file;
  // Offset 5 past the template lies inside the record. One flipped bit leaves length and magic
  // valid, so only the digest can reveal it.
  changedRecord[templ.size() + 5] ^= 0x01;
  auto r = Read(dir.write("record.exe", changedRecord));
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(), "Встроенные настройки EXE не прошли проверку целостности");

  std::string changedTemplate = file;
  // Byte 100 belongs to the template, which the digest does not cover.
  changedTemplate[100] ^= 0x01;
  r = Read(dir.write("template.exe", changedTemplate));
  EXPECT_TRUE(r.status) << r.status.error().message();
}

TEST(Trailer, ReadReportsRecordProblems) {
  TempDir dir;
  // Intact but not JSON: the JSON reader's error.
  auto r = Read(dir.write("a.exe", "MZ" + settings("not json")));
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(r.status.error().message().starts_with("Некорректный JSON"))
      << r.status.error().message();

  // Decoded but invalid: the record comes back with the validation error.
  Bootstrap shortKey{kUrl, base64Encode(std::string(31, 'k'))};
  // settings() computes a correct digest for the bad record, so Read gets past the damage checks
  // and reaches validation.
  r = Read(dir.write("b.exe", "MZ" + settings(json::compact(shortKey))));
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(), kBadKey);
  EXPECT_EQ(r.record, shortKey);

  Bootstrap plainHttp{"http://example.com/launcher.json", kKey};
  r = Read(dir.write("c.exe", "MZ" + settings(json::compact(plainHttp))));
  ASSERT_FALSE(r.status);
  // The expected text comes from CheckURL itself, so this holds that Read passes its message on
  // unchanged.
  EXPECT_EQ(r.status.error().message(), CheckURL(plainHttp.ConfigURL).error().message());
  EXPECT_EQ(r.record, plainHttp);

  r = Read(dir.file("absent.exe"));
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(r.status.error().is(Code::NotFound));
}

TEST(Trailer, RecordSizeLimitHoldsBothWays) {
  TempDir dir;
  std::string path = dir.file("max.exe");
  // The limit is inclusive: a record of exactly kMaxRecord bytes is written and read, one byte
  // more is refused.
  std::string url = urlForRecordSize(kMaxRecord);
  ASSERT_TRUE(writeFrom(path, "MZ", url));
  auto r = Read(path);
  ASSERT_TRUE(r.status) << r.status.error().message();
  EXPECT_EQ(r.record.ConfigURL, url);

  std::string tooLong = urlForRecordSize(kMaxRecord + 1);
  auto s = writeFrom(dir.file("over.exe"), "MZ", tooLong);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "Слишком большой адрес конфигурации");
  EXPECT_FALSE(std::filesystem::exists(dir.file("over.exe")));

  // Write will not produce this record, so it is built by hand with a true length and digest. Read
  // has to apply the limit itself, and reports it as damage.
  r = Read(dir.write("over.exe", "MZ" + settings(json::compact(Bootstrap{tooLong, kKey}))));
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(), kDamaged);
}

TEST(Trailer, ValidateChecksAddressAndKey) {
  std::string raw(32, 'k');
  // 32 bytes encode to 44 characters ending in one '=', so cutting to 43 drops just the padding.
  // The row of asterisks has the right length but the wrong alphabet.
  struct Case {
    const char* name;
    std::string key;
  } badKeys[] = {
      {"31 bytes", base64Encode(raw.substr(1))},
      {"33 bytes", base64Encode(raw + "k")},
      {"no padding", base64Encode(raw).substr(0, 43)},
      {"empty", ""},
      {"not base64", std::string(44, '*')},
  };
  ASSERT_TRUE(Validate(kUrl, base64Encode(raw)));
  TempDir dir;
  for (const auto& c : badKeys) {
    auto s = Validate(kUrl, c.key);
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().message(), kBadKey) << c.name;
    // Write must apply the same key check as Validate, with the same message.
    s = writeFrom(dir.file("p.exe"), "MZ", kUrl, c.key);
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().message(), kBadKey) << c.name;
  }
  std::string ftp = "ftp://example.com/launcher.json";
  auto s = Validate(ftp, kKey);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), CheckURL(ftp).error().message());
  EXPECT_FALSE(writeFrom(dir.file("p.exe"), "MZ", ftp));
  // Every refused write above aimed at this one path, so a single check covers them all.
  EXPECT_FALSE(std::filesystem::exists(dir.file("p.exe")));
}

TEST(Trailer, ExistingTargetIsLeftAlone) {
  TempDir dir;
  std::string path = dir.write("player.exe", "already here");
  auto s = writeFrom(path, "MZ", kUrl);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "Файл уже существует: " + path + ". Выберите другую папку");
  EXPECT_EQ(slurp(path), "already here");
}

// Serves some bytes, then fails the way a broken disk read would.
class FailingBuf : public std::streambuf {
 protected:
  // The first call hands out the whole 1000-byte buffer, "MZ" and then zeros; the next one throws.
  // The failure thus comes after part of the template has been read.
  int_type underflow() override {
    if (served_) throw std::ios_base::failure("read error");
    served_ = true;
    setg(data_, data_, data_ + sizeof data_);
    return traits_type::to_int_type(data_[0]);
  }

 private:
  char data_[1000] = {'M', 'Z'};
  bool served_ = false;
};

TEST(Trailer, TemplateFailureLeavesNoFile) {
  TempDir dir;
  std::string path = dir.file("p.exe");

  // An istream catches what its buffer throws and sets badbit, and rethrows only if its exception
  // mask asks for it. Write must give the same error whether the failure shows as a state flag or
  // as an exception.
  for (bool throwing : {false, true}) {
    FailingBuf buf;
    std::istream broken(&buf);
    if (throwing) broken.exceptions(std::ios::badbit);
    auto s = Write(path, broken, kUrl, kKey);
    ASSERT_FALSE(s) << throwing;
    EXPECT_EQ(s.error().message(), "Не удалось прочитать шаблон EXE");
    EXPECT_FALSE(std::filesystem::exists(path)) << throwing;
  }

  // A template that never opened is not an empty template.
  std::ifstream missing(dir.file("absent-template.exe"), std::ios::binary);
  // The failed open has set failbit, so a read yields no bytes, much like an empty file. Write has
  // to look at the stream's state to tell the two apart.
  auto s = Write(path, missing, kUrl, kKey);
  ASSERT_FALSE(s);
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace kelvo::launcherfile
