
/*
 * Checks the signing path of the updater: a record is signed into a JSON envelope, verified back
 * with the public key, and read into a `Config`. A second group computes SHA-256 digests of files
 * and makes them stop on cancellation or an expired deadline. A third writes and reads the
 * publisher's key file, with the configuration folder redirected through an environment variable.
 * Most failure cases are tables that pair a damaged input with the message expected for it. Keys
 * are freshly generated in most tests, so those compare round trips, lengths and messages, while
 * fixed vectors pin the exact Ed25519 and SHA-256 output.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "support/temp_dir.h"
#include "updater/signature.h"

namespace kelvo {
namespace {

using testing::slurp;
using testing::TempDir;

// Compared with the returned messages character for character, so changing the wording in the
// updater means changing it here too.
constexpr std::string_view kBadSignature = "Подпись обновления недействительна";
constexpr std::string_view kNoPublicKey = "Ключ издателя не настроен";
constexpr std::string_view kBadPrivateKey = "Некорректный ключ подписи";

// Takes two digits at a time, so "4ccd" becomes the bytes 0x4c and 0xcd. The `i + 1 < size` bound
// drops an odd last digit and makes empty input give an empty string; a pair that does not start
// with a number makes `std::stoi` throw.
std::string unhex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// Needs a non-empty string, because `back()` on an empty one is undefined. On a 64-byte private
// key the changed byte lies in the public half, so the seed stays as it was.
std::string flipLastBit(std::string s) {
  s.back() = static_cast<char>(s.back() ^ 1);
  return s;
}

// The values mix Cyrillic, angle brackets, ampersands, quotes and a newline, so a round trip also
// shows that JSON escaping loses nothing.
Config sampleConfig() {
  Config c;
  c.Schema = 1;
  c.Profiles = {Profile{.ID = "interlude",
                        .Name = "Интерлюдия <main> & co",
                        .Executable = "system/l2.exe",
                        .Arguments = {"IP=127.0.0.1"},
                        .PatchURL = "https://example.com/patch.manifest.json?a=1&b=2"}};
  c.News = {News{.Title = "Открытие", .Text = "line\nbreak \"quoted\"", .Date = "2024-01-01"}};
  c.Launcher = {.Version = "0.1.16", .URL = "https://example.com/l.exe", .Size = 42};
  return c;
}

// Uses EXPECT rather than ASSERT because gtest's fatal assertions return without a value and do
// not compile in a function that returns one.
KeyPair mustKeys() {
  auto k = NewKeys();
  EXPECT_TRUE(k) << k.error().message();
  return *k;
}

// RFC 8032, section 7.1, test 2.
constexpr std::string_view kVectorSeed =
    "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb";
// 32 bytes, appended to the seed to form the 64-byte private key.
constexpr std::string_view kVectorPublic =
    "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";
// 128 hex digits, that is 64 bytes, split over two adjacent literals.
constexpr std::string_view kVectorSignature =
    "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
    "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00";

// ---- signing and verification ----

TEST(Signature, RoundTripReadsBackEqual) {
  KeyPair keys = mustKeys();
  Config cfg = sampleConfig();
  auto env = Sign(cfg, keys.Private);
  ASSERT_TRUE(env) << env.error().message();

  // The envelope is the indented form of its record, payload first.
  Envelope parsed;
  ASSERT_TRUE(json::parse(*env, parsed));
  EXPECT_EQ(*env, json::indented(parsed));
  EXPECT_TRUE(env->starts_with("{\n  \"payload\": \""));
  // The payload member is the base64 of the record's compact JSON, and those decoded bytes are
  // what the signature covers.
  EXPECT_EQ(*base64Decode(parsed.Payload), json::compact(cfg));
  // A 64-byte signature takes 22 groups of three bytes, the last one padded, and 22 * 4 = 88
  // characters.
  EXPECT_EQ(parsed.Signature.size(), 88u);

  Config back;
  auto s = Verify(*env, keys.Public, back);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(back, cfg);
}

TEST(Signature, MatchesPublishedEd25519Vector) {
  // The private key text is base64 over the seed followed by the public key, 32 + 32 bytes.
  std::string priv = base64Encode(unhex(kVectorSeed) + unhex(kVectorPublic));
  // `signPayload` takes raw bytes, so the vector's one-byte message can be signed although it is
  // not a JSON record.
  auto env = signPayload("\x72", priv);
  ASSERT_TRUE(env) << env.error().message();
  Envelope parsed;
  ASSERT_TRUE(json::parse(*env, parsed));
  EXPECT_EQ(parsed.Payload, base64Encode("\x72"));
  // Ed25519 signatures are deterministic: the same key and message give the same 64 bytes, which
  // allows an exact comparison.
  EXPECT_EQ(parsed.Signature, base64Encode(unhex(kVectorSignature)));
  // `verifiedPayload` hands back the decoded bytes without parsing them as a record; `Verify`
  // would have to reject this payload, since a bare letter is not JSON.
  auto payload = verifiedPayload(*env, base64Encode(unhex(kVectorPublic)));
  ASSERT_TRUE(payload);
  EXPECT_EQ(*payload, "\x72");
}

TEST(Signature, FailuresLeaveTheRecordUntouched) {
  KeyPair keys = mustKeys();
  KeyPair other = mustKeys();
  std::string env = *Sign(sampleConfig(), keys.Private);
  Envelope parts;
  ASSERT_TRUE(json::parse(env, parts));
  auto envelopeOf = [](std::string payload, std::string signature) {
    return json::indented(Envelope{std::move(payload), std::move(signature)});
  };
  // Swapping one character for another from the base64 alphabet keeps the text decodable, so the
  // case fails at the signature check and not at decoding.
  std::string tampered = parts.Payload;
  tampered[10] = tampered[10] == 'A' ? 'B' : 'A';
  // The raw 32 bytes are cut to 31 or extended to 33 and encoded again, so those keys are valid
  // base64 of the wrong length. The normal text has 44 characters ending in one '='; keeping 43
  // drops that padding.
  std::string pub = *base64Decode(keys.Public);
  // Correctly signed, but the payload's "profiles" is not a list: the record
  // must not keep the "schema" read before the failure.
  std::string badJson = *signPayload(R"({"schema": 9, "profiles": 5})", keys.Private);

  struct Case {
    const char* name;
    std::string envelope;
    std::string publicKey;
    std::string want;  // exact message, or a prefix ending in '*'
  } cases[] = {
      {"payload byte changed", envelopeOf(tampered, parts.Signature), keys.Public,
       std::string(kBadSignature)},
      {"other key", env, other.Public, std::string(kBadSignature)},
      {"signature not base64", envelopeOf(parts.Payload, "!!"), keys.Public,
       std::string(kBadSignature)},
      {"signature too short", envelopeOf(parts.Payload, base64Encode(std::string(63, 'x'))),
       keys.Public, std::string(kBadSignature)},
      {"payload not base64", envelopeOf("@@@@", parts.Signature), keys.Public,
       "Некорректные данные base64"},
      {"envelope not JSON", "{\"payload\": ", keys.Public, "Некорректный JSON*"},
      {"public key empty", env, "", std::string(kNoPublicKey)},
      {"public key 31 bytes", env, base64Encode(pub.substr(0, 31)), std::string(kNoPublicKey)},
      {"public key 33 bytes", env, base64Encode(pub + "x"), std::string(kNoPublicKey)},
      {"public key unpadded", env, keys.Public.substr(0, 43), std::string(kNoPublicKey)},
      {"payload not the record", badJson, keys.Public, "Некорректный JSON*"},
  };
  for (const auto& c : cases) {
    // The record starts with values that none of the envelopes contain (schema 7 against 1 and 9),
    // so even a partly written result would differ from `before`.
    Config record;
    record.Schema = 7;
    record.News = {News{.Title = "kept"}};
    const Config before = record;
    auto s = Verify(c.envelope, c.publicKey, record);
    ASSERT_FALSE(s) << c.name;
    // A trailing '*' is removed before the prefix comparison, leaving the parser's own detail
    // after the prefix unchecked; the full message is printed if the prefix differs.
    if (c.want.ends_with('*'))
      EXPECT_TRUE(s.error().message().starts_with(c.want.substr(0, c.want.size() - 1)))
          << c.name << ": " << s.error().message();
    else
      EXPECT_EQ(s.error().message(), c.want) << c.name;
    EXPECT_EQ(record, before) << c.name;
  }
}

TEST(Signature, ReadsTheSignedBytesAsWritten) {
  // Member names in other letter case, and a payload that is not in our own
  // compact form, are both accepted: the signed bytes are parsed as they are.
  KeyPair keys = mustKeys();
  Envelope parts;
  ASSERT_TRUE(json::parse(*signPayload("{ \"SCHEMA\" : 3 }", keys.Private), parts));
  // Built by hand because `json::indented` would write the usual member names. Base64 text holds
  // no quotes or backslashes, so it can be pasted into JSON unescaped.
  std::string env =
      "{\"Payload\": \"" + parts.Payload + "\", \"SIGNATURE\": \"" + parts.Signature + "\"}";
  Config cfg;
  auto s = Verify(env, keys.Public, cfg);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(cfg.Schema, 3);
}

TEST(Signature, RefusesBadPrivateKeys) {
  KeyPair keys = mustKeys();
  // 64 bytes: the seed, then the public half. The cases below break the length, the encoding or
  // the agreement between the halves. The flipped bit keeps both length and encoding valid, so it
  // is refused only if the public half is checked against the seed; `substr(1)` leaves 87
  // characters, which is not a multiple of four.
  std::string raw = *base64Decode(keys.Private);
  struct Case {
    const char* name;
    std::string key;
  } cases[] = {
      {"empty", ""},
      {"seed alone", base64Encode(raw.substr(0, 32))},
      {"public half not of the seed", base64Encode(flipLastBit(raw))},
      {"not base64", keys.Private.substr(1)},
      {"public key", keys.Public},
  };
  for (const auto& c : cases) {
    auto env = Sign(sampleConfig(), c.key);
    ASSERT_FALSE(env) << c.name;
    EXPECT_EQ(env.error().message(), kBadPrivateKey) << c.name;
  }
}

TEST(Signature, NewKeysAreFreshAndConsistent) {
  KeyPair a = mustKeys();
  KeyPair b = mustKeys();
  EXPECT_NE(a.Private, b.Private);
  // 32 bytes encode to 44 characters and 64 bytes to 88, padding included.
  EXPECT_EQ(a.Public.size(), 44u);
  EXPECT_EQ(a.Private.size(), 88u);
  // The public key is the private text's last 32 bytes.
  EXPECT_EQ(base64Decode(a.Private)->substr(32), *base64Decode(a.Public));
}

// ---- digests and the cancellable reader ----

TEST(Digest, KnownFiles) {
  TempDir dir;
  struct Case {
    std::string content;
    std::string_view sha256;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // Spans several copy buffers.
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    // The same name is reused, so each round digests a file that replaced the previous content.
    std::string path = dir.write("f", c.content);
    auto d = DigestContext(Ctx::background(), path);
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(d->SHA256, c.sha256);
    EXPECT_EQ(d->Size, static_cast<std::int64_t>(c.content.size()));
  }
}

TEST(Digest, MissingFileIsAnError) {
  TempDir dir;
  auto d = DigestContext(Ctx::background(), dir.file("absent"));
  ASSERT_FALSE(d);
  // The code must survive the trip through `DigestContext`, so that callers can tell an absent
  // file from other failures.
  EXPECT_TRUE(d.error().is(Code::NotFound));
}

TEST(Digest, CancelledBeforeStartReadsNothing) {
  TempDir dir;
  std::string path = dir.file("big");
  {
    // Creates an empty file first, since `resize_file` needs an existing one.
    std::ofstream(path).close();
    std::filesystem::resize_file(path, 64 << 20);  // sparse 64 MiB
  }
  Ctx ctx = Ctx::withCancel(Ctx::background());
  ctx.cancel();
  auto d = DigestContext(ctx, path);
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().is(Code::Canceled));
}

TEST(Digest, CancelledWhileReadingStopsBeforeTheEnd) {
  // A large sparse file reads fast but not in the moment the cancellation
  // takes to arrive: the digest can only stop early by noticing it.
  TempDir dir;
  std::string path = dir.write("large.bin", "");
  // The shift is done in `std::uintmax_t` because 8 << 30 does not fit a 32-bit `int`. The result
  // is 8 GiB of hole that takes almost no disk space.
  std::filesystem::resize_file(path, std::uintmax_t{8} << 30);
  Ctx ctx = Ctx::withCancel(Ctx::background());
  // Declared after `ctx`, so it is destroyed and joined first; the thread uses `ctx` by reference
  // and must not outlive it.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ctx.cancel();
  });
  auto d = DigestContext(ctx, path);
  ASSERT_FALSE(d) << d->Size;
  EXPECT_TRUE(d.error().is(Code::Canceled));
}

// Opening a pipe for reading normally blocks until a writer appears, and none ever does here: a
// digest that simply opened the path would hang the test.
TEST(Digest, NamedPipeIsRefusedWithoutWaiting) {
  TempDir dir;
  std::string path = dir.file("fifo");
  ASSERT_TRUE(platform::makeFifo(path, 0600));
  auto d = DigestContext(Ctx::background(), path);
  EXPECT_FALSE(d);
}

TEST(Digest, ReaderAsksTheContextBeforeEveryRead) {
  for (bool deadline : {false, true}) {
    // A timeout of minus one hour has already expired, so that round expects the very first read
    // to fail. The other round cancels after two good reads.
    Ctx ctx = deadline ? Ctx::withTimeout(Ctx::background(), std::chrono::hours(-1))
                       : Ctx::withCancel(Ctx::background());
    int calls = 0;
    // Hands out one byte per call whatever the buffer size, and counts its calls, which shows
    // whether the wrapper reached the source at all.
    ContextReader r = contextReader(ctx, [&](char* buf, std::size_t n) -> Result<std::size_t> {
      ++calls;
      buf[0] = 'x';
      return n < 1 ? n : 1;
    });
    char buf[4];
    if (!deadline) {
      ASSERT_EQ(*r.read(buf, sizeof buf), 1u);
      ASSERT_EQ(*r.read(buf, sizeof buf), 1u);
      ctx.cancel();
    }
    int before = calls;
    auto got = r.read(buf, sizeof buf);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(deadline ? Code::DeadlineExceeded : Code::Canceled));
    // The count stays at 2 in the cancel round and at 0 in the deadline round: the context is
    // asked first and the source is not touched.
    EXPECT_EQ(calls, before);
  }
}

TEST(Digest, ParallelCallersAgree) {
  TempDir dir;
  std::string content(3 << 20, '\0');
  // A fixed seed gives the same 3 MiB on each run, so a failure can be repeated.
  std::mt19937 gen(3);
  for (auto& c : content)
    c = static_cast<char>(gen());
  std::string path = dir.write("f", content);
  std::string want = DigestContext(Ctx::background(), path)->SHA256;
  std::atomic<int> agree{0};
  {
    // The inner block joins the threads when the vector is destroyed, so `agree` is final when it
    // is read: 8 threads times 4 digests give 32.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([&] {
        for (int j = 0; j < 4; ++j) {
          auto d = DigestContext(Ctx::background(), path);
          // `d` is tested first because its members may be read only on success. A failed or
          // differing digest just leaves the count short of 32.
          if (d && d->SHA256 == want && d->Size == static_cast<std::int64_t>(content.size()))
            ++agree;
        }
      });
  }
  EXPECT_EQ(agree.load(), 32);
}

// ---- the key file ----

class Keys : public ::testing::Test {
 protected:
  // The old value is copied into a string before `setenv`, which may invalidate the pointer that
  // `getenv` returned.
  void SetUp() override {
    if (const char* old = std::getenv("XDG_CONFIG_HOME")) saved_ = old;
    ::setenv("XDG_CONFIG_HOME", config_.str().c_str(), 1);
  }
  // Tells a variable that was unset from one that was set to an empty string, and restores either
  // state for the tests that follow.
  void TearDown() override {
    if (saved_)
      ::setenv("XDG_CONFIG_HOME", saved_->c_str(), 1);
    else
      ::unsetenv("XDG_CONFIG_HOME");
  }

  // Key protection depends on this folder: what was protected under one configuration folder does
  // not open under another. The key files themselves go to `data_`.
  TempDir config_;
  TempDir data_;
  std::optional<std::string> saved_;
};

TEST_F(Keys, ProtectedFileRoundTrips) {
  KeyPair keys = mustKeys();
  auto file = keyFileForNewKeys(keys.Public, keys.Private);
  ASSERT_TRUE(file) << file.error().message();
  std::string path = data_.file("publisher-keys.json");
  ASSERT_TRUE(WriteJSON(path, *file));

  std::string text = slurp(path);
  EXPECT_TRUE(text.starts_with("{\n  \"private\": \"")) << text;
  EXPECT_LT(text.find("\"private\""), text.find("\"public\""));
  EXPECT_EQ(text.find(keys.Private), std::string::npos);  // never stored in the clear
  EXPECT_EQ(file->Public, keys.Public);

  auto back = readKeyFile(path);
  ASSERT_TRUE(back) << back.error().message();
  // The stored private text is protected, yet `readKeyFile` returns the original pair, so callers
  // can pass it straight to `Sign`.
  EXPECT_EQ(*back, keys);
}

TEST_F(Keys, PlainPrivateKeyIsReadAsIs) {
  KeyPair keys = mustKeys();
  std::string path = data_.file("publisher-keys.json");
  // Bypasses `keyFileForNewKeys`, so the file holds the private key as plain base64, and reading
  // must accept that form as well.
  ASSERT_TRUE(WriteJSON(path, KeyFile{keys.Private, keys.Public}));
  auto back = readKeyFile(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, keys);
}

TEST_F(Keys, UnusableValuesAreKeptSoSigningFails) {
  KeyPair keys = mustKeys();
  // A key protected for someone else (another config folder).
  std::string foreign;
  {
    TempDir elsewhere;
    ::setenv("XDG_CONFIG_HOME", elsewhere.str().c_str(), 1);
    // Protected while the variable points to the other folder. The variable is set back before the
    // loop, so reading happens under `config_` and cannot open this value.
    foreign = keyFileForNewKeys(keys.Public, keys.Private)->Private;
    ::setenv("XDG_CONFIG_HOME", config_.str().c_str(), 1);
  }
  // Opens fine, but is not 64 bytes.
  std::string shortBlob = base64Encode(*platform::protectData(std::string(32, 'k')));

  // Four ways to be unusable: not base64, base64 that is no protected blob, a blob from another
  // folder, and a blob that opens to 32 bytes.
  for (const std::string& stored :
       {std::string("not base64!"), base64Encode("ten bytes!"), foreign, shortBlob}) {
    std::string path = data_.file("publisher-keys.json");
    ASSERT_TRUE(WriteJSON(path, KeyFile{stored, keys.Public}));
    auto back = readKeyFile(path);
    // Reading still succeeds and returns the stored text unchanged, so the value is not lost; the
    // error comes later, when `Sign` refuses it as a key.
    ASSERT_TRUE(back) << stored;
    EXPECT_EQ(back->Private, stored);
    EXPECT_EQ(back->Public, keys.Public);
    auto env = Sign(sampleConfig(), back->Private);
    ASSERT_FALSE(env) << stored;
    EXPECT_EQ(env.error().message(), kBadPrivateKey);
  }
}

TEST_F(Keys, MissingFileOrMembersGiveEmptyKeys) {
  auto none = readKeyFile(data_.file("absent.json"));
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, KeyPair{});

  // The absent private member becomes an empty string, and the public text is returned without a
  // check that it is a real key.
  std::string path = data_.write("publisher-keys.json", R"({"public": "abc"})");
  auto partial = readKeyFile(path);
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->Private, "");
  EXPECT_EQ(partial->Public, "abc");
}

TEST_F(Keys, CorruptFileIsAnErrorNotAnEmptyPair) {
  // The JSON breaks off inside a string. Unlike an absent file this is an error, so a damaged file
  // cannot pass for one without keys.
  std::string path = data_.write("publisher-keys.json", "{\"private\": \"abc");
  auto r = readKeyFile(path);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("Файл ключей подписи повреждён: "))
      << r.error().message();
}

TEST_F(Keys, NewKeyFileNeedsAWholePrivateKey) {
  KeyPair keys = mustKeys();
  // The first 32 bytes are the seed alone. It is valid base64, so it is the length that gets it
  // refused before anything is protected.
  auto r = keyFileForNewKeys(keys.Public, base64Encode(base64Decode(keys.Private)->substr(0, 32)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kBadPrivateKey);
}

}  // namespace
}  // namespace kelvo
