#include "app/admin.h"

#include <mutex>

#include "app/keys.h"
#include "app/methods.h"
#include "app/texts.h"
#include "app/upload.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "publisher/settings.h"
#include "updater/pack.h"
#include "updater/rules.h"

namespace kelvo {

namespace {
constexpr char kPackedForUpload[] = "Пакет сохранён на ПК. Подготовка выгрузки";
}  // namespace

void AdminCommands::bind(MethodTable& t) {
  t.addAdmin("SaveAdmin", &AdminCommands::SaveAdmin);
  t.addAdmin("Pack", &AdminCommands::Pack);
}

namespace {
// Held by the writers of "admin.json" from taking their copy of the held
// settings until the file is written. One for the process: its application
// objects (more than one only in tests) never wait for each other for long.
// Taken before, never inside, withHeld.
std::mutex adminWriter;
}  // namespace

Status storeAdmin(App& app, const std::function<Status(AdminSettings&)>& change) {
  std::lock_guard writer(adminWriter);
  auto [a, stored] = app.withHeld([](HeldRecords& h) { return std::pair(h.admin, h.storedAdmin); });
  TRY(change(a));
  if (stored) TRY(change(*stored));
  TRY(WriteJSON(JoinPath(app.dataFolder(), "admin.json"), stored ? *stored : a));
  app.withHeld([&](HeldRecords& h) {
    h.admin = std::move(a);
    if (stored) h.storedAdmin = std::move(stored);
  });
  return {};
}

Status AdminCommands::SaveAdmin(AdminSettings a) {
  return SaveAdminEdit([&](AdminSettings& held) { held = std::move(a); });
}

Status AdminCommands::SaveAdminEdit(const std::function<void(AdminSettings&)>& edit) {
  if (!app_.isAdmin()) return fail(texts::kAdminOnly);
  if (app_.isBusy()) return fail(texts::kWaitForOperation);
  return storeAdmin(app_, [&](AdminSettings& a) -> Status {
    const UploadSettings previous = a.Upload;
    edit(a);
    TRY(ValidateConfig(a.Config));
    a.Upload = TRY(publisher::SaveSecrets(a.Upload, previous));
    return {};
  });
}

Status AdminCommands::Pack() {
  if (!app_.isAdmin()) return fail(texts::kAdminOnly);
  // The operation first: while another one runs, a pack is refused before it
  // makes a key pair or reports a problem with the stored one.
  Ctx op = TRY(app_.begin());
  if (Status keys = ensureKeys(app_); !keys) {
    app_.end({});
    return keys;
  }
  PackRequest req;
  AdminSettings settings;
  std::string privateKey;
  app_.withHeld([&](HeldRecords& h) {
    req = h.admin.Pack;
    settings = h.admin;
    privateKey = h.keys.privateKey;
  });
  if (!req.Output.empty())
    req.Output = platform::normalizePath(platform::joinNative(req.Output, req.Profile));

  App& app = app_;
  Status started = app.startTask([&app, op, req = std::move(req), settings = std::move(settings),
                                  privateKey = std::move(privateKey)] {
    ProgressFn emit = app.emitter();
    ProgressFn forward = emit;
    if (settings.Upload.AfterPack) {
      forward = [emit](const Progress& p) {
        if (p.Phase != "complete") return emit(p);
        Progress packed = p;
        packed.Phase = "packed";
        packed.Message = kPackedForUpload;
        emit(packed);
      };
    }
    Status st;
    if (auto written = kelvo::Pack(op, privateKey, forward, req); !written)
      st = std::unexpected(written.error());
    if (st && settings.Upload.AfterPack) st = uploadPackage(app, op, settings);
    app.end(st);
  });
  // A task that could not start ends the operation, and the call answers
  // why.
  if (!started) app.end({});
  return started;
}

}  // namespace kelvo
