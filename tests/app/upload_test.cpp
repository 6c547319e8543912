// Uploading packages from the administrator edition to real loopback
// servers: vsftpd over explicit FTPS and OpenSSH's sshd over SFTP.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "app/app_fixture.h"
#include "app/methods.h"
#include "app/publisher.h"
#include "app/upload.h"
#include "base/json.h"
#include "publisher/fixture.h"
#include "publisher/settings.h"
#include "support/file_modes.h"
#include "updater/signature.h"

namespace kelvo::testing {
namespace {

namespace fs = std::filesystem;
using publisher::test::listFiles;
using publisher::test::profileFor;
using publisher::test::tlsArgs;

constexpr char kPublic[] = "https://cdn.example.com/updates";

// An administrator application holding a key pair and settings that point
// at a package packed from a small client.
struct AdminUpload {
  // Members are built in declaration order, so setup has to stay first: the initialiser of output
  // reads setup.root, and the constructor body then uses all of them. It is also destroyed last,
  // after the window and the application.
  AppSetup setup;
  std::unique_ptr<App> app;
  RecordingWindow window;
  KeyPair keys = NewKeys().value();
  std::string output = setup.root.file("out");

  AdminUpload() {
    app = newApp(setup.env("admin"));
    window.attach(app.get());
    app->startup(&window);
    // The keys and settings go straight into the held records, after startup, and nothing is saved
    // to disk. uploadTo relies on this: without the configuration it expects admin.json not to
    // exist at all.
    app->withHeld([&](HeldRecords& h) {
      h.keys.privateKey = keys.Private;
      h.keys.publicKey = keys.Public;
      AdminSettings& a = h.admin;
      // All four addresses differ. An upload of the interlude patch may change only the first of
      // them, and uploadTo compares the other three with their earlier values.
      a.Config = configWith("https://old.example.com/il/patch.manifest.json",
                            "https://old.example.com/il/full.manifest.json",
                            "https://old.example.com/cl/patch.manifest.json",
                            "https://old.example.com/cl/full.manifest.json");
      a.Pack.Output = output;
      a.Pack.Profile = "interlude";
      a.Pack.Kind = "patch";
      a.Upload.IncludeConfig = true;
      a.Upload.Selected = "test";
    });
  }

  // Packs a client into <output>/interlude like the pack command does.
  void pack() {
    setup.root.write("client/system/l2.exe", publisher::test::randomBytes(300000, 1));
    setup.root.write("client/system/a.dll", "library");
    setup.root.write("client/maps/x.map", publisher::test::randomBytes(70000, 2));
    // The output path must be Pack.Output followed by the profile name, because that is the folder
    // the upload looks in. The base is the old address, so a published manifest with the new base
    // must have been changed and signed again.
    PackRequest req{.Compression = "zstd-fast",
                    .ReuseArchives = true,
                    .Source = setup.root.file("client"),
                    .Output = output + "/interlude",
                    .Profile = "interlude",
                    .Kind = "patch",
                    .Version = "2026.12.15",
                    .Bases = {"https://old.example.com/il/"},
                    .Exclude = List<std::string>::emptyList(),
                    .Preserve = List<std::string>::emptyList()};
    // A failed ASSERT here leaves only pack(), not the test that called it; the test goes on with
    // whatever was packed.
    ASSERT_TRUE(Pack(Ctx::background(), keys.Private, nullptr, req));
  }

  // Makes `server` the selected profile with its password stored protected.
  void useServer(UploadServer s, const std::string& remoteRoot) {
    // The protected form and HasPassword are derived from the plain password, so both lines must
    // come before it is cleared. An empty password gives an empty protected form and HasPassword
    // false.
    s.ProtectedPassword = s.Password.empty() ? "" : publisher::ProtectPassword(s.Password).value();
    s.HasPassword = !s.Password.empty();
    s.Password.clear();
    s.RemoteRoot = remoteRoot;
    s.PublicURL = kPublic;
    // The list is replaced, not extended. The constructor has already selected "test", so the
    // given profile needs that ID to be the selected one.
    edit([&](AdminSettings& a) { a.Upload.Servers = {s}; });
  }
  template <class F>
  void edit(F f) {
    app->withHeld([&](HeldRecords& h) { f(h.admin); });
  }
  AdminSettings admin() {
    // The lambda returns by value, so the caller gets a snapshot that later edits and uploads do
    // not change.
    return app->withHeld([](HeldRecords& h) { return h.admin; });
  }

  // Runs UploadPackage to its end; the error record's message, or "".
  std::string upload() {
    // An upload can fail in two ways: the call itself is refused, or the background task sends an
    // "error" progress record. Both come back as one string, so callers compare a single message.
    // The search starts at the window's first event, so this suits one upload per window.
    auto started = UploadCommands(*app).UploadPackage();
    if (!started) return started.error().message();
    EXPECT_TRUE(window.waitForIdle());
    for (const auto& e : window.events())
      if (e.name == "progress" && e.progress().Phase == "error") return e.progress().Message;
    return "";
  }
};

// The server folder after an upload: the package files, the re-signed
// manifest and, with the configuration, launcher.json — each equal to the
// local copy left in the output folder.
void uploadTo(const std::string& kind, const std::string& protocol, bool includeConfig,
              std::vector<std::string> args = {}) {
  // Under the usual umask, what the output folder holds can be served by a
  // web server running as another user; the settings stay the owner's.
  ScopedUmask mask(022);
  TempDir dir;
  LoopbackServer server(kind, dir.str(), args);
  AdminUpload t;
  t.pack();
  // Checked before the upload as well as after it, so that a wrong mode can be traced to packing
  // or to uploading.
  EXPECT_EQ(hiddenFromOthers(t.output), std::vector<std::string>()) << "as packed";
  // "root" is the path a client gives the server and "files" is where the same folder lies on
  // disk. The doubled and trailing slashes must be folded: the files are looked for under
  // /site/updates.
  t.useServer(profileFor(server, protocol), server.get("root") + "/site//updates/");
  t.edit([&](AdminSettings& a) { a.Upload.IncludeConfig = includeConfig; });
  // Taken after the last edit, so that any later difference comes from the upload.
  const AdminSettings before = t.admin();

  ASSERT_EQ(t.upload(), "");
  const std::string files = server.get("files") + "/site/updates";
  std::vector<std::string> published = listFiles(files);
  std::vector<std::string> expected;
  // The local folder is listed after the upload and the two lists must be equal, so a partial or
  // temporary file left on the server fails the test just as a missing one does.
  for (const auto& f : listFiles(t.output + "/interlude"))
    expected.push_back("interlude/" + f);
  if (includeConfig) expected.push_back("launcher.json");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(published, expected);
  for (const auto& f : published) {
    std::string local = t.output + "/" + f;
    EXPECT_EQ(slurp(files + "/" + f), slurp(local)) << f;
  }

  Manifest m;
  // The base was changed after packing, so the signature made by pack() no longer fits.
  // Verification passes only if the manifest was signed again with the same key pair.
  ASSERT_TRUE(Verify(slurp(files + "/interlude/patch.manifest.json"), t.keys.Public, m));
  EXPECT_EQ(m.Bases, List<std::string>({std::string(kPublic) + "/interlude/"}));
  EXPECT_EQ(m.Files.size(), 3u);

  const std::string bootstrapPath = t.output + "/kelvo-bootstrap.json";
  const std::string adminPath = t.app->dataFolder() + "/admin.json";
  if (includeConfig) {
    Config c;
    ASSERT_TRUE(Verify(slurp(files + "/launcher.json"), t.keys.Public, c));
    // Pack.Kind is "patch", so only the patch address of the packed profile moves; its full
    // address and the whole second profile keep their values.
    EXPECT_EQ(c.Profiles[0].PatchURL, std::string(kPublic) + "/interlude/patch.manifest.json");
    EXPECT_EQ(c.Profiles[0].FullURL, before.Config.Profiles[0].FullURL);
    EXPECT_EQ(c.Profiles[1], before.Config.Profiles[1]);
    Bootstrap b;
    ASSERT_TRUE(json::parse(slurp(bootstrapPath), b));
    EXPECT_EQ(b.ConfigURL, std::string(kPublic) + "/launcher.json");
    EXPECT_EQ(b.PublicKey, t.keys.Public);
    // The stored and held settings point at the hosting now.
    AdminSettings stored;
    ASSERT_TRUE(json::parse(slurp(adminPath), stored));
    EXPECT_EQ(stored.ConfigURL, b.ConfigURL);
    EXPECT_EQ(stored.Config, c);
    EXPECT_EQ(t.admin(), stored);
    EXPECT_EQ(slurp(adminPath).find(server.get("password")), std::string::npos);
    // Under the umask 022 set above, an ordinary file would get 0644. The settings file has to be
    // made stricter than that explicitly.
    EXPECT_EQ(modeOf(adminPath), 0600u);
  } else {
    // Without the configuration the upload changes no settings: no bootstrap file, no admin.json,
    // and held settings equal to the snapshot.
    EXPECT_FALSE(fs::exists(bootstrapPath));
    EXPECT_FALSE(fs::exists(adminPath));
    EXPECT_EQ(t.admin(), before);
  }

  EXPECT_EQ(hiddenFromOthers(t.output), std::vector<std::string>()) << "as uploaded";

  std::vector<std::string> phases = t.window.phases();
  // The shortest good run is preparing, connecting, uploading, complete, idle. This must be an
  // ASSERT, because the checks below index from both ends. They also use the same index for phases
  // and events, so the window must hold one phase per event.
  ASSERT_GE(phases.size(), 5u);
  EXPECT_EQ(phases[0], "upload-preparing");
  EXPECT_EQ(phases[1], "upload-connecting");
  EXPECT_EQ(t.window.events()[1].progress().Message, "Подключение к test");
  EXPECT_EQ(phases[2], "uploading");
  EXPECT_EQ(phases[phases.size() - 2], "complete");
  EXPECT_EQ(phases.back(), "idle");
  EXPECT_EQ(std::count(phases.begin(), phases.end(), "complete"), 1);
  Progress done = t.window.events()[phases.size() - 2].progress();
  EXPECT_EQ(done.Message, "Пакет выгружен. Локальная копия сохранена в папке результата");
  // Done counts files, including launcher.json when it is sent, while Bytes counts their contents;
  // both must have reached their totals.
  EXPECT_EQ(done.Done, static_cast<std::int64_t>(expected.size()));
  EXPECT_EQ(done.Total, done.Done);
  EXPECT_EQ(done.Bytes, done.TotalBytes);
  EXPECT_GT(done.Bytes, 0);
}

// This test and the next differ in protocol and in the configuration switch at once, so each
// branch of uploadTo runs once.
TEST(UploadPackage, ToVsftpdOverFtpsWithTheConfiguration) {
  uploadTo("vsftpd", "ftps", true, tlsArgs());
}

TEST(UploadPackage, ToSshdOverSftpWithoutTheConfiguration) {
  uploadTo("sshd", "sftp", false);
}

// The profile's switch reaches the transfer: on (a profile stored without
// it), a second upload of the same package leaves the archives the hosting
// holds and says so; off, it sends them all again.
TEST(UploadPackage, TheProfileChoosesWhetherHeldArchivesAreSentAgain) {
  TempDir dir;
  LoopbackServer server("sshd", dir.str());
  AdminUpload t;
  t.pack();
  t.useServer(profileFor(server, "sftp"), server.get("root") + "/u");
  const std::string objects = server.get("files") + "/u/interlude/objects";
  // File names and contents are the same whether an archive was sent again or left alone, so the
  // inode number is what tells the two apart. This relies on a sent archive arriving as a new file
  // and not being written over the old one.
  auto inodes = [&] {
    std::map<std::string, ino_t> out;
    for (const auto& e : fs::directory_iterator(objects)) {
      struct stat st {};
      EXPECT_EQ(::stat(e.path().c_str(), &st), 0);
      out[e.path().filename().string()] = st.st_ino;
    }
    return out;
  };
  // Runs one more upload to its end; its messages.
  int uploads = 0;
  auto upload = [&] {
    // The window keeps the events of every upload, so the position before the call marks where
    // this upload's own messages begin.
    const std::size_t from = t.window.events().size();
    EXPECT_TRUE(UploadCommands(*t.app).UploadPackage());
    // The count of idle records is cumulative. Waiting for the first one again during the second
    // upload would return at once, before the upload had finished.
    EXPECT_TRUE(t.window.waitForIdle(++uploads));
    std::vector<std::string> said;
    const auto events = t.window.events();
    for (std::size_t i = from; i < events.size(); ++i) {
      if (events[i].name != "progress") continue;
      EXPECT_NE(events[i].progress().Phase, "error") << events[i].progress().Message;
      said.push_back(events[i].progress().Message);
    }
    return said;
  };
  auto summaries = [](const std::vector<std::string>& said) {
    return std::count_if(said.begin(), said.end(), [](const std::string& m) {
      return m.starts_with("Архивов уже на хостинге: ");
    });
  };

  // Profiles stored before the switch existed have it on.
  UploadServer stored;
  ASSERT_TRUE(json::parse(R"({"id": "old", "protocol": "sftp"})", stored));
  EXPECT_TRUE(stored.OnlyNewArchives);
  EXPECT_TRUE(t.admin().Upload.Servers[0].OnlyNewArchives);
  // The hosting is empty at first, so there are no held archives to report.
  EXPECT_EQ(summaries(upload()), 0);
  const auto first = inodes();
  // One archive for each of the three packed files, which is where "3 из 3" in the next upload's
  // summary comes from.
  ASSERT_EQ(first.size(), 3u);
  const auto again = upload();
  EXPECT_EQ(summaries(again), 1);
  EXPECT_NE(std::find_if(again.begin(), again.end(),
                         [](const std::string& m) {
                           return m.starts_with("Архивов уже на хостинге: 3 из 3, ");
                         }),
            again.end());
  EXPECT_EQ(inodes(), first);

  t.edit([](AdminSettings& a) { a.Upload.Servers[0].OnlyNewArchives = false; });
  EXPECT_EQ(summaries(upload()), 0);
  // With the switch off each archive must have a new inode. at() throws for a name that was not
  // there before, so a renamed archive cannot pass unnoticed.
  for (const auto& [name, ino] : inodes())
    EXPECT_NE(ino, first.at(name)) << name;
}

TEST(UploadConnection, TestWritesNothingAndNamesAnUnreachableFolder) {
  TempDir dir;
  LoopbackServer server("vsftpd", dir.str(), tlsArgs());
  AdminUpload t;
  t.useServer(profileFor(server, "ftps"), server.get("root"));
  // This command runs to its end inside the call and returns its own result, so there is nothing
  // to wait for. It still counts as an operation: each call adds one "idle" to the window, which
  // is why the second check expects two.
  auto ok = UploadCommands(*t.app).TestUploadConnection();
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, "Соединение установлено, папка доступна. Запись файлов не выполнялась.");
  EXPECT_TRUE(listFiles(server.get("files")).empty());
  EXPECT_EQ(t.window.phases(), std::vector<std::string>{"idle"});
  EXPECT_FALSE(t.app->isBusy());

  t.edit(
      [&](AdminSettings& a) { a.Upload.Servers[0].RemoteRoot = server.get("root") + "/absent"; });
  auto missing = UploadCommands(*t.app).TestUploadConnection();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with(
      "Вход выполнен, но папка недоступна. Проверьте путь и права: "))
      << missing.error().message();
  // The connection test must not create the folder it failed to find.
  EXPECT_FALSE(fs::exists(server.get("files") + "/absent"));
  EXPECT_EQ(t.window.phases(), (std::vector<std::string>{"idle", "idle"}));
}

TEST(UploadConnection, FingerprintProbeNeedsNoPassword) {
  TempDir dir;
  LoopbackServer server("sshd", dir.str());
  AdminUpload t;
  UploadServer p = profileFor(server, "sftp");
  // A new profile has neither a password nor a known fingerprint, and the probe has to work from
  // that state, since its answer is what fills the fingerprint in.
  p.Password.clear();
  p.Fingerprint.clear();
  t.useServer(p, server.get("root"));
  auto fp = UploadCommands(*t.app).ProbeUploadFingerprint();
  ASSERT_TRUE(fp) << fp.error().message();
  EXPECT_EQ(*fp, server.get("fingerprint"));
  EXPECT_EQ(t.window.phases(), std::vector<std::string>{"idle"});
  // Without a password the connection test refuses before dialling.
  auto test = UploadCommands(*t.app).TestUploadConnection();
  ASSERT_FALSE(test);
  EXPECT_EQ(test.error().message(), "Введите пароль в профиле хостинга и сохраните настройки");
}

// Refusals that need no server: each command's message, with nothing written.
TEST(UploadRefusals, Table) {
  // The profile that the cases start from. Most of them spoil one thing in it after it is stored,
  // so that the refusal can have only one reason.
  UploadServer good;
  good.ID = "test";
  good.Name = "test";
  good.Protocol = "ftps";
  good.Host = "127.0.0.1";
  good.Port = 1;
  good.Username = "u";
  good.Password = "p";
  UploadServer invalid = good;
  invalid.Host = "";
  invalid.ProtectedPassword = publisher::ProtectPassword("p").value();
  // The expected text is taken from the validator itself, so the test follows its wording. The
  // plain password is put back first, because otherwise the missing password could be reported in
  // place of the empty host.
  const std::string invalidMessage = publisher::ValidateConnection([&] {
                                       UploadServer s = invalid;
                                       s.Password = "p";
                                       return s;
                                     }())
                                         .error()
                                         .message();

  struct Case {
    const char* name;
    std::function<void(AdminUpload&)> arrange;
    std::string upload, test, probe;  // "" = not checked
  };
  const std::string kChoose = "Выберите профиль хостинга";
  std::vector<Case> cases = {
      {"no profile selected",
       [&](AdminUpload& t) {
         t.useServer(good, "/");
         t.edit([](AdminSettings& a) { a.Upload.Selected = "other"; });
       },
       kChoose, kChoose, kChoose},
      {"no password stored",
       [&](AdminUpload& t) {
         UploadServer s = good;
         s.Password.clear();
         t.useServer(s, "/");
       },
       "Введите пароль в профиле хостинга и сохраните настройки",
       "Введите пароль в профиле хостинга и сохраните настройки", ""},
      {"unreadable stored password",
       [&](AdminUpload& t) {
         // useServer sets the protected password itself, so the replacement has to come after it.
         t.useServer(good, "/");
         t.edit(
             [](AdminSettings& a) { a.Upload.Servers[0].ProtectedPassword = "bm10NOYzUlusGy=="; });
       },
       "Не удалось прочитать сохранённый пароль. Введите его заново в профиле хостинга",
       "Не удалось прочитать сохранённый пароль. Введите его заново в профиле хостинга", ""},
      {"profile that fails the connection rules",
       [&](AdminUpload& t) {
         t.useServer(good, "/");
         t.edit([&](AdminSettings& a) { a.Upload.Servers[0].Host = ""; });
       },
       invalidMessage, invalidMessage, ""},
      {"no key pair",
       [&](AdminUpload& t) {
         t.useServer(good, "/");
         t.app->withHeld([](HeldRecords& h) { h.keys = {}; });
       },
       "Сначала соберите пакет в этой админке", "", ""},
      {"busy",
       [&](AdminUpload& t) {
         // begin() takes the application's single operation slot and nothing here gives it back,
         // so all three commands find it busy.
         t.useServer(good, "/");
         (void)t.app->begin();
       },
       "Операция уже выполняется", "Операция уже выполняется", "Операция уже выполняется"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new application, so a held operation or cleared keys cannot reach the next
    // case.
    AdminUpload t;
    t.pack();
    c.arrange(t);
    if (!c.upload.empty()) {
      EXPECT_EQ(t.upload(), c.upload);
    }
    if (!c.test.empty()) {
      auto r = UploadCommands(*t.app).TestUploadConnection();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.test);
    }
    if (!c.probe.empty()) {
      auto r = UploadCommands(*t.app).ProbeUploadFingerprint();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.probe);
    }
    // Nothing was written and no upload record was sent.
    EXPECT_FALSE(fs::exists(t.output + "/kelvo-bootstrap.json"));
    EXPECT_FALSE(fs::exists(t.app->dataFolder() + "/admin.json"));
    for (const auto& p : t.window.phases())
      EXPECT_TRUE(p == "idle" || p == "error") << p;
  }
}

TEST(UploadRefusals, InvalidRemoteFolderFailsBeforePreparing) {
  AdminUpload t;
  t.pack();
  UploadServer s;
  s.ID = "test";
  s.Name = "test";
  s.Protocol = "sftp";
  s.Host = "127.0.0.1";
  s.Port = 22;
  s.Username = "u";
  s.Password = "p";
  // A SHA-256 digest is 32 bytes, or 43 base64 characters without padding. A fingerprint of the
  // right shape leaves the relative folder as the only thing wrong with the profile.
  s.Fingerprint = "SHA256:" + std::string(43, 'A');
  t.useServer(s, "relative/folder");
  EXPECT_EQ(t.upload(), publisher::RemoteRoot("relative/folder").error().message());
  // The call was accepted and the background task then failed, hence an "error" record before
  // "idle". No "upload-preparing" comes first, so the folder is checked before any preparation.
  EXPECT_EQ(t.window.phases(), (std::vector<std::string>{"error", "idle"}));
}

TEST(UploadRefusals, PlayerEdition) {
  AppSetup setup;
  auto app = newApp(setup.env("player"));
  UploadCommands c(*app);
  EXPECT_EQ(c.UploadPackage().error().message(), "Нужна программа администратора");
  EXPECT_EQ(c.TestUploadConnection().error().message(), "Нужна программа администратора");
  EXPECT_EQ(c.ProbeUploadFingerprint().error().message(), "Нужна программа администратора");
  // The methods stay registered in the player edition too, so a caller gets the explanation above
  // and not an unknown method.
  for (const char* name : {"UploadPackage", "TestUploadConnection", "ProbeUploadFingerprint"})
    EXPECT_NE(app->methods().find(name), nullptr) << name;
}

}  // namespace
}  // namespace kelvo::testing
