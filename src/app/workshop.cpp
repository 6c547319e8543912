/*
 * Builds numbered launcher releases in a workshop folder and publishes them to the hosting.
 * BuildWorkshop runs ReleaseBuild within the call: it builds both programs in a temporary folder,
 * renames that folder into releases and writes the release record. PublishWorkshop checks the
 * recorded player against its hash and against the current address and key, writes the planned
 * files locally, and hands the sending to a background task. The interface settings are kept both
 * in a workshop file and in the held administrator settings, so the methods that change or publish
 * them have to keep the two in step.
 */
#include "app/workshop.h"

#include <filesystem>
#include <fstream>
#include <thread>

#include "app/admin.h"
#include "app/keys.h"
#include "app/methods.h"
#include "app/start.h"
#include "app/texts.h"
#include "app/upload.h"
#include "app/workshop_build.h"
#include "app/workshop_files.h"
#include "launcherfile/trailer.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "publisher/settings.h"
#include "publisher/transport.h"
#include "updater/rules.h"
#include "updater/signature.h"
#include "updater/version.h"

namespace kelvo {

namespace {

namespace fs = std::filesystem;

constexpr char kRootLocked[] = "Рабочую папку сейчас менять нельзя";
constexpr char kNotAWorkshop[] = "Это не рабочая папка Kelvo Launcher";
constexpr std::string_view kInterfaceFile = "backend/interface.json: %w";
constexpr char kSetAddressFirst[] =
    "Сначала задайте адрес launcher.json на вкладке «Клиенты и адреса»";
constexpr char kMissingTool[] = "В рабочей папке отсутствует инструмент: %s";
constexpr char kVersionMismatch[] = "Версия собранного EXE не совпала с номером выпуска";
constexpr char kReleaseExists[] = "Этот выпуск уже существует; исходные файлы сохранены";
constexpr char kBuildFirst[] = "Сначала соберите новую версию";
constexpr char kSourceChanged[] =
    "Адрес источника или ключ изменился после сборки. Соберите новую версию для текущего хостинга";
constexpr char kPublished[] =
    "Публикация завершена. Игроки получат изменения при следующем запуске.";
// The total in a build's progress reports: the steps announce 1, 2 and 3, and the closing report
// says 5 of 5.
constexpr std::int64_t kBuildSteps = 5;

// Without a workshop the page shows why and offers to choose one.
WorkshopState noWorkshop(const char* why) {
  WorkshopState ws;
  ws.Interface = defaultInterface();
  ws.Message = why;
  return ws;
}

bool exists(const std::string& path) {
  auto info = platform::fileInfo(path);
  return info && info->exists();
}

// The current local time as RFC 3339 with seconds and a numeric offset
// ("Z" for UTC).
std::string builtAt() {
  std::string t = platform::localTimeText("%Y-%m-%dT%H:%M:%S%z");
  // The offset is the last five characters, so a shorter text is returned as it is. From
  // 12:00:00+0300 the cut takes +0300, which goes back on as +03:00; a zero offset of either sign
  // becomes Z.
  if (t.size() < 5) return t;
  std::string offset = t.substr(t.size() - 5);
  t.resize(t.size() - 5);
  if (offset == "+0000" || offset == "-0000") return t + "Z";
  return t + offset.substr(0, 3) + ":" + offset.substr(3);
}

// Deletes a folder with what is left in it on every way out.
struct TempFolder {
  std::string path;
  ~TempFolder() {
    std::error_code ec;
    // This form reports a failure through ec instead of throwing out of the destructor. An empty
    // path means that there is no longer a folder to delete.
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

// The build of one release, on the operation's context. Every step's
// failure ends it there; what is done stays done.
class ReleaseBuild {
 public:
  ReleaseBuild(App& app, const Ctx& ctx, std::string root)
      : app_(app), ctx_(ctx), root_(std::move(root)) {}

  // The order carries the guarantees: files are built and checked in the temporary folder, the
  // rename makes the release, and the second record, the settings and the dist copies follow. A
  // failure before the rename leaves no new release folder; one after it leaves a release that is
  // already in place.
  Result<WorkshopRelease> run(const InterfaceConfig& ic) {
    const std::string configured =
        app_.withHeld([](HeldRecords& h) { return h.admin.Config.Launcher.Version; });
    // GetWorkshop derives NextVersion from the same three inputs, so the page shows the number a
    // build would take if nothing changes in between.
    version_ = TRY(nextWorkshopVersion(root_, app_.version(), configured));
    const std::string cmake = workshopCMake(root_);
    const std::string node = workshopNode(root_);
    for (const std::string& tool : {cmake, node})
      if (!exists(tool)) return fail(Error(strf(kMissingTool, tool)));

    step(1, "Подготовка интерфейса · v" + version_);
    TRY(buildCommand(ctx_, root_, node, {"prepare-ui.cjs"}));
    TRY(configureRelease(ctx_, root_, version_));

    const std::string buildDir = platform::joinNative(root_, "build");
    TRY(MakeFolders(buildDir, 0755));
    // The folder sits under the same root as releases because a plain rename works only within one
    // file system; the random suffix keeps runs apart.
    TempFolder temp{platform::joinNative(buildDir, "workshop-" + randomDecimal())};
    TRY(platform::makeFolder(temp.path, 0755));
    const std::string templ = platform::joinNative(temp.path, "player-template.exe");
    const std::string player = platform::joinNative(temp.path, "Kelvo Updater.exe");
    const std::string admin = platform::joinNative(temp.path, "Kelvo Admin.exe");

    step(2, "Сборка апдейтера · v" + version_);
    TRY(buildTarget(cmake, "kelvo-player", templ));
    TRY(writePlayer(templ, player));
    TRY(copyFile(templ, platform::joinNative(buildDir, "player-template.exe")));

    step(3, "Сборка админки и проверка версии");
    TRY(buildTarget(cmake, "kelvo-admin", admin));
    // The version is read back from the built files, and a file whose version cannot be read fails
    // like one with another number.
    for (const std::string& exe : {player, admin}) {
      auto v = executableVersion(exe);
      if (!v || *v != version_) return fail(kVersionMismatch);
    }
    TRY(ctx_.check());

    const std::string releases = platform::joinNative(root_, "releases");
    TRY(MakeFolders(releases, 0755));
    const std::string folder = platform::joinNative(releases, "v" + version_);
    auto there = platform::fileInfo(folder, platform::Links::Stat);
    if (!there || there->exists()) return fail(kReleaseExists);

    // These paths name a folder that does not exist yet. They become true with the rename, because
    // the files in the temporary folder already bear the same names.
    WorkshopRelease rec{.Version = version_,
                        .Player = platform::joinNative(folder, "Kelvo Updater.exe"),
                        .Admin = platform::joinNative(folder, "Kelvo Admin.exe"),
                        .Template = platform::joinNative(folder, "player-template.exe"),
                        .BuiltAt = builtAt()};
    // The hashes are taken from the finished files before they move; PublishWorkshop compares
    // PlayerHash with the player again before sending it.
    rec.TemplateHash = TRY(DigestContext(ctx_, templ)).SHA256;
    rec.PlayerHash = TRY(DigestContext(ctx_, player)).SHA256;
    const WorkshopRelease portable = portableRelease(root_, rec);
    TRY(WriteJSON(platform::joinNative(temp.path, "release.json"), portable));
    // The release folder appears whole or not at all.
    TRY(platform::renamePath(temp.path, folder));
    temp.path.clear();
    TRY(WriteJSON(platform::joinNative(root_, "backend/release.json"), portable));

    TRY(storeAdmin(app_, [&](AdminSettings& held) -> Status {
      held.Config.Interface = ic;
      return {};
    }));

    const std::string dist = platform::joinNative(root_, "dist");
    TRY(distributeEXE(rec.Player, platform::joinNative(dist, "Kelvo Updater.exe"), version_));
    TRY(distributeEXE(rec.Admin, platform::joinNative(dist, "Kelvo Admin.exe"), version_));
    TRY(distributeEXE(rec.Admin, platform::joinNative(root_, "Kelvo Admin.exe"), version_));

    app_.emit(Progress{.Phase = "complete",
                       .Message = "Готово: v" + version_ + " · EXE сохранены в dist и releases",
                       .Done = kBuildSteps,
                       .Total = kBuildSteps});
    return rec;
  }

 private:
  void step(std::int64_t done, std::string message) {
    app_.emit(Progress{
        .Phase = "building", .Message = std::move(message), .Done = done, .Total = kBuildSteps});
  }

  Status buildTarget(const std::string& cmake, const std::string& target, const std::string& out) {
    const std::string tree = releaseTree(root_);
    TRY(buildCommand(ctx_, root_, cmake, {"--build", tree, "--target", target}));
    TRY(copyFile(platform::joinNative(tree, target), out));
    return platform::makeExecutable(out);
  }

  Status writePlayer(const std::string& templ, const std::string& player) {
    const std::string url = app_.withHeld([](HeldRecords& h) { return h.admin.ConfigURL; });
    std::ifstream in(templ, std::ios::binary);
    if (!in) return fail(sysError("open", templ, errno));
    // The address and public key go into the player together with the template's bytes.
    // PublishWorkshop reads them back and refuses a player whose values differ from the current
    // ones.
    TRY(launcherfile::Write(player, in, url, heldKeys(app_).publicKey));
    return platform::makeExecutable(player);
  }

  App& app_;
  const Ctx& ctx_;
  const std::string root_;
  std::string version_;
};

// The local copy of a planned file: the very bytes the plan sends, or an
// error when the file changed since the plan was made.
Status copyChecked(const publisher::Asset& a, const std::string& local) {
  // The hash is taken from the finished copy, so a change to the source before or during the
  // copying shows up. A digest that cannot be computed counts as a change.
  TRY(copyFile(a.Local, local));
  auto copied = DigestContext(Ctx::background(), local);
  if (!copied || copied->SHA256 != a.Hash) return fail(kPlayerChanged);
  return {};
}

Status publishTask(App& app, const Ctx& ctx, const UploadServer& server,
                   const publisher::Plan& plan) {
  const std::string remoteRoot = TRY(publisher::RemoteRoot(server.RemoteRoot));
  std::unique_ptr<publisher::Remote> remote = TRY(publisher::Connect(ctx, server));
  ProgressFn forward = [&app](const Progress& p) {
    if (p.Phase != "complete") app.emit(p);
  };
  // The status is kept until after Close, so the session is closed whether or not the sending
  // worked; a TRY here would skip that call.
  Status sent = publisher::Publish(ctx, *remote, remoteRoot, forward, plan);
  (void)remote->Close();
  TRY(sent);
  TRY(storeAdmin(app, [&](AdminSettings& held) -> Status {
    held.Config = *plan.Config;
    return {};
  }));
  app.emit(Progress{.Phase = "complete", .Message = kPublished, .Done = 1, .Total = 1});
  return {};
}

}  // namespace

void WorkshopCommands::bind(MethodTable& t) {
  // The player edition answers the workshop page with a state that says why
  // there is none, refuses a workshop folder with the same text as a busy
  // administrator, and refuses interface settings after the busy check.
  t.addAdmin("GetWorkshop", &WorkshopCommands::GetWorkshop,
             [](App&) -> Result<WorkshopState> { return noWorkshop(texts::kAdminOnly); });
  t.addAdmin("SetWorkshopRoot", &WorkshopCommands::SetWorkshopRoot,
             [](App&) -> Status { return fail(kRootLocked); });
  t.addAdmin("SaveInterface", &WorkshopCommands::SaveInterface, [](App& app) -> Status {
    if (app.isBusy()) return fail(texts::kWaitForOperation);
    return refuseAdministratorMethod(app);
  });
  t.addAdmin("BuildWorkshop", &WorkshopCommands::BuildWorkshop);
  t.addAdmin("PublishWorkshop", &WorkshopCommands::PublishWorkshop);
}

Result<WorkshopState> WorkshopCommands::GetWorkshop() {
  auto root = workshopRoot(app_);
  // Having no workshop is a normal state for the page and is answered with its reason, while an
  // unreadable interface file or release record below is an error.
  if (!root) return noWorkshop(root.error().message().c_str());
  WorkshopState ws;
  ws.Interface = defaultInterface();
  ws.Root = *root;
  ws.Available = true;
  const auto [held, configured] = app_.withHeld([](HeldRecords& h) {
    return std::pair{h.admin.Config.Interface, h.admin.Config.Launcher.Version};
  });
  auto ic = readInterface(*root, held);
  if (!ic) return fail(Error::wrap(kInterfaceFile, ic.error()));
  ws.Interface = std::move(*ic);
  ReleaseRead latest = readRelease(*root);
  TRY(latest.status);
  ws.Latest = std::move(latest.record);
  ws.NextVersion = TRY(nextWorkshopVersion(*root, app_.version(), configured));
  return ws;
}

Status WorkshopCommands::SetWorkshopRoot(const std::string& folder) {
  if (!app_.isAdmin() || app_.isBusy()) return fail(kRootLocked);
  std::error_code ec;
  // A relative path is resolved against the current folder, so the stored path keeps its meaning
  // when that folder changes. The path need not exist for this; isWorkshopFolder decides
  // afterwards.
  fs::path abs = fs::absolute(folder, ec);
  if (ec) return fail(sysError("absolute", folder, ec.value()));
  const std::string dir = platform::normalizePath(abs.string());
  if (!isWorkshopFolder(dir)) return fail(kNotAWorkshop);
  return AdminCommands(app_).SaveAdminEdit([&](AdminSettings& a) { a.Workspace = dir; });
}

Status WorkshopCommands::SaveInterface(InterfaceConfig ic) {
  if (app_.isBusy()) return fail(texts::kWaitForOperation);
  const std::string root = TRY(workshopRoot(app_));
  TRY(ValidateInterface(ic));
  // The file comes first: when it cannot be written, the settings stay as they were.
  TRY(WriteJSON(platform::joinNative(root, "backend/interface.json"), ic));
  return AdminCommands(app_).SaveAdminEdit([&](AdminSettings& a) { a.Config.Interface = ic; });
}

Result<WorkshopRelease> WorkshopCommands::BuildWorkshop() {
  // While another operation runs the answer is the busy one, before the
  // checks below can make a key pair.
  if (app_.isBusy()) return fail(texts::kOperationRunning);
  const std::string root = TRY(workshopRoot(app_));
  TRY(checkBuildRoot(root));
  const auto [held, url] = app_.withHeld([](HeldRecords& h) {
    return std::pair{h.admin.Config.Interface, h.admin.ConfigURL};
  });
  const InterfaceConfig ic = TRY(readInterface(root, held));
  // The address is checked before anything is built, since writePlayer puts it into the player.
  if (!CheckURL(url)) return fail(kSetAddressFirst);
  TRY(ensureKeys(app_));
  // The lock is taken before the operation begins and, being a local, is released on return, after
  // end().
  WorkshopLock lock = TRY(lockWorkshop(root));
  Ctx op = TRY(app_.begin());
  // A failure inside run comes back as its result, so end() is still reached; the caller learns of
  // it from the returned value, not from end().
  Result<WorkshopRelease> built = ReleaseBuild(app_, op, root).run(ic);
  app_.end({});
  return built;
}

Status WorkshopCommands::PublishWorkshop(bool withExecutable) {
  // Busy first: the checks below make a key pair and write the local copies.
  if (app_.isBusy()) return fail(texts::kOperationRunning);
  const std::string root = TRY(workshopRoot(app_));
  const AdminSettings admin = app_.withHeld([](HeldRecords& h) { return h.admin; });
  const InterfaceConfig ic = TRY(readInterface(root, admin.Config.Interface));
  TRY(ensureKeys(app_));
  const HeldKeys keys = heldKeys(app_);
  UploadServer server = TRY(uploadServer(admin.Upload));

  std::string player, playerHash;
  if (withExecutable) {
    ReleaseRead latest = readRelease(root);
    TRY(latest.status);
    const WorkshopRelease& r = latest.record;
    if (r.Player.empty()) return fail(kBuildFirst);
    // The file is hashed again because it can have changed since the build. The address and key it
    // carries must then equal the current ones, or the published player would still point to the
    // source it was built for.
    auto digest = DigestContext(Ctx::background(), r.Player);
    if (!digest || digest->SHA256 != r.PlayerHash) return fail(kPlayerChanged);
    launcherfile::ReadResult carried = launcherfile::Read(r.Player);
    if (!carried.status || carried.record.ConfigURL != admin.ConfigURL ||
        carried.record.PublicKey != keys.publicKey)
      return fail(kSourceChanged);
    player = r.Player;
    playerHash = r.PlayerHash;
  }
  // The interface from the workshop file replaces the held one in the configuration to publish,
  // and publishTask later stores that configuration, which brings the two copies together.
  Config config = admin.Config;
  config.Interface = ic;
  publisher::Plan plan = TRY(
      workshopPlan(admin.ConfigURL, server.PublicURL, keys.privateKey, player, playerHash, config));
  // An asset either holds its data in memory, which is written out, or names a local file, which
  // is copied and checked against the planned hash. A failure here stops the publication before a
  // connection is made.
  for (const publisher::Asset& a : plan.Files) {
    const std::string local = platform::joinNative(root, "publish/" + a.Remote);
    if (a.Data)
      TRY(WriteAtomic(local, *a.Data, Visibility::Public));
    else
      TRY(copyChecked(a, local));
  }

  Ctx op = TRY(app_.begin());
  App& app = app_;
  Status started = app.startTask([&app, op, server = std::move(server), plan = std::move(plan)] {
    app.end(publishTask(app, op, server, plan));
  });
  // A task that could not start ends the operation, and the call answers
  // why.
  if (!started) app.end({});
  return started;
}

}  // namespace kelvo
