/*
 * Pins down the rules for an upload profile: which connection fields, remote folders and public
 * addresses are accepted, the exact message for each refusal, and how passwords are kept between
 * saves. The address and validation tests compare plain results and touch no environment. The
 * password tests share a fixture that points XDG_CONFIG_HOME at a temporary folder, so the secret
 * behind the stored passwords differs from test to test. In the save test, the settings returned
 * by one call are passed to the next as the previous state, which is the only route by which a
 * stored password can survive an edit.
 */
#include "publisher/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "support/temp_dir.h"
#include "updater/rules.h"

namespace kelvo::publisher {
namespace {

using testing::TempDir;

// A profile that passes validation for any supported protocol, so a case can spoil just the field
// it is about. The port is taken as 64 bits so that 65536 reaches the range check instead of
// wrapping to 0. The ID is fixed, which makes two results count as the same profile when saved.
UploadServer profile(std::string protocol, std::string host, std::int64_t port) {
  UploadServer s;
  s.ID = "p1";
  s.Protocol = std::move(protocol);
  s.Host = std::move(host);
  s.Port = port;
  s.Username = "user";
  s.Fingerprint = "SHA256:abc";
  return s;
}

// Turns the result into plain text, so accepted and refused profiles go through the same
// comparison.
std::string check(const UploadServer& s) {
  auto r = ValidateConnection(s);
  return r ? "" : r.error().message();
}

TEST(ValidateConnection, RulesInOrder) {
  // One message covers every host refusal in the table. Colons alone do not decide: "::1" passes
  // as an IPv6 address, while "example.com:21" and "[::1]:21" are refused for carrying a port.
  const std::string kHost = "Укажите хост без протокола, пути и порта";
  struct Case {
    std::string name;
    UploadServer s;
    std::string want;
  };
  // Takes the profile by value and edits the copy, so the shared ftp profile stays intact for the
  // rows after it.
  auto with = [](UploadServer s, auto change) {
    change(s);
    return s;
  };
  UploadServer ftp = profile("ftp", "example.com", 21);
  std::vector<Case> cases = {
      {"plain ftp", ftp, ""},
      {"capital protocol", profile("FTP", "example.com", 21), "Выберите FTP, FTPS или SFTP"},
      {"unknown protocol", profile("http", "example.com", 21), "Выберите FTP, FTPS или SFTP"},
      {"empty host", profile("ftp", "  ", 21), kHost},
      {"host with port", profile("ftp", "example.com:21", 21), kHost},
      {"host with scheme", profile("ftp", "ftp://example.com", 21), kHost},
      {"host with user", profile("ftp", "user@example.com", 21), kHost},
      {"host with path", profile("ftp", "example.com/updates", 21), kHost},
      {"host with tab", profile("ftp", "example\t.com", 21), kHost},
      {"bare ipv6", profile("ftp", "::1", 21), ""},
      {"bracketed ipv6", profile("ftp", "[2001:db8::1]", 21), ""},
      {"ipv6 with zone", profile("ftp", "fe80::1%eth0", 21), kHost},
      {"bracketed ipv6 with port", profile("ftp", "[::1]:21", 21), kHost},
      {"port 0", profile("ftp", "example.com", 0), "Порт должен быть от 1 до 65535"},
      {"port 65536", profile("ftp", "example.com", 65536), "Порт должен быть от 1 до 65535"},
      {"port 1", profile("ftp", "example.com", 1), ""},
      {"port 65535", profile("ftp", "example.com", 65535), ""},
      {"user of one space", with(ftp, [](auto& s) { s.Username = " "; }), ""},
      {"empty user", with(ftp, [](auto& s) { s.Username = ""; }), "Укажите имя пользователя"},
      {"user with line break", with(ftp, [](auto& s) { s.Username = "a\nb"; }),
       "Укажите имя пользователя"},
      {"password with line break", with(ftp, [](auto& s) { s.Password = "a\r\nUSER x"; }),
       "Пароль содержит неподдерживаемые символы"},
      {"password with nul", with(ftp, [](auto& s) { s.Password = std::string("a\0b", 3); }),
       "Пароль содержит неподдерживаемые символы"},
      {"ftp ignores fingerprint", with(ftp, [](auto& s) { s.Fingerprint = "junk"; }), ""},
      {"sftp without fingerprint",
       with(profile("sftp", "example.com", 22), [](auto& s) { s.Fingerprint = ""; }),
       "Получите и проверьте SHA-256 отпечаток SFTP-сервера"},
      {"sftp lower-case prefix",
       with(profile("sftp", "example.com", 22), [](auto& s) { s.Fingerprint = "sha256:abc"; }),
       "Получите и проверьте SHA-256 отпечаток SFTP-сервера"},
      {"sftp", profile("sftp", "example.com", 22), ""},
      // The first failing rule decides.
      {"protocol before host", profile("FTPS", "a/b", 0), "Выберите FTP, FTPS или SFTP"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(check(c.s), c.want) << c.name;
}

// Repeated and trailing slashes are dropped, so "/public_html//updates/" becomes
// "/public_html/updates", while "//" still leaves the root "/". Dot segments are refused rather
// than resolved: "/a/../b" does not turn into "/b". A backslash or a line break gets the same
// message as a relative path.
TEST(RemoteRoot, NormalisesOrRefuses) {
  const std::string kAbs = "Удалённая папка должна начинаться с /, например /public_html/updates";
  const std::string kDots = "Удалённая папка не должна содержать . или ..";
  struct Case {
    std::string in, out, err;
  } cases[] = {
      {"/", "/", ""},
      {"//", "/", ""},
      {"/public_html//updates/", "/public_html/updates", ""},
      {"/a/b", "/a/b", ""},
      {"", "", kAbs},
      {"public_html", "", kAbs},
      {"/a\\b", "", kAbs},
      {"/a\nb", "", kAbs},
      {"/a/./b", "", kDots},
      {"/a/../b", "", kDots},
      {"/..", "", kDots},
  };
  for (const auto& c : cases) {
    auto r = RemoteRoot(c.in);
    if (c.err.empty()) {
      // Must be an ASSERT: the next line dereferences the result, which holds no value after a
      // failure.
      ASSERT_TRUE(r) << c.in << ": " << r.error().message();
      EXPECT_EQ(*r, c.out) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message(), c.err) << c.in;
    }
  }
}

// The result ends without a slash, whether the input had three or none, so a file path starting
// with "/" can be appended directly.
TEST(PublicRoot, TrimsSlashesAndRefusesExtras) {
  const std::string kParts = "Публичный адрес папки указывается без пароля, параметров и #";
  EXPECT_EQ(PublicRoot("https://cdn.example.com/updates///").value(),
            "https://cdn.example.com/updates");
  EXPECT_EQ(PublicRoot("https://cdn.example.com").value(), "https://cdn.example.com");
  EXPECT_EQ(PublicRoot("http://127.0.0.1:8080/u/").value(), "http://127.0.0.1:8080/u");
  EXPECT_EQ(PublicRoot("https://cdn.example.com/u?x=1").error().message(), kParts);
  EXPECT_EQ(PublicRoot("https://cdn.example.com/u#top").error().message(), kParts);
  // Even empty, they would swallow the file paths appended to the address.
  EXPECT_EQ(PublicRoot("https://cdn.example.com/u?").error().message(), kParts);
  EXPECT_EQ(PublicRoot("https://cdn.example.com/u#").error().message(), kParts);
  // A user part is refused by the address rule already, or by this one.
  EXPECT_FALSE(PublicRoot("https://me:pw@cdn.example.com/u"));
  // Plain HTTP is for the local machine only.
  auto plain = PublicRoot("http://cdn.example.com/u");
  ASSERT_FALSE(plain);
  // Comparing with CheckURL's own message shows that its error is passed on unchanged, without
  // fixing the wording here.
  EXPECT_EQ(plain.error().message(), CheckURL("http://cdn.example.com/u").error().message());
}

// An IPv6 address needs brackets to keep its colons apart from the port's. Both "::1" and "[::1]"
// give "[::1]:22", so existing brackets are not doubled.
TEST(Address, BracketsOnlyIPv6) {
  EXPECT_EQ(address(profile("sftp", "[::1]", 22)), "[::1]:22");
  EXPECT_EQ(address(profile("sftp", "::1", 22)), "[::1]:22");
  EXPECT_EQ(address(profile("ftp", "ftp.example.com", 21)), "ftp.example.com:21");
  EXPECT_EQ(address(profile("ftp", "127.0.0.1", 2121)), "127.0.0.1:2121");
}

// Each test works under its own per-user secret.
class Secrets : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied before the variable is overwritten, because setenv may invalidate the pointer getenv
    // returned.
    if (const char* old = std::getenv("XDG_CONFIG_HOME")) saved_ = old;
    use(home_);
  }
  // Restores the variable for later tests in the same process. One that was unset is removed
  // again, since unset and empty are different states.
  void TearDown() override {
    if (saved_)
      ::setenv("XDG_CONFIG_HOME", saved_->c_str(), 1);
    else
      ::unsetenv("XDG_CONFIG_HOME");
  }
  static void use(const TempDir& d) { ::setenv("XDG_CONFIG_HOME", d.str().c_str(), 1); }
  TempDir home_;
  std::optional<std::string> saved_;
};

TEST_F(Secrets, ProtectRoundTripsAndStaysPrivateToTheUser) {
  EXPECT_EQ(ProtectPassword("").value(), "");
  EXPECT_EQ(UnprotectPassword("").value(), "");
  EXPECT_EQ(UnprotectPassword("").value(), "");
  std::string stored = ProtectPassword("пароль 1").value();
  // The stored form must not show the password as readable text.
  EXPECT_EQ(stored.find("пароль"), std::string::npos);
  EXPECT_EQ(UnprotectPassword(stored).value(), "пароль 1");
  EXPECT_FALSE(UnprotectPassword("not base64!"));

  // Another user's secret cannot open the blob.
  TempDir other;
  // Switching the folder takes effect on the next call, so the secret cannot be cached for the
  // life of the process. Switching back below opens the same blob again, so the failed attempt
  // left the first secret usable.
  use(other);
  EXPECT_FALSE(UnprotectPassword(stored));
  use(home_);
  EXPECT_EQ(UnprotectPassword(stored).value(), "пароль 1");
}

// The selected name matches no profile ID on purpose: saving is expected to carry it and the flag
// through unchanged.
UploadSettings listOf(std::vector<UploadServer> servers) {
  UploadSettings u;
  u.AfterPack = true;
  u.Selected = "whatever";
  u.Servers = List<UploadServer>(std::move(servers));
  return u;
}

TEST_F(Secrets, SaveSecretsKeepsOnlyProtectedPasswords) {
  UploadServer base = profile("ftps", "ftp.example.com", 21);
  UploadServer typed = base;
  typed.Password = "secret";
  typed.ProtectedPassword = "forged";  // never taken from the interface
  // With no previous settings there is nothing to carry over, so the stored password can come only
  // from the typed one.
  UploadSettings first = SaveSecrets(listOf({typed}), {}).value();
  ASSERT_EQ(first.Servers.size(), 1u);
  EXPECT_TRUE(first.AfterPack);
  EXPECT_EQ(first.Selected, "whatever");
  const std::string stored = first.Servers[0].ProtectedPassword;
  EXPECT_TRUE(first.Servers[0].HasPassword);
  EXPECT_EQ(first.Servers[0].Password, "");
  EXPECT_EQ(UnprotectPassword(stored).value(), "secret");

  // A stored password is kept only while ID, protocol, host, port and user name all still match,
  // with letter case ignored in the host. Without this, editing the host would send the old
  // password to a different server.
  struct Case {
    std::string name;
    std::function<void(UploadServer&)> edit;
    bool keeps;
  } cases[] = {
      {"unchanged", [](UploadServer&) {}, true},
      {"host letter case", [](UploadServer& s) { s.Host = "FTP.Example.COM"; }, true},
      {"port", [](UploadServer& s) { s.Port = 2121; }, false},
      {"protocol", [](UploadServer& s) { s.Protocol = "ftp"; }, false},
      {"user", [](UploadServer& s) { s.Username = "other"; }, false},
      {"id", [](UploadServer& s) { s.ID = "p2"; }, false},
      {"host", [](UploadServer& s) { s.Host = "ftp2.example.com"; }, false},
      {"forget", [](UploadServer& s) { s.ClearPassword = true; }, false},
      {"typed and forget",
       [](UploadServer& s) {
         // A request to forget wins over a password typed in the same edit, so neither the old nor
         // the new one is stored.
         s.Password = "new";
         s.ClearPassword = true;
       },
       false},
  };
  for (const auto& c : cases) {
    // The edit starts from a profile without any password, so one found after saving was taken
    // from the previous settings.
    UploadServer edited = base;
    c.edit(edited);
    UploadSettings saved = SaveSecrets(listOf({edited}), first).value();
    const UploadServer& s = saved.Servers[0];
    EXPECT_EQ(s.ProtectedPassword.empty(), !c.keeps) << c.name;
    if (c.keeps) {
      EXPECT_EQ(s.ProtectedPassword, stored) << c.name;
    }
    EXPECT_EQ(s.HasPassword, c.keeps) << c.name;
    EXPECT_EQ(s.Password, "") << c.name;
    // The request to forget applies to one save and must not remain in the settings.
    EXPECT_FALSE(s.ClearPassword) << c.name;
  }

  // A newly typed password replaces the stored one.
  UploadServer retyped = base;
  retyped.Password = "next";
  auto again = SaveSecrets(listOf({retyped}), first).value();
  EXPECT_EQ(UnprotectPassword(again.Servers[0].ProtectedPassword).value(), "next");
  // Connection fields are not checked here.
  UploadServer broken = base;
  broken.Port = 0;
  EXPECT_TRUE(SaveSecrets(listOf({broken}), first));
}

TEST_F(Secrets, SaveSecretsRefusesBadLists) {
  std::vector<UploadServer> many;
  // Distinct IDs leave the count as the only reason to refuse. 21 profiles fail, and the same list
  // with one removed passes at exactly 20.
  for (int i = 0; i < 21; ++i) {
    UploadServer s = profile("ftp", "h", 21);
    s.ID = "id" + std::to_string(i);
    many.push_back(s);
  }
  EXPECT_EQ(SaveSecrets(listOf(many), {}).error().message(), "Допускается до 20 профилей хостинга");
  many.pop_back();
  EXPECT_TRUE(SaveSecrets(listOf(many), {}));

  UploadServer a = profile("ftp", "h", 21);
  // The same ID twice is refused with the message used for a missing one.
  EXPECT_EQ(SaveSecrets(listOf({a, a}), {}).error().message(), "Некорректный ID профиля хостинга");
  a.ID = "";
  EXPECT_EQ(SaveSecrets(listOf({a}), {}).error().message(), "Некорректный ID профиля хостинга");
}

}  // namespace
}  // namespace kelvo::publisher
