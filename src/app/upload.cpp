/*
 * Sends the package named by the pack settings to the selected hosting profile, and offers two
 * checks of that profile. The upload runs as a background task on copies of the settings and keys:
 * it plans the files, writes the local copies, connects, publishes, and only then stores a
 * published configuration. The two checks finish within the call and return their answer, each
 * inside an operation with a time limit. After a successful begin(), end() is called by the task
 * if it started and otherwise by the command itself.
 */
#include "app/upload.h"

#include <chrono>
#include <memory>

#include "app/admin.h"
#include "app/methods.h"
#include "app/texts.h"
#include "platform/files.h"
#include "publisher/publish.h"
#include "publisher/settings.h"
#include "publisher/transport.h"

namespace kelvo {

namespace {

constexpr char kChooseProfile[] = "Выберите профиль хостинга";
constexpr char kUnreadablePassword[] =
    "Не удалось прочитать сохранённый пароль. Введите его заново в профиле хостинга";
constexpr char kEnterPassword[] = "Введите пароль в профиле хостинга и сохраните настройки";
constexpr char kBuildHereFirst[] = "Сначала соберите пакет в этой админке";
constexpr char kPreparing[] = "Проверка готового пакета перед выгрузкой";
constexpr char kConnectingTo[] = "Подключение к ";
constexpr std::string_view kConnectFailed = "Подключение к хостингу: %w";
constexpr std::string_view kSettingsNotSaved =
    "Файлы выгружены, но настройки админки не сохранены: %w";
constexpr char kUploaded[] = "Пакет выгружен. Локальная копия сохранена в папке результата";
constexpr char kConnectionOk[] =
    "Соединение установлено, папка доступна. Запись файлов не выполнялась.";
constexpr std::string_view kFolderUnavailable =
    "Вход выполнен, но папка недоступна. Проверьте путь и права: %w";

constexpr auto kTestLimit = std::chrono::seconds(25);
constexpr auto kProbeLimit = std::chrono::seconds(20);

// The result points into `upload`, so it is good only while that record lives unchanged;
// ProbeUploadFingerprint copies the profile before leaving withHeld for this reason. Null means
// that no server has the selected ID.
const UploadServer* selected(const UploadSettings& upload) {
  for (const UploadServer& s : upload.Servers)
    if (s.ID == upload.Selected) return &s;
  return nullptr;
}

// Closes the session on every way out.
struct Session {
  std::unique_ptr<publisher::Remote> remote;
  ~Session() {
    // A destructor has no caller to report a failed Close to. An empty pointer means that no
    // session was opened or that it is already closed.
    if (remote) (void)remote->Close();
  }
};

}  // namespace

void UploadCommands::bind(MethodTable& t) {
  t.addAdmin("UploadPackage", &UploadCommands::UploadPackage);
  t.addAdmin("TestUploadConnection", &UploadCommands::TestUploadConnection);
  t.addAdmin("ProbeUploadFingerprint", &UploadCommands::ProbeUploadFingerprint);
}

Result<UploadServer> uploadServer(const UploadSettings& upload) {
  const UploadServer* chosen = selected(upload);
  if (!chosen) return fail(kChooseProfile);
  // The clear password goes into this copy and not into the settings passed in. Validation comes
  // last, when the record is complete.
  UploadServer s = *chosen;
  auto password = publisher::UnprotectPassword(s.ProtectedPassword);
  if (!password) return fail(kUnreadablePassword);
  if (password->empty()) return fail(kEnterPassword);
  s.Password = std::move(*password);
  TRY(publisher::ValidateConnection(s));
  return s;
}

Status uploadPackage(App& app, const Ctx& ctx, const AdminSettings& settings) {
  const UploadServer server = TRY(uploadServer(settings.Upload));
  const std::string remoteRoot = TRY(publisher::RemoteRoot(server.RemoteRoot));
  const PublisherKeys keys = app.withHeld([](HeldRecords& h) { return h.keys; });
  if (keys.problem) return fail(*keys.problem);
  if (keys.privateKey.empty() || keys.publicKey.empty()) return fail(kBuildHereFirst);

  app.emit(Progress{.Phase = "upload-preparing", .Message = kPreparing});
  const std::string& output = settings.Pack.Output;
  // With IncludeConfig off, null goes in place of the settings. OnlyNewArchives is passed here and
  // again to Publish, so planning and sending follow the same choice.
  const publisher::Plan plan =
      TRY(publisher::Prepare(ctx, output, settings.Pack.Profile, settings.Pack.Kind,
                             settings.Upload.IncludeConfig ? &settings : nullptr, server.PublicURL,
                             keys.publicKey, keys.privateKey,
                             {.CheckArchivesWhenSent = server.OnlyNewArchives}));

  // The output folder keeps exactly what the hosting will hold.
  for (const publisher::Asset& a : plan.Files)
    if (a.Data) TRY(WriteAtomic(JoinPath(output, a.Remote), *a.Data, Visibility::Public));
  if (plan.Config)
    TRY(WriteJSON(JoinPath(output, "kelvo-bootstrap.json"),
                  Bootstrap{.ConfigURL = plan.ConfigURL, .PublicKey = keys.publicKey},
                  Visibility::Public));
  // An operation cancelled by now has written its local files but opened no session.
  TRY(ctx.check());

  app.emit(Progress{.Phase = "upload-connecting", .Message = kConnectingTo + server.Name});
  Session session;
  {
    auto remote = publisher::Connect(ctx, server);
    if (!remote) {
      // Cancelling the operation can also make Connect fail; the context's own error is answered
      // then, not a connection failure.
      if (ctx.done()) return fail(*ctx.err());
      return fail(Error::wrap(kConnectFailed, remote.error()));
    }
    session.remote = std::move(*remote);
  }
  // The "complete" that Publish reports is held back because the settings may still have to be
  // stored; this function sends its own at the end.
  ProgressFn forward = [&app](const Progress& p) {
    if (p.Phase != "complete") app.emit(p);
  };
  TRY(publisher::Publish(ctx, *session.remote, remoteRoot, forward, plan,
                         {.OnlyNewArchives = server.OnlyNewArchives}));
  (void)session.remote->Close();
  // Resetting the pointer keeps the Session destructor from closing a second time.
  session.remote.reset();

  if (plan.Config) {
    // Only the two published fields are set on the held record. Storing the operation's copy
    // instead would bring back older values of the other settings.
    auto written = storeAdmin(app, [&](AdminSettings& held) -> Status {
      held.Config = *plan.Config;
      held.ConfigURL = plan.ConfigURL;
      return {};
    });
    if (!written) return fail(Error::wrap(kSettingsNotSaved, written.error()));
  }

  const auto files = static_cast<std::int64_t>(plan.Files.size());
  app.emit(Progress{.Phase = "complete",
                    .Message = kUploaded,
                    .Done = files,
                    .Total = files,
                    .Bytes = plan.Total,
                    .TotalBytes = plan.Total});
  return {};
}

Status UploadCommands::UploadPackage() {
  if (!app_.isAdmin()) return fail(texts::kAdminOnly);
  const PublisherKeys keys = app_.withHeld([](HeldRecords& h) { return h.keys; });
  // Busy is answered before missing keys; begin() below still decides, as another operation can
  // start in between.
  if (app_.isBusy()) return fail(texts::kOperationRunning);
  if (keys.privateKey.empty() || keys.publicKey.empty()) return fail(kBuildHereFirst);
  Ctx op = TRY(app_.begin());
  AdminSettings copy = app_.withHeld([](HeldRecords& h) { return h.admin; });
  App& app = app_;
  Status started =
      app.startTask([&app, op, copy = std::move(copy)] { app.end(uploadPackage(app, op, copy)); });
  // A task that could not start ends the operation, and the call answers
  // why.
  if (!started) app.end({});
  return started;
}

Result<std::string> UploadCommands::TestUploadConnection() {
  if (!app_.isAdmin()) return fail(texts::kAdminOnly);
  Ctx op = TRY(app_.begin());
  Ctx ctx = Ctx::withTimeout(op, kTestLimit);
  // The steps sit in a lambda so that an early return from a TRY still reaches end() below. The
  // session closes when the lambda returns, before the operation ends.
  auto test = [&]() -> Result<std::string> {
    const UploadSettings upload = app_.withHeld([](HeldRecords& h) { return h.admin.Upload; });
    const UploadServer server = TRY(uploadServer(upload));
    const std::string root = TRY(publisher::RemoteRoot(server.RemoteRoot));
    Session session;
    session.remote = TRY(publisher::Connect(ctx, server));
    auto dir = session.remote->CheckDir(root);
    if (!dir) {
      if (ctx.done()) return fail(*ctx.err());
      return fail(Error::wrap(kFolderUnavailable, dir.error()));
    }
    return std::string(kConnectionOk);
  };
  Result<std::string> result = test();
  app_.end({});
  return result;
}

Result<std::string> UploadCommands::ProbeUploadFingerprint() {
  if (!app_.isAdmin()) return fail(texts::kAdminOnly);
  Ctx op = TRY(app_.begin());
  Ctx ctx = Ctx::withTimeout(op, kProbeLimit);
  // This does not go through uploadServer, which fails without a readable password; the host and
  // port are enough here.
  auto probe = [&]() -> Result<std::string> {
    const std::optional<UploadServer> server =
        app_.withHeld([](HeldRecords& h) -> std::optional<UploadServer> {
          const UploadServer* s = selected(h.admin.Upload);
          return s ? std::optional<UploadServer>(*s) : std::nullopt;
        });
    if (!server) return fail(kChooseProfile);
    return publisher::ProbeFingerprint(ctx, server->Host, server->Port);
  };
  Result<std::string> result = probe();
  app_.end({});
  return result;
}

}  // namespace kelvo
