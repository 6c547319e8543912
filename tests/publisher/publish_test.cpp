// Prepare on real package folders, and Publish through real servers,
// including servers that misbehave.
#include "publisher/publish.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "base/sha256.h"
#include "fixture.h"
#include "updater/rules.h"
#include "updater/signature.h"

namespace kelvo::publisher::test {
namespace {

namespace fs = std::filesystem;
// The trailing slash matters to the expected values: the tests look for this text followed
// directly by "interlude/" or "launcher.json". They spell those addresses out in full, so a change
// here means changing them too.
constexpr std::string_view kPublic = "https://cdn.example.com/updates/";

// A package folder as the packer leaves it: <output>/<client>/objects/… and
// <output>/<client>/<kind>.manifest.json, signed with a fresh key.
struct Package {
  // Declared before output, whose initialiser calls dir.file(). Members are initialised in
  // declaration order, so moving dir below output would use it before it exists. The folder and
  // its files live as long as the Package.
  TempDir dir;
  // Each Package makes its own pair, so a manifest written by one does not verify with the public
  // key of another. RefusesBadRequests relies on this.
  KeyPair keys = NewKeys().value();
  std::string output = dir.file("out");
  // Tests may edit this freely between add() and write(). Nothing here reaches the disk until
  // write() signs it.
  Manifest m;

  Package() {
    m.Schema = 2;
    m.Profile = "interlude";
    m.Kind = "patch";
    m.Version = "1.0.0";
    // Starts empty on purpose: the manifest in the plan carries the public client folder here
    // instead, which PlanOrderAndTheResignedManifest checks.
    m.Bases = List<std::string>::emptyList();
  }
  // An archive file and a manifest entry pointing at it.
  File& add(const std::string& path, const std::string& archiveBytes) {
    // The archive is named by the digest of its own bytes, so equal bytes give the same path and
    // different bytes a new one. Only the archive fields are derived from archiveBytes; Size and
    // SHA256 are the same for each entry added here.
    std::string hash = Sha256::hexOf(archiveBytes);
    std::string archive = "objects/" + hash + ".gz";
    dir.write("out/interlude/" + archive, archiveBytes);
    File f;
    f.Compression = "gzip";
    f.Path = path;
    f.Size = 1;
    f.SHA256 = std::string(64, 'a');
    f.Archive = archive;
    f.ArchiveSize = static_cast<std::int64_t>(archiveBytes.size());
    f.ArchiveSHA256 = hash;
    m.Files.push_back(f);
    // The reference lets a test spoil the entry before write() signs it. Finish with it before the
    // next add(), since another push_back may move the elements.
    return m.Files.back();
  }
  // Signs the manifest as it stands now, so a later change to m needs another write(). The pad
  // goes after the finished envelope, outside what was signed.
  void write(std::string pad = "") {
    dir.write("out/interlude/patch.manifest.json", Sign(m, keys.Private).value() + pad);
  }
  // An empty out means the package's own folder, so this helper cannot pass a blank folder to
  // Prepare; the test for that calls Prepare directly. Without admin settings the plan holds no
  // launcher.json.
  Result<Plan> prepare(const AdminSettings* admin = nullptr, const std::string& out = "",
                       const std::string& kind = "patch", const PrepareOptions& options = {}) {
    return Prepare(Ctx::background(), out.empty() ? output : out, "interlude", kind, admin,
                   std::string(kPublic), keys.Public, keys.Private, options);
  }
};

// Two profiles that differ only by id, so a test can see one rewritten while the other stays. The
// addresses use a host other than kPublic, which makes a rewritten address differ from an
// untouched one.
Config twoClients() {
  Config c;
  c.Schema = 1;
  for (const char* id : {"interlude", "classic"}) {
    Profile p;
    p.ID = id;
    p.Name = id;
    p.Executable = "system/l2.exe";
    p.PatchURL = std::string("https://old.example.com/") + id + "/patch.manifest.json";
    p.FullURL = std::string("https://old.example.com/") + id + "/full.manifest.json";
    c.Profiles.push_back(p);
  }
  return c;
}

// Folds success into the text "ok", so one comparison covers both outcomes and a failed check
// prints the actual error.
std::string message(const Result<Plan>& r) {
  return r ? std::string("ok") : r.error().message();
}

TEST(Prepare, PlanOrderAndTheResignedManifest) {
  Package pkg;
  pkg.add("system/a.dll", "archive one");
  pkg.add("system/b.dll", "archive two");
  pkg.m.Files.push_back(pkg.m.Files[0]);  // a second entry sharing the archive
  pkg.m.Files.back().Path = "system/c.dll";
  pkg.write();
  Plan plan = pkg.prepare().value();

  // The three manifest entries name two distinct archives, and no settings were passed, so the
  // count is 2 archives + 1 manifest = 3.
  ASSERT_EQ(plan.Files.size(), 3u);  // two archives (one shared) and the manifest
  // Archives keep the order of the manifest entries and the manifest follows them, so clients are
  // not pointed at archives still to be sent.
  EXPECT_EQ(plan.Files[0].Remote, "interlude/" + pkg.m.Files[0].Archive);
  EXPECT_EQ(plan.Files[1].Remote, "interlude/" + pkg.m.Files[1].Archive);
  EXPECT_EQ(plan.Files[0].Hash, pkg.m.Files[0].ArchiveSHA256);
  // An archive has no Data and is read from its Local path when sent; a document carries its bytes
  // in Data. The helpers below use the same distinction to find the expected content.
  EXPECT_FALSE(plan.Files[0].Data);
  EXPECT_EQ(plan.Files[2].Remote, "interlude/patch.manifest.json");
  ASSERT_TRUE(plan.Files[2].Data);
  EXPECT_EQ(plan.Files[2].Hash, Sha256::hexOf(*plan.Files[2].Data));
  EXPECT_FALSE(plan.Config);
  EXPECT_EQ(plan.ConfigURL, "");
  EXPECT_EQ(plan.Total, plan.Files[0].Size + plan.Files[1].Size + plan.Files[2].Size);

  Manifest published;
  // Verification with the same key pair shows that the changed manifest was signed again: the
  // signature from write() covered empty Bases.
  ASSERT_TRUE(Verify(*plan.Files[2].Data, pkg.keys.Public, published));
  EXPECT_EQ(published.Bases, List<std::string>{"https://cdn.example.com/updates/interlude/"});
  EXPECT_EQ(published, plan.Manifest);
}

TEST(Prepare, ConfigurationGetsTheNewAddressOfThisClientAndKindOnly) {
  Package pkg;
  pkg.add("system/a.dll", "archive one");
  pkg.write();
  AdminSettings admin;
  admin.Config = twoClients();
  Plan plan = pkg.prepare(&admin).value();
  // With settings present the configuration comes last, after the manifest whose address it gives.
  ASSERT_EQ(plan.Files.back().Remote, "launcher.json");
  EXPECT_EQ(plan.ConfigURL, "https://cdn.example.com/updates/launcher.json");
  Config published;
  ASSERT_TRUE(Verify(*plan.Files.back().Data, pkg.keys.Public, published));
  ASSERT_TRUE(plan.Config);
  EXPECT_EQ(published, *plan.Config);
  Config want = twoClients();
  // Only the patch address of the first profile is expected to change. Its FullURL and both
  // addresses of "classic" keep the old host, so comparing whole configurations catches any extra
  // rewrite.
  want.Profiles[0].PatchURL = "https://cdn.example.com/updates/interlude/patch.manifest.json";
  EXPECT_EQ(published, want);
  EXPECT_EQ(admin.Config, twoClients());  // the caller's settings are not touched

  // The spoiled profile is "classic", not the client being published: the whole configuration must
  // be valid before it is signed.
  admin.Config.Profiles[1].Executable = "system/l2.bin";
  EXPECT_EQ(message(pkg.prepare(&admin)), "Запускаемый файл должен быть EXE");
}

TEST(Prepare, RefusesBadRequests) {
  Package pkg;
  pkg.add("system/a.dll", "archive one");
  pkg.write();
  // Calls Prepare without the Package helper, so a blank folder arrives unchanged. Each call below
  // spoils one argument and keeps the others good, which ties the message to that argument.
  auto prepare = [&](std::string out, std::string profile, std::string kind, std::string url) {
    return message(Prepare(Ctx::background(), out, profile, kind, nullptr, url, pkg.keys.Public,
                           pkg.keys.Private));
  };
  // Two spaces, not an empty string: a folder name of white space alone counts as none chosen.
  EXPECT_EQ(prepare("  ", "interlude", "patch", "https://x/"),
            "Выберите папку результата с готовым пакетом");
  // The capital letter is the only difference from the real id, so ids are matched by case.
  EXPECT_EQ(prepare(pkg.output, "Interlude", "patch", "https://x/"), "Выберите клиент");
  EXPECT_EQ(prepare(pkg.output, "interlude", "diff", "https://x/"),
            "Выберите патч или полный клиент");
  EXPECT_EQ(prepare(pkg.output, "interlude", "patch", "https://x/?a=1"),
            "Публичный адрес папки указывается без пароля, параметров и #");
  // Only failure is required here, with no fixed text. The next check likewise compares just the
  // start of the message, because what follows the colon is the underlying cause.
  EXPECT_NE(prepare(pkg.dir.file("missing"), "interlude", "patch", "https://x/"), "ok");
  EXPECT_TRUE(prepare(pkg.output, "interlude", "full", "https://x/")
                  .starts_with("Сначала соберите пакет interlude/full.manifest.json: "));

  // Signed by another key.
  Package other;
  // This package is intact and properly signed, but with its own key. The call below verifies it
  // with the key of pkg, so the signature alone is at fault.
  other.add("system/a.dll", "archive one");
  other.write();
  EXPECT_TRUE(message(Prepare(Ctx::background(), other.output, "interlude", "patch", nullptr,
                              "https://x/", pkg.keys.Public, pkg.keys.Private))
                  .starts_with("Подпись локального пакета: "));
}

TEST(Prepare, ArchivesMustBeInObjectsAndIntact) {
  {
    Package pkg;
    pkg.add("system/a.dll", "archive one");
    File& f = pkg.add("system/b.dll", "archive two");
    // No file exists under data/, yet the expected message is about the folder: the location rule
    // is applied before the archive is looked for.
    f.Archive = "data/" + f.ArchiveSHA256 + ".gz";
    pkg.write();
    EXPECT_EQ(message(pkg.prepare()), "Архив должен находиться в objects/");
  }
  {
    Package pkg;
    File& f = pkg.add("system/a.dll", "archive one");
    // Both texts are 11 bytes long, so the length check passes and only the digest can tell them
    // apart.
    pkg.dir.write("out/interlude/" + f.Archive, "archive 1ne");  // same length
    pkg.write();
    EXPECT_EQ(message(pkg.prepare()), "Архив повреждён; пересоберите пакет: " + f.Archive);
  }
  {
    Package pkg;
    File& f = pkg.add("system/a.dll", "archive one");
    // The bytes on disk stay good and the signed entry claims 12 instead of 11. A wrong length
    // gives the same message as a wrong digest.
    f.ArchiveSize += 1;
    pkg.write();
    EXPECT_EQ(message(pkg.prepare()), "Архив повреждён; пересоберите пакет: " + f.Archive);
  }
}

TEST(Prepare, LinksInsideAndOutsideTheOutputFolder) {
  Package pkg;
  File& f = pkg.add("system/a.dll", "archive one");
  pkg.write();
  // The output folder itself may be reached through a link.
  fs::create_directory_symlink(pkg.output, pkg.dir.file("link"));
  // The link leads to the same folder, so archives reached through it still count as inside the
  // output folder.
  EXPECT_EQ(message(pkg.prepare(nullptr, pkg.dir.file("link"))), "ok");

  // An archive that is a link to a file outside is refused.
  std::string outside = pkg.dir.write("elsewhere/a.gz", "archive one");
  // The file outside has the same bytes as the archive, so length and digest would match; the
  // refusal rests on where the link leads. The original is removed first because create_symlink
  // fails on an existing name.
  std::string inside = pkg.dir.file("out/interlude/" + f.Archive);
  fs::remove(inside);
  fs::create_symlink(outside, inside);
  EXPECT_EQ(message(pkg.prepare()), "Файл пакета находится вне папки результата");

  // A folder where a file belongs.
  fs::remove(inside);
  // The earlier remove deleted the link and not its target, which frees the name for a folder.
  fs::create_directory(inside);
  EXPECT_EQ(message(pkg.prepare()), "Ожидался обычный файл пакета");
}

TEST(Prepare, ManifestSizeBound) {
  Package pkg;
  pkg.add("system/a.dll", "archive one");
  // Signed here only to learn the length; write() signs the same manifest again. The sums below
  // hold because both envelopes have equal length: size + (bound - size) is exactly
  // kMaxManifestBytes.
  std::string envelope = Sign(pkg.m, pkg.keys.Private).value();
  // JSON allows trailing white space: pad to exactly the bound.
  pkg.write(std::string(static_cast<std::size_t>(kMaxManifestBytes) - envelope.size(), ' '));
  EXPECT_EQ(message(pkg.prepare()), "ok");
  // One more space gives kMaxManifestBytes + 1, the smallest size that must be refused. Together
  // with the check above this fixes the bound as inclusive.
  pkg.write(std::string(static_cast<std::size_t>(kMaxManifestBytes) - envelope.size() + 1, ' '));
  EXPECT_EQ(message(pkg.prepare()), "Слишком большой список файлов");
}

TEST(Publish, RefusesEmptyPlansAndBadFolders) {
  // Neither check needs the remote: a remote that fails everything.
  struct Nowhere : Remote {
    // Each operation but Close fails with "no", so if Publish touched the remote before its own
    // checks, that text would replace the expected message.
    Status CheckDir(const std::string&) override { return fail(Error("no")); }
    Status Close() override { return {}; }
    Status MkdirAll(const std::string&) override { return fail(Error("no")); }
    Status Put(const std::string&, Reader&) override { return fail(Error("no")); }
    Status Remove(const std::string&) override { return fail(Error("no")); }
    Status Rename(const std::string&, const std::string&) override { return fail(Error("no")); }
    Result<std::int64_t> Size(const std::string&) override { return fail(Error("no")); }
    Result<std::vector<RemoteEntry>> List(const std::string&) override {
      return fail(Error("no"));
    }
  } nowhere;
  EXPECT_EQ(Publish(Ctx::background(), nowhere, "/u", nullptr, Plan()).error().message(),
            "Пустой пакет для публикации");
  // The plan is empty here as well, but the folder error is the one reported, so the folder is
  // checked before the plan.
  EXPECT_EQ(Publish(Ctx::background(), nowhere, "u", nullptr, Plan()).error().message(),
            "Удалённая папка должна начинаться с /, например /public_html/updates");
}

// ---- publication through real servers ----

struct Published {
  // Keeps the local archives alive: the plan holds paths into this package's folder, and they are
  // read during publication and again by expectOnServer.
  Package pkg;
  Plan plan;
  std::vector<Progress> progress;
  Published() {
    // 5 * 1048576 + 3 = 5242883 bytes. This is the first archive in the plan, and it is large
    // enough that the faults set with "--after 1000000" strike while it is being sent. The odd 3
    // bytes make it end off any even block boundary.
    pkg.add("system/a.dll", randomBytes(5 * 1024 * 1024 + 3, 7));
    pkg.add("system/b.dll", "small archive");
    pkg.write();
    AdminSettings admin;
    admin.Config = twoClients();
    plan = pkg.prepare(&admin).value();
  }
  // Each call opens a new connection, so a second publication does not reuse the state of a
  // session that failed. Reports are appended to progress; a caller that publishes twice clears it
  // in between.
  Status publish(const UploadServer& p, const std::string& root, const Timeouts& t = Timeouts(),
                 const Ctx& ctx = Ctx::background()) {
    auto remote = Connect(ctx, p, t);
    if (!remote) return fail(remote.error());
    // The status is kept until the connection is closed, and the result of Close is dropped so
    // that it cannot hide the outcome of the publication.
    Status s = Publish(
        ctx, **remote, root, [&](const Progress& r) { progress.push_back(r); }, plan);
    (void)(*remote)->Close();
    return s;
  }
  // The server's folder holds exactly the plan, byte for byte.
  void expectOnServer(const std::string& folder) {
    std::vector<std::string> want;
    for (const Asset& a : plan.Files) {
      want.push_back(a.Remote);
      std::string got = slurp(folder + "/" + a.Remote);
      EXPECT_EQ(got, a.Data ? *a.Data : slurp(a.Local)) << a.Remote;
    }
    std::sort(want.begin(), want.end());
    // Comparing the full sorted lists also catches files that should not be there, such as
    // temporary ones left behind. listFiles returns its names sorted, hence the sort of want.
    EXPECT_EQ(listFiles(folder), want);
  }
};

void publishTwice(const std::string& kind, const std::string& protocol,
                  std::vector<std::string> args = {}) {
  TempDir dir;
  LoopbackServer server(kind, dir.str(), args);
  Published p;
  const std::string root = remoteRoot(server);
  // The doubled and the trailing slash are deliberate: the files must still land in
  // public_html/updates. A root of "/" is dropped so the path does not begin with two slashes.
  std::string sub = (root == "/" ? "" : root) + "/public_html//updates/";
  auto first = p.publish(profileFor(server, protocol), sub);
  ASSERT_TRUE(first) << first.error().message();
  p.expectOnServer(server.get("files") + "/public_html/updates");

  ASSERT_FALSE(p.progress.empty());
  const Progress& last = p.progress.back();
  EXPECT_EQ(last.Phase, "complete");
  EXPECT_EQ(last.Message, "Пакет выгружен на хостинг");
  // Done and Total count files, 4 in this plan: two archives, the manifest and launcher.json.
  // Bytes is the separate count of data, and it must reach the plan's total.
  EXPECT_EQ(last.Done, static_cast<std::int64_t>(p.plan.Files.size()));
  EXPECT_EQ(last.Total, static_cast<std::int64_t>(p.plan.Files.size()));
  EXPECT_EQ(last.Bytes, p.plan.Total);
  EXPECT_EQ(p.progress.front().Phase, "uploading");
  EXPECT_EQ(p.progress.front().Done, 0);
  // The byte count may stand still between reports but must not go back.
  for (std::size_t i = 1; i < p.progress.size(); ++i)
    EXPECT_GE(p.progress[i].Bytes, p.progress[i - 1].Bytes);

  // Publishing again sends and replaces every file.
  std::string manifest = server.get("files") + "/public_html/updates/interlude/patch.manifest.json";
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // next publication. Only a manifest that is really replaced can pass the second expectOnServer.
  std::ofstream(manifest) << "stale";
  p.progress.clear();
  auto second = p.publish(profileFor(server, protocol), sub);
  ASSERT_TRUE(second) << second.error().message();
  p.expectOnServer(server.get("files") + "/public_html/updates");
}

TEST(PublishTo, VsftpdOverFtps) {
  publishTwice("vsftpd", "ftps", tlsArgs());
}

TEST(PublishTo, SshdOverSftp) {
  publishTwice("sshd", "sftp");
}

// Windows servers, among others, refuse to rename onto an existing name:
// the second publication replaces every file all the same.
TEST(PublishTo, FtpServerThatRefusesToRenameOntoExistingNames) {
  publishTwice("stub", "ftp", {"--fault", "no-replace"});
}

// A cut publication leaves its temporary files behind (its session is gone
// before it can remove them); the next one to the same folders removes them
// and nothing else.
void removesLeftovers(const std::string& kind, const std::string& protocol,
                      std::vector<std::string> args = {}) {
  TempDir dir;
  LoopbackServer server(kind, dir.str(), args);
  Published p;
  const std::string folder = server.get("files") + "/u";
  // The 24 lowercase hexadecimal digits between ".kelvo-" and ".part" make this a name the cleanup
  // accepts. The names in others each miss on one point.
  const std::string random = ".kelvo-0123456789abcdef01234567.part";
  const std::string archive = fs::path(p.plan.Files[0].Remote).filename().string();
  // "gone.gz" belongs to no file of this plan, so leftovers are found by the form of their name in
  // the folders written to, not by matching the plan's files.
  const std::vector<std::string> leftovers = {
      "interlude/objects/" + archive + random,
      "interlude/objects/gone.gz" + random,
      "interlude/patch.manifest.json" + random,
      "launcher.json" + random,
  };
  // In turn: no digits in the middle, uppercase digits, a document of another kind, a good
  // temporary name in the wrong folder, and a name without the marker.
  const std::vector<std::string> others = {
      "interlude/objects/notes.kelvo-draft.part",
      "interlude/objects/x.kelvo-0123456789ABCDEF01234567.part",
      "interlude/full.manifest.json",
      "classic/patch.manifest.json" + random,  // a folder this plan does not write to
      "readme.part",
  };
  // Writes straight into the folder behind the server, not through the protocol, so the files are
  // in place before the publication connects.
  auto put = [&](const std::string& rel, std::string_view text) {
    fs::create_directories(fs::path(folder + "/" + rel).parent_path());
    std::ofstream(folder + "/" + rel) << text;
  };
  for (const auto& f : leftovers)
    put(f, "left over");
  for (const auto& f : others)
    put(f, "kept");
  const std::string root = remoteRoot(server);
  auto r = p.publish(profileFor(server, protocol), (root == "/" ? "" : root) + "/u");
  ASSERT_TRUE(r) << r.error().message();
  for (const auto& f : leftovers)
    EXPECT_FALSE(fs::exists(folder + "/" + f)) << f;
  for (const auto& f : others)
    EXPECT_EQ(slurp(folder + "/" + f), "kept") << f;
  for (const Asset& a : p.plan.Files)
    EXPECT_TRUE(fs::exists(folder + "/" + a.Remote)) << a.Remote;
}

TEST(PublishTo, RemovesLeftoversOverFtps) {
  removesLeftovers("vsftpd", "ftps", tlsArgs());
}

TEST(PublishTo, RemovesLeftoversOverSftp) {
  removesLeftovers("sshd", "sftp");
}

// ---- publishing only what the hosting lacks ----

struct IncrementalServer {
  // The kind picks the server to start and the protocol is what the client speaks to it; tls only
  // decides whether the server gets certificate arguments.
  std::string kind, protocol;
  bool tls;
};
// GoogleTest finds this through the namespace of the type, so it must stay beside
// IncrementalServer. Without it a failure would print the raw bytes of the struct.
void PrintTo(const IncrementalServer& s, std::ostream* os) {
  *os << s.kind << " over " << s.protocol;
}

// What a publication sent, as the hosting shows it: every file is renamed
// into place from a fresh temporary file, so a file that was sent has a new
// inode and one that was left alone keeps its own.
using Inodes = std::map<std::string, ino_t>;
Inodes inodeMap(const std::string& folder) {
  Inodes out;
  // Before the first publication the folder does not exist and listing it would throw. The empty
  // map then makes every file of the plan count as sent.
  if (!fs::exists(folder)) return out;
  for (const auto& f : listFiles(folder)) {
    struct stat st {};
    if (::stat((folder + "/" + f).c_str(), &st) == 0) out[f] = st.st_ino;
  }
  return out;
}

class Incremental : public ::testing::TestWithParam<IncrementalServer> {};

// One hosting through a series of publications, each a row: what changes
// before it (in the package or by hand on the hosting), whether the switch
// is on, and which archives must travel. The documents always travel.
TEST_P(Incremental, SendsOnlyTheArchivesTheHostingLacks) {
  const IncrementalServer& kind = GetParam();
  TempDir dir;
  LoopbackServer server(kind.kind, dir.str(), kind.tls ? tlsArgs() : std::vector<std::string>{});
  const std::string root = remoteRoot(server);
  const std::string remoteFolder = (root == "/" ? "" : root) + "/updates";
  const std::string hosting = server.get("files") + "/updates";

  Package pkg;
  // Sizes run from 100000 to 139595 bytes and each has its own seed, so the six archives have
  // different digests and none is shared.
  for (int i = 0; i < 6; ++i)
    pkg.add("system/f" + std::to_string(i) + ".dll",
            randomBytes(static_cast<std::size_t>(100000 + i * 7919), static_cast<unsigned>(i)));
  // Looks the name up when called, not when defined, so after replaceFile it gives the new archive
  // of that entry.
  auto archiveOf = [&](int i) { return "interlude/" + pkg.m.Files[static_cast<std::size_t>(i)].Archive; };
  auto onHosting = [&](int i) { return hosting + "/" + archiveOf(i); };
  // Puts a new archive behind an existing entry, as a changed file would. The old archive stays on
  // the PC and on the hosting; the listing check below allows for it.
  auto replaceFile = [&](int i, unsigned seed) {
    File& f = pkg.m.Files[static_cast<std::size_t>(i)];
    std::string bytes = randomBytes(static_cast<std::size_t>(90000 + seed), seed);
    std::string hash = Sha256::hexOf(bytes);
    f.Archive = "objects/" + hash + ".gz";
    f.ArchiveSHA256 = hash;
    f.ArchiveSize = static_cast<std::int64_t>(bytes.size());
    pkg.dir.write("out/interlude/" + f.Archive, bytes);
  };

  struct Row {
    std::string what;
    std::function<void()> before;
    bool onlyNew;
    std::vector<int> sent;  // archives by entry index
  };
  // The rows build on one another: each starts from the hosting and the package that the row
  // before left. Reordering them changes which archives are missing and so the expected lists.
  const std::vector<Row> rows = {
      {"first publication to an empty hosting", [] {}, true, {0, 1, 2, 3, 4, 5}},
      {"the same package again", [] {}, true, {}},
      {"two changed files", [&] {
         replaceFile(1, 101);
         replaceFile(4, 104);
       }, true, {1, 4}},
      {"an archive deleted and one truncated by hand",
       [&] {
         fs::remove(onHosting(0));
         // Entry 2 has 100000 + 2 * 7919 = 115838 bytes and is cut to 57919. Its name is still
         // there, so it is sent again only if more than the name is compared.
         fs::resize_file(onHosting(2), fs::file_size(onHosting(2)) / 2);
       },
       true, {0, 2}},
      {"the switch off", [] {}, false, {0, 1, 2, 3, 4, 5}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Must run before pkg.write(), since it may change manifest entries that are about to be
    // signed.
    row.before();
    pkg.write();
    AdminSettings admin;
    admin.Config = twoClients();
    // As the upload command prepares: archives are read only when sent.
    Plan plan = pkg.prepare(&admin, "", "patch", {.CheckArchivesWhenSent = row.onlyNew}).value();
    // Taken after the changes made by hand. A deleted archive is therefore absent from the map,
    // and a truncated one keeps its inode, so a new inode can only come from the publication.
    const Inodes before = inodeMap(hosting);

    std::vector<Progress> progress;
    auto remote = Connect(Ctx::background(), profileFor(server, kind.protocol));
    ASSERT_TRUE(remote) << remote.error().message();
    Status published =
        Publish(Ctx::background(), **remote, remoteFolder,
                [&](const Progress& p) { progress.push_back(p); }, plan,
                {.OnlyNewArchives = row.onlyNew});
    (void)(*remote)->Close();
    ASSERT_TRUE(published) << published.error().message();

    // The hosting holds the plan byte for byte, and nothing else of ours.
    std::set<std::string> want;
    for (const Asset& a : plan.Files) {
      EXPECT_EQ(slurp(hosting + "/" + a.Remote), a.Data ? *a.Data : slurp(a.Local)) << a.Remote;
      want.insert(a.Remote);
    }
    // Archives replaced in an earlier row are no longer in the plan but remain on the hosting, so
    // extra names are accepted under interlude/objects/ and nowhere else.
    for (const auto& f : listFiles(hosting)) {
      EXPECT_TRUE(want.contains(f) || f.starts_with("interlude/objects/")) << f;
      EXPECT_EQ(f.find(".kelvo-"), std::string::npos) << f;
    }

    std::set<std::string> expectSent = {"interlude/patch.manifest.json", "launcher.json"};
    for (int i : row.sent)
      expectSent.insert(archiveOf(i));
    std::set<std::string> sent;
    const Inodes after = inodeMap(hosting);
    for (const Asset& a : plan.Files) {
      // Sent means new to the hosting or under another inode. For a name missing afterwards at()
      // throws, which fails the test instead of passing over the file.
      auto was = before.find(a.Remote);
      if (was == before.end() || was->second != after.at(a.Remote)) sent.insert(a.Remote);
    }
    EXPECT_EQ(sent, expectSent);

    // Skipped archives count as done; the console hears what was saved.
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back().Phase, "complete");
    EXPECT_EQ(progress.back().Done, static_cast<std::int64_t>(plan.Files.size()));
    EXPECT_EQ(progress.back().Bytes, plan.Total);
    // The summary counts archives only, not the documents. With two of six sent, as in the third
    // row, it must begin with "4 из 6".
    const std::size_t archives = pkg.m.Files.size();
    const std::string summary = "Архивов уже на хостинге: " +
                                std::to_string(archives - row.sent.size()) + " из " +
                                std::to_string(archives) + ", не отправлено повторно ";
    auto said = std::find_if(progress.begin(), progress.end(), [](const Progress& p) {
      return p.Message.starts_with("Архивов уже на хостинге");
    });
    // When every archive travels nothing was saved, so there must be no summary at all. This
    // covers both the first row and the one with the switch off.
    if (row.sent.size() == archives) {
      EXPECT_EQ(said, progress.end());
    } else {
      ASSERT_NE(said, progress.end());
      EXPECT_TRUE(said->Message.starts_with(summary)) << said->Message;
      EXPECT_EQ(said->Phase, "uploading");
    }
  }
}

// Archives read only when sent: one damaged on the PC is not read when the
// hosting holds it already, and is refused, before its final name and
// before any document, when it has to be sent.
TEST(Incremental, DamagedLocalArchivesAreFoundWhenSent) {
  TempDir dir;
  LoopbackServer server("sshd", dir.str());
  const std::string hosting = server.get("files") + "/u";
  Package pkg;
  pkg.add("system/a.dll", randomBytes(300000, 1));
  pkg.add("system/b.dll", randomBytes(200000, 2));
  pkg.write();
  // Publishes with the option that skips archives already held, so whether a damaged archive is
  // read depends on what the hosting has.
  auto publish = [&](const Plan& plan) {
    auto remote = Connect(Ctx::background(), profileFor(server, "sftp")).value();
    Status s = Publish(Ctx::background(), *remote, server.get("root") + "/u", nullptr, plan,
                       {.OnlyNewArchives = true});
    (void)remote->Close();
    return s;
  };
  ASSERT_TRUE(publish(pkg.prepare().value()));
  const std::string first = pkg.m.Files[0].Archive, second = pkg.m.Files[1].Archive;
  // The good bytes as first published. They are the reference for the hosting later on and the
  // source of both damaged versions.
  const std::string held = slurp(hosting + "/interlude/" + first);
  const PrepareOptions whenSent{.CheckArchivesWhenSent = true};

  // The same length, other bytes: caught by the digest only.
  std::string damaged = held;
  damaged[1000] ^= 1;
  pkg.dir.write("out/interlude/" + first, damaged);
  ASSERT_TRUE(pkg.prepare(nullptr, "", "patch", whenSent));
  // The same damage is refused by the default Prepare, which reads the archives; with whenSent it
  // was accepted just above. The difference lies only in when the digest is checked.
  EXPECT_EQ(message(pkg.prepare()), "Архив повреждён; пересоберите пакет: " + first);
  auto skipped = publish(pkg.prepare(nullptr, "", "patch", whenSent).value());
  ASSERT_TRUE(skipped) << skipped.error().message();
  EXPECT_EQ(slurp(hosting + "/interlude/" + first), held);

  // Gone from the hosting, it must be sent: refused, and the manifest stays
  // the one published before.
  const std::string manifest = slurp(hosting + "/interlude/patch.manifest.json");
  // Removed behind the server's back, so the next publication finds this archive missing and has
  // to read the damaged local file.
  fs::remove(hosting + "/interlude/" + first);
  auto refused = publish(pkg.prepare(nullptr, "", "patch", whenSent).value());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Архив повреждён; пересоберите пакет: " + first);
  EXPECT_FALSE(fs::exists(hosting + "/interlude/" + first));
  EXPECT_EQ(slurp(hosting + "/interlude/patch.manifest.json"), manifest);
  // The full listing also shows that the refused archive left no temporary file behind.
  EXPECT_EQ(listFiles(hosting),
            (std::vector<std::string>{"interlude/objects/" + fs::path(second).filename().string(),
                                      "interlude/patch.manifest.json"}));

  // A length that differs is found before anything is sent.
  pkg.dir.write("out/interlude/" + first, held + "x");
  // The file is now 300001 bytes against 300000 in the manifest. The length is compared even with
  // whenSent, so Prepare itself refuses it.
  EXPECT_EQ(message(pkg.prepare(nullptr, "", "patch", whenSent)),
            "Архив повреждён; пересоберите пакет: " + first);
}

// The last argument names each case by its server kind, so kinds must be unique and hold only
// characters GoogleTest allows in test names.
INSTANTIATE_TEST_SUITE_P(Servers, Incremental,
                         ::testing::Values(IncrementalServer{"sshd", "sftp", false},
                                           IncrementalServer{"vsftpd", "ftps", true},
                                           IncrementalServer{"pyftpdlib", "ftps", true}),
                         [](const auto& info) { return info.param.kind; });

// ---- faults ----

// After a failure no final name exists and, where the server allows, no
// temporary file either.
void expectNothingPublished(const std::string& files, bool tempGone) {
  for (const auto& f : listFiles(files)) {
    // Both marks are needed: a name with only one of them counts as a final name and fails the
    // test.
    bool temp = f.find(".kelvo-") != std::string::npos && f.ends_with(".part");
    EXPECT_TRUE(temp) << "final name on the server: " << f;
    if (tempGone) {
      EXPECT_FALSE(temp) << "temporary file left: " << f;
    }
  }
}

TEST(PublishFaults, TruncatingServer) {
  TempDir dir;
  LoopbackServer server("stub", dir.str(), {"--fault", "truncate"});
  Published p;
  auto r = p.publish(profileFor(server, "ftp"), "/u");
  ASSERT_FALSE(r);
  // The size on the server is compared with the planned one, so an upload that seems to succeed
  // but was cut short is still refused. The session survives this fault, hence no temporary file
  // may remain.
  EXPECT_EQ(r.error().message(), "Не удалось выгрузить " + p.plan.Files[0].Remote +
                                     ": Удалённый размер файла не совпадает");
  expectNothingPublished(server.get("files"), true);
}

TEST(PublishFaults, ConnectionCutMidFile) {
  TempDir dir;
  LoopbackServer server("stub", dir.str(), {"--fault", "cut", "--after", "1000000"});
  Published p;
  auto r = p.publish(profileFor(server, "ftp"), "/u");
  ASSERT_FALSE(r);
  // Only the start is compared, because the cause after it depends on how the broken connection
  // was noticed.
  EXPECT_TRUE(r.error().message().starts_with("Не удалось выгрузить " + p.plan.Files[0].Remote))
      << r.error().message();
  expectNothingPublished(server.get("files"), false);
}

TEST(PublishFaults, SilentServerMeetsTheInactivityLimit) {
  TempDir dir;
  LoopbackServer server("stub", dir.str(), {"--fault", "silent", "--after", "1000000"});
  Published p;
  Timeouts t;
  // Both limits are shortened so that the test ends soon: one for the stalled transfer, one for
  // the wait for the server's closing reply.
  t.idle = std::chrono::seconds(1);
  t.closingReply = std::chrono::seconds(1);
  auto r = p.publish(profileFor(server, "ftp"), "/u", t);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(Code::DeadlineExceeded)) << r.error().message();
  expectNothingPublished(server.get("files"), false);
}

TEST(PublishFaults, CancelWhilePutIsBlocked) {
  TempDir dir;
  LoopbackServer server("stub", dir.str(), {"--fault", "silent", "--after", "1000000"});
  Published p;
  Ctx ctx = Ctx::withCancel(Ctx::background());
  // Atomic because this thread reads it while the upload runs. The plain result needs no such
  // care: it is read only after join().
  std::atomic<bool> done{false};
  Status result;
  std::thread t([&] {
    result = p.publish(profileFor(server, "ftp"), "/u", Timeouts(), ctx);
    done = true;
  });
  // Wait until the server stopped reading and the upload is stuck.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // Shows that the upload is still pending after two seconds, so the cancellation really meets a
  // blocked call and not a finished one.
  ASSERT_FALSE(done.load());
  auto cancelled = std::chrono::steady_clock::now();
  ctx.cancel();
  t.join();
  auto took = std::chrono::steady_clock::now() - cancelled;
  // Nothing waits for the 30 s inactivity limit.
  EXPECT_LT(took, std::chrono::seconds(10));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is(Code::Canceled));
  EXPECT_EQ(result.error().message(), errCanceled().message());  // not wrapped
  expectNothingPublished(server.get("files"), false);
}

TEST(PublishFaults, LocalFileChangedWhileSent) {
  TempDir dir;
  LoopbackServer server("stub", dir.str());
  Published p;
  Plan plan = p.plan;
  // Keeps only the large archive, so no other file can cause the failure. The file on disk is left
  // alone and the planned size is lowered instead: 5242882 planned against 5242883 present, which
  // to Publish looks like a file that grew.
  plan.Files.resize(1);
  // The file grew after Prepare: one byte more than planned is read, no more.
  plan.Files[0].Size -= 1;
  auto remote = Connect(Ctx::background(), profileFor(server, "ftp")).value();
  auto r = Publish(Ctx::background(), *remote, "/u", nullptr, plan);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Не удалось выгрузить " + plan.Files[0].Remote +
                                     ": Локальный файл изменился во время выгрузки");
  expectNothingPublished(server.get("files"), true);
}

}  // namespace
}  // namespace kelvo::publisher::test
