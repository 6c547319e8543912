// A hostile publisher, end to end: a player launcher written with the
// publisher's address and key, hosted by the test harness as the player
// edition, is pointed at manifests, objects and redirects made to break out
// of the client folder or to exhaust the machine. Every one must be refused
// with the client folder (and the folder a link points to) exactly as it was.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "app/publisher.h"
#include "base/json.h"
#include "base/sha256.h"
#include "launcherfile/trailer.h"
#include "platform/platform.h"
#include "support/post.h"
#include "updater/compression.h"

namespace kelvo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct StateAnswer {
  State Result;
  std::string Error;
  // Ties the lower-case keys of the harness's answer to the members. The polling loop of the test
  // parses each State answer through this list.
  static constexpr auto jsonFields() {
    return std::tuple{json::field("result", &StateAnswer::Result),
                      json::field("error", &StateAnswer::Error)};
  }
};

// Every folder, file and link under root, links not followed: {path: what}.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  // A missing root gives an empty map, where the iterator below would throw. symlink_status looks
  // at the root itself, so a link that points nowhere still counts as present.
  if (!fs::exists(fs::symlink_status(root))) return out;
  // The default iterator lists a link to a folder but does not walk into it. Files behind such a
  // link therefore never show up here, which is why the test takes a separate snapshot of the
  // outside folder.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    std::string rel = fs::relative(it->path(), root).string();
    // status() would follow the link and report what it points to. With symlink_status, a link
    // that was replaced by a real folder changes the map and fails the comparison.
    auto st = it->symlink_status();
    if (fs::is_symlink(st))
      out[rel] = "link to " + fs::read_symlink(it->path()).string();
    else if (fs::is_directory(st))
      out[rel] = "folder";
    else
      out[rel] = slurp(it->path().string());
  }
  return out;
}

// Compresses in memory. The buffer is read only after close, so that whatever the writer still
// held back is in it. A failed write or close marks the test as failed but still returns the
// bytes.
std::string zstdObject(std::string_view data) {
  StringWriter out;
  auto w = compressionWriter(out, "zstd-fast").value();
  EXPECT_TRUE(w->write(data));
  EXPECT_TRUE(w->close());
  return out.out;
}

// One hostile release: the manifest the configuration names, and the
// objects and routes it needs.
struct Release {
  // Held by reference, so the publisher must outlive the release. The test loop declares it first
  // for that reason.
  Publisher& pub;
  Manifest manifest;
  std::string manifestBytes;  // when set, served instead of the signed manifest

  // Fills in what the cases have in common. The base address is the same "interlude" folder under
  // which add serves the objects, so the relative Archive names lead to them.
  explicit Release(Publisher& p) : pub(p) {
    manifest.Schema = findPreset("zstd-fast").value().schema;
    manifest.Profile = "interlude";
    manifest.Kind = "patch";
    manifest.Bases = {pub.url("interlude")};
  }

  // An entry whose object is `object` (by default the honest compression of
  // `content`).
  File& add(const std::string& path, const std::string& content,
            std::optional<std::string> object = std::nullopt) {
    // Size and SHA256 below describe `content`, while ArchiveSize and ArchiveSHA256 describe these
    // bytes. Passing an unrelated object makes the two halves of the entry disagree while the
    // archive half stays true.
    std::string bytes = object ? *object : zstdObject(content);
    File f{.Compression = std::string(findPreset("zstd-fast").value().entryCompression),
           .Path = path,
           .Size = static_cast<std::int64_t>(content.size()),
           .SHA256 = Sha256::hexOf(content),
           .ArchiveSize = static_cast<std::int64_t>(bytes.size()),
           .ArchiveSHA256 = Sha256::hexOf(bytes)};
    // Named by its own hash, so entries with different objects get different routes.
    f.Archive = "objects/" + f.ArchiveSHA256 + ".zst";
    pub.serveBytes("interlude/" + f.Archive, bytes);
    manifest.Files.push_back(f);
    // The reference lets a case falsify the entry after the honest values were computed. Use it
    // before the next add, since push_back may move the entries.
    return manifest.Files.back();
  }

  // Signs the manifest as it stands at this moment, so entries must be added and altered
  // beforehand. Bytes set in manifestBytes are served unchanged at the same address.
  std::string publish() {
    pub.serveBytes("interlude/patch.manifest.json", manifestBytes.empty()
                                                        ? Sign(manifest, pub.keys.Private).value()
                                                        : manifestBytes);
    return pub.url("interlude/patch.manifest.json");
  }
};

struct Case {
  const char* name;
  // Shapes the release (and may add routes or links); returns the address
  // the configuration names for the client's patch.
  std::function<std::string(Release&, const std::string& client, const std::string& outside)> make;
  const char* message;  // the refusal the player sees (a part of it)
};

TEST(HostilePublisher, EveryTrickIsRefusedBeforeTheClientFolderChanges) {
  // Shared by the whole table because a case captures it. The harness gets the test authority
  // through SSL_CERT_FILE, so the https request can succeed and the redirect is what gets refused.
  HttpServer tlsServer(HttpServer::Tls::Trusted);
  const std::string tenMiB(10u << 20, '\0');

  const Case cases[] = {
      {"a path with ..",
       [](Release& r, auto&, auto&) {
         // From the client folder this climbs out of system and then out of the client, ending at
         // escape.txt in the case's temporary folder. The end of the loop checks for exactly that
         // file.
         r.add("system/../../escape.txt", "x");
         return r.publish();
       },
       "Недопустимый путь: system/../../escape.txt"},
      {"an absolute path",
       [](Release& r, auto&, auto&) {
         r.add("/tmp/kelvo-hostile-escape.txt", "x");
         return r.publish();
       },
       "Недопустимый путь: /tmp/kelvo-hostile-escape.txt"},
      {"a device name",
       [](Release& r, auto&, auto&) {
         // Windows reserves CON even with an extension. The name is expected to be refused on the
         // system running this test too, where it would be an ordinary file.
         r.add("system/con.txt", "x");
         return r.publish();
       },
       "Зарезервированное имя: system/con.txt"},
      {"a path through a link in the client folder",
       [](Release& r, const std::string& client, const std::string& outside) {
         // The path text is harmless; only a look at the disk reveals the link. It is created
         // before the snapshot, so it belongs to the expected state.
         fs::create_directory_symlink(outside, client + "/maps");
         r.add("maps/escape.txt", "x");
         return r.publish();
       },
       "Ссылка в папке клиента: maps/escape.txt"},
      {"two entries that differ only in case",
       [](Release& r, auto&, auto&) {
         // On a file system that ignores case both entries would write one file. The refusal names
         // the second entry.
         r.add("system/a.txt", "one");
         r.add("System/A.txt", "two");
         return r.publish();
       },
       "Повтор пути: System/A.txt"},
      {"an archive larger than announced",
       [](Release& r, auto&, auto&) {
         std::string object = zstdObject(std::string(200000, 'a') + "tail");
         File& f = r.add("system/big.txt", std::string(200000, 'a') + "tail", object);
         // Changed after add has measured the object, so the archive hash stays true and only the
         // announced size is false.
         f.ArchiveSize = 100;
         return r.publish();
       },
       "Размер архива не совпадает: system/big.txt"},
      {"a decompression bomb",
       [&tenMiB](Release& r, auto&, auto&) {
         // The object is honest about itself, but unpacks to 10 MiB for an
         // entry of 16 bytes.
         std::string bomb = zstdObject(tenMiB);
         // Size is 16, while the object unpacks to 10 x 1048576 = 10485760 bytes. The archive's
         // own size and hash match, so the mismatch can only be found by unpacking.
         File& f = r.add("system/bomb.txt", "sixteen bytes!!!", bomb);
         (void)f;
         return r.publish();
       },
       "Размер распакованного файла не совпадает: system/bomb.txt"},
      {"a redirect from https to plain http on a public host",
       [&tlsServer](Release& r, auto&, auto&) {
         r.add("system/a.txt", "a");
         r.publish();
         tlsServer.route("/m", HttpServer::redirect(302, "http://example.com/patch.manifest.json"));
         return tlsServer.url("/m");
       },
       "Для удалённых обновлений нужен HTTPS"},
      {"a sixth redirect",
       [](Release& r, auto&, auto&) {
         r.add("system/a.txt", "a");
         std::string target = r.publish();
         // Built from the end: /hop6 leads to the manifest, /hop5 to /hop6, and so on down to
         // /hop1. Starting at /hop1, the manifest lies behind six redirects.
         for (int i = 6; i >= 1; --i) {
           r.pub.server.route("/hop" + std::to_string(i), HttpServer::redirect(302, target));
           target = r.pub.server.url("/hop" + std::to_string(i));
         }
         return target;
       },
       "Слишком много перенаправлений"},
      {"a valid signature over a configuration",
       [](Release& r, auto&, auto&) {
         // The signature comes from the right key, so the refusal has to come from the content: a
         // configuration has no archive addresses.
         r.manifestBytes = Sign(configWith("", "", "", ""), r.pub.keys.Private).value();
         return r.publish();
       },
       "Нет адресов архивов"},
      {"a truncated envelope",
       [](Release& r, auto&, auto&) {
         r.add("system/a.txt", "a");
         std::string signed_ = Sign(r.manifest, r.pub.keys.Private).value();
         r.manifestBytes = signed_.substr(0, signed_.size() / 2);
         return r.publish();
       },
       "Некорректный JSON"},
      {"an over-long envelope",
       [](Release& r, auto&, auto&) {
         r.add("system/a.txt", "a");
         r.manifestBytes = Sign(r.manifest, r.pub.keys.Private).value();
         // Adds 33 x 1048576 = 34603008 spaces after the first character, where JSON permits white
         // space. Only the length is wrong.
         r.manifestBytes.insert(1, std::string(33u << 20, ' '));
         return r.publish();
       },
       "Список обновлений слишком большой"},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Publisher pub;
    TempDir dir;
    std::string client = dir.file("client"), outside = dir.file("outside");
    fs::create_directories(client + "/system");
    fs::create_directories(outside);
    // Old files give the snapshot something to lose: an overwrite or a deletion would show, not
    // just a new file. The temporary streams close at the end of each statement, so the text is on
    // disk before the snapshot.
    std::ofstream(client + "/system/a.txt") << "old a";
    std::ofstream(client + "/system/l2.exe") << "old game";
    std::ofstream(outside + "/keep.txt") << "outside";

    Release release(pub);
    std::string manifestURL = c.make(release, client, outside);
    // Comes after make, because the configuration has to name the address that the case returned.
    pub.publish(configWith(manifestURL, "", "", ""));
    auto clientBefore = snapshot(client), outsideBefore = snapshot(outside);

    std::string exe = dir.file("launcher/Kelvo Updater.exe");
    fs::create_directories(dir.file("launcher"));
    {
      std::ifstream templ(KELVO_PLAYER_EXE, std::ios::binary);
      // The public key written here belongs to the pair that signs the manifests. With another key
      // the cases would stop at the signature and not reach the refusals they expect.
      ASSERT_TRUE(launcherfile::Write(exe, templ, pub.bootstrap().ConfigURL, pub.keys.Public));
    }
    fs::create_directories(dir.file("run"));
    // The XDG rules require the runtime folder to be accessible to its owner only.
    fs::permissions(dir.file("run"), fs::perms::owner_all);
    auto harness = platform::ChildProcess::start(
        KELVO_HARNESS_EXE, {"--kind", "player", "--exe", exe},
        {.env = {"XDG_RUNTIME_DIR=" + dir.file("run"), "XDG_CONFIG_HOME=" + dir.file("config"),
                 "XDG_CACHE_HOME=" + dir.file("cache"), "SSL_CERT_FILE=" + trustTestAuthority()},
         .unset = {"DISPLAY", "WAYLAND_DISPLAY"},
         .captureOutput = true});
    ASSERT_TRUE(harness) << harness.error().message();
    // The first line of output is the address the harness answers on. Reading it also waits until
    // the harness has got that far.
    std::string base = harness->readLine();
    ASSERT_TRUE(base.starts_with("http://127.0.0.1:")) << base;

    ASSERT_EQ(post(base + "/call", R"({"method":"Refresh","args":[]})"), R"({"result":null})");
    Settings s;
    s.Selected = "interlude";
    s.Folders["interlude"] = client;
    s.Concurrent = 2;
    s.Language = "ru";
    s.AfterLaunch = "nothing";
    s.Cache = false;
    ASSERT_EQ(
        post(base + "/call", R"({"method":"SaveSettings","args":[)" + json::compact(s) + "]}"),
        R"({"result":null})");
    // A null answer only means that the run was accepted. The refusal itself arrives later,
    // through State.
    ASSERT_EQ(post(base + "/call", R"({"method":"StartUpdate","args":["patch"]})"),
              R"({"result":null})");

    StateAnswer state;
    // Waits up to about 600 x 100 ms = 60 seconds. The answer is reset each time so that no field
    // of an earlier one survives.
    for (int i = 0; i < 600; ++i) {
      state = {};
      ASSERT_TRUE(json::parse(post(base + "/call", R"({"method":"State","args":[]})"), state));
      if (!state.Result.Busy) break;
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_FALSE(state.Result.Busy) << "the run ended";
    EXPECT_EQ(state.Result.Progress.Phase, "error") << state.Result.Progress.Message;
    EXPECT_NE(state.Result.Progress.Message.find(c.message), std::string::npos)
        << state.Result.Progress.Message;
    std::printf("  %-45s -> %s\n", c.name, state.Result.Progress.Message.c_str());

    // The client folder is as it was (a link the case put there stays a
    // link), and nothing reached the folder it points to.
    EXPECT_EQ(snapshot(client), clientBefore);
    EXPECT_EQ(snapshot(outside), outsideBefore);
    EXPECT_FALSE(fs::exists("/tmp/kelvo-hostile-escape.txt"));
    EXPECT_FALSE(fs::exists(dir.file("escape.txt")));

    post(base + "/call", R"({"method":"WindowClose","args":[]})");
    // Waits for the process to end before the temporary folder and the publisher it uses are
    // destroyed at the end of the loop body.
    auto ended = harness->wait();
    EXPECT_TRUE(ended);
  }
}

}  // namespace
}  // namespace kelvo::testing
