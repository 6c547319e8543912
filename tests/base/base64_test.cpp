/*
 * Checks the base64 encoder and decoder against fixed vectors, OpenSSL's output and each other.
 * The helpers supply repeatable pseudo-random bytes and a second encoding to compare with. Later
 * tests feed the decoder broken lines, malformed text and a long text altered at each position in
 * turn. A decode result is tested for success before it is dereferenced.
 */
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "base/base64.h"

namespace kelvo {
namespace {

std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s)
    c = static_cast<char>(gen());
  return s;
}

// Independent reference for the encoding.
std::string opensslEncode(std::string_view in) {
  // Each started group of 3 bytes becomes 4 characters, and EVP_EncodeBlock also writes a
  // terminating NUL that its return value leaves out: 4 bytes need 8 + 1, and the resize below
  // trims to 8.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

TEST(Base64, KnownVectorsBothWays) {
  struct Case {
    std::string_view plain, text;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"},
               {std::string_view("\xff\xfe\x00", 3), "//4A"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(c.plain), c.text);
    auto d = base64Decode(c.text);
    ASSERT_TRUE(d) << c.text;
    EXPECT_EQ(*d, c.plain);
  }
}

TEST(Base64, RoundTripsEveryLengthAndMatchesReference) {
  for (std::size_t n = 0; n < 200; ++n) {
    std::string data = randomBytes(n, static_cast<unsigned>(n));
    std::string text = base64Encode(data);
    ASSERT_EQ(text, opensslEncode(data)) << n;
    auto d = base64Decode(text);
    ASSERT_TRUE(d) << n;
    ASSERT_EQ(*d, data) << n;
  }
}

TEST(Base64, AppendKeepsWhatIsThere) {
  std::string out = "x:";
  base64Append(out, "foob");
  EXPECT_EQ(out, "x:Zm9vYg==");
}

TEST(Base64, LineBreaksAreSkippedAnywhere) {
  struct Case {
    std::string_view text, plain;
  } cases[] = {
      {"Zm9v\r\nYmFy", "foobar"}, {"Zm9vYmFy\n", "foobar"}, {"\r\n", ""},
      {"Z\nm\r9\nv", "foo"},      {"Zg=\n=", "f"},          {"Zg==\r\n\n", "f"},
  };
  for (const auto& c : cases) {
    auto d = base64Decode(c.text);
    ASSERT_TRUE(d) << c.text;
    EXPECT_EQ(*d, c.plain) << c.text;
  }
}

TEST(Base64, WrappedLargeInputDecodes) {
  std::string data = randomBytes(1 << 20, 7);
  std::string flat = base64Encode(data);
  std::string wrapped;
  // 76 is a multiple of 4, so these breaks fall between groups; breaks inside a group are left to
  // the other tests.
  for (std::size_t i = 0; i < flat.size(); i += 76)
    wrapped += flat.substr(i, 76) + "\r\n";
  auto d = base64Decode(wrapped);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, data);
}

TEST(Base64, RefusesEverythingButTheCanonicalForm) {
  // Zh== fails because h is 33 (100001) and its low four bits lie beyond the single decoded byte;
  // g is 32 (100000), so Zg== passes.
  std::string_view cases[] = {
      "Z",         "Zg",         "Zg=",      "Zm9vY",      // not whole groups
      "Zg==Zg==",  "Zg==\nZg",   "Zm8=x",                  // data after padding
      "=Zg=",      "Z===",       "====",     "Zm=v",       // padding out of place
      "Zm9v YmFy", "Zm9v\tYmFy", "Zm9v-_==", "Zm9vYmFy.",  // outside the alphabet
      "Zh==",      "Zm9=",                                 // unused bits set
  };
  for (std::string_view text : cases) {
    auto d = base64Decode(text);
    ASSERT_FALSE(d) << text;
    EXPECT_EQ(d.error().message(), "Некорректные данные base64");
  }
  // The explicit length keeps the NUL in the view; without it the text would end at a valid Zg==.
  EXPECT_FALSE(base64Decode(std::string_view("Zg==\0", 5)));
}

// Long texts go through the wide decoding path in blocks: a character it
// must not take, wherever it stands, is handled as in a short text.
TEST(Base64, EveryPositionOfALongText) {
  // 300 divides by 3, so the 400 characters hold no padding and each substituted character is a
  // real change.
  std::string data = randomBytes(300, 11);
  const std::string text = base64Encode(data);
  for (std::size_t at = 0; at < text.size(); ++at) {
    SCOPED_TRACE(at);
    for (char bad : {'-', '=', ' ', '\x80', '\0'}) {
      if (bad == '=' && at + 1 == text.size()) continue;  // may be a valid ending
      std::string t = text;
      t[at] = bad;
      EXPECT_FALSE(base64Decode(t));
    }
    std::string wrapped = text.substr(0, at) + "\r\n" + text.substr(at);
    auto d = base64Decode(wrapped);
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, data);
    // The source starts two bytes into the buffer that receives the output, so the decoder must
    // cope with overlapping ranges; only the first n bytes are the result.
    std::string inPlace = "ab" + wrapped;
    auto n = base64DecodeInPlace(inPlace.data(), std::string_view(inPlace).substr(2));
    ASSERT_TRUE(n);
    EXPECT_EQ(inPlace.substr(0, *n), data);
  }
}

}  // namespace
}  // namespace kelvo
