/*
 * Exercises protectData and unprotectData against a key file in the config folder that
 * XDG_CONFIG_HOME names. The fixture points that variable at a fresh temporary folder for each
 * test and restores it afterwards, so a test starts without a key. Protecting non-empty data
 * creates the key on first use, and later calls find it through the variable, which lets a test
 * act as another user by switching folders. The variable belongs to the whole process, so it must
 * not change while other threads are running.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/platform.h"
#include "support/temp_dir.h"

namespace kelvo {
namespace {

using platform::protectData;
using platform::unprotectData;
using testing::slurp;
using testing::TempDir;

// Points the user's config folder at a temporary one for the test.
class Protect : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old value has to be copied before useConfig overwrites it.
    if (const char* old = std::getenv("XDG_CONFIG_HOME")) saved_ = old;
    useConfig(home_);
  }
  void TearDown() override {
    if (saved_)
      ::setenv("XDG_CONFIG_HOME", saved_->c_str(), 1);
    else
      ::unsetenv("XDG_CONFIG_HOME");
  }
  static void useConfig(const TempDir& dir) { ::setenv("XDG_CONFIG_HOME", dir.str().c_str(), 1); }
  static std::string keyPath(const TempDir& dir) {
    return dir.file("KelvoOwnLauncher/.protect-key");
  }
  static unsigned mode(const std::string& path) {
    std::error_code ec;
    auto perms = std::filesystem::status(path, ec).permissions();
    EXPECT_FALSE(ec) << path;
    return static_cast<unsigned>(perms & std::filesystem::perms::mask);
  }

  TempDir home_;
  // Empty when the variable was not set, which TearDown must tell from a variable set to an empty
  // string.
  std::optional<std::string> saved_;
};

TEST_F(Protect, RoundTrips) {
  // The explicit length keeps the zero bytes; without it the string would end at the first one and
  // be empty.
  std::string binary("\0key\0\xff bytes", 12);
  std::string large(100000, '\0');
  std::mt19937 gen(1);
  for (auto& c : large)
    c = static_cast<char>(gen());
  for (const std::string& plain : {std::string("x"), binary, std::string(64, 'k'), large}) {
    auto blob = protectData(plain);
    ASSERT_TRUE(blob) << blob.error().message();
    // The overhead is fixed: 1 byte becomes 30, 64 become 93.
    EXPECT_EQ(blob->size(), plain.size() + 29);
    // Not in the clear (a single byte may turn up by chance).
    if (plain.size() >= 8) {
      EXPECT_EQ(blob->find(plain), std::string::npos);
    }
    auto back = unprotectData(*blob);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, plain);
  }
  // A fresh nonce each time: equal secrets give unrelated blobs.
  EXPECT_NE(*protectData("same"), *protectData("same"));
}

TEST_F(Protect, EmptyStaysEmptyWithoutMakingAKey) {
  auto blob = protectData("");
  ASSERT_TRUE(blob);
  EXPECT_EQ(*blob, "");
  auto plain = unprotectData("");
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "");
  EXPECT_FALSE(std::filesystem::exists(keyPath(home_)));
}

TEST_F(Protect, KeyFileIsPrivateAndKept) {
  ASSERT_TRUE(protectData("secret"));
  std::string path = keyPath(home_);
  EXPECT_EQ(mode(path), 0600u);
  EXPECT_EQ(mode(home_.file("KelvoOwnLauncher")), 0700u);
  std::string key = slurp(path);
  EXPECT_EQ(key.size(), 32u);

  ASSERT_TRUE(protectData("again"));
  EXPECT_EQ(slurp(path), key);
  // Only the key itself is left in the folder (no temporary files).
  auto entries = std::distance(std::filesystem::directory_iterator(home_.file("KelvoOwnLauncher")),
                               std::filesystem::directory_iterator());
  EXPECT_EQ(entries, 1);

  // Loosened permissions are tightened again on use.
  ASSERT_TRUE(platform::setMode(path, 0644));
  // protectData itself resets the mode, with the key's content already in place.
  ASSERT_TRUE(protectData("x"));
  EXPECT_EQ(mode(path), 0600u);
}

TEST_F(Protect, DamagedKeyFileIsRefusedNotReplaced) {
  std::string path = home_.write("KelvoOwnLauncher/.protect-key", "short");
  // The mode is that of a good key, so the five-byte content is all that is wrong. A replacement
  // key could not open blobs made with the old one.
  ASSERT_TRUE(platform::setMode(path, 0600));
  EXPECT_FALSE(protectData("secret"));
  EXPECT_EQ(slurp(path), "short");
}

TEST_F(Protect, DamagedBlobsAreRefused) {
  const std::string plain = "hosting password";
  std::string blob = *protectData(plain);

  // Every single byte matters: version, nonce, ciphertext and tag.
  for (std::size_t i = 0; i < blob.size(); ++i) {
    // Each round flips one bit in a fresh copy, so no byte is covered by damage to another.
    std::string bad = blob;
    bad[i] = static_cast<char>(bad[i] ^ 0x01);
    auto r = unprotectData(bad);
    ASSERT_FALSE(r) << "byte " << i;
    EXPECT_EQ(r.error().message(), "Защищённые данные повреждены или созданы другим пользователем");
  }
  // 28 is one byte short of the fixed overhead, 29 leaves no room for any ciphertext, and the last
  // length drops only the final byte.
  for (std::size_t len : {std::size_t{1}, std::size_t{28}, std::size_t{29}, blob.size() - 1})
    EXPECT_FALSE(unprotectData(blob.substr(0, len))) << len;
  EXPECT_FALSE(unprotectData(blob + "x"));
}

TEST_F(Protect, BlobOpensOnlyWithItsOwnKey) {
  std::string blob = *protectData("secret");

  TempDir other;
  useConfig(other);
  EXPECT_FALSE(unprotectData(blob));
  // Reading does not create a key for the other user.
  EXPECT_FALSE(std::filesystem::exists(keyPath(other)));
  // This gives the second user a key. The blob was refused before for want of one; now it must be
  // refused under a wrong one.
  std::string otherBlob = *protectData("secret");
  EXPECT_FALSE(unprotectData(blob));

  useConfig(home_);
  // The key follows the folder set at the time of the call, so switching back makes the first blob
  // readable again.
  EXPECT_EQ(*unprotectData(blob), "secret");
  EXPECT_FALSE(unprotectData(otherBlob));
}

TEST_F(Protect, ConcurrentFirstUseSharesOneKey) {
  constexpr int kThreads = 8;
  // Sized up front so that each thread writes only its own element and needs no lock.
  std::vector<Result<std::string>> blobs(kThreads);
  {
    // The jthreads join at the end of this block, so the results are read only once all are
    // written.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&blobs, i] { blobs[i] = protectData("secret " + std::to_string(i)); });
  }
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_TRUE(blobs[i]) << blobs[i].error().message();
    auto plain = unprotectData(*blobs[i]);
    ASSERT_TRUE(plain) << i;
    EXPECT_EQ(*plain, "secret " + std::to_string(i));
  }
  auto entries = std::distance(std::filesystem::directory_iterator(home_.file("KelvoOwnLauncher")),
                               std::filesystem::directory_iterator());
  // Threads that lost the race to create the key must leave no temporary files.
  EXPECT_EQ(entries, 1);
}

}  // namespace
}  // namespace kelvo
