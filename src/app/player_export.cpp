/*
 * Turns the administrator's held settings into files for players. The two exports take the config
 * URL from the held records, check it and call ensureKeys before they read the keys, so the
 * private key that signs launcher.json and the public key given to players come from the held
 * pair. PrepareLauncher writes no config: it copies a new launcher build and stores its version,
 * address, digest and size in the held admin settings, from which a later ExportConfig signs them.
 * Each command first refuses to run outside the administrator edition or while an operation is
 * busy.
 */
#include "app/player_export.h"

#include <cerrno>
#include <fstream>
#include <sstream>

#include "app/admin.h"
#include "app/carried_template.h"
#include "app/keys.h"
#include "app/methods.h"
#include "app/texts.h"
#include "app/workshop_build.h"
#include "app/workshop_files.h"
#include "launcherfile/trailer.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "updater/rules.h"
#include "updater/signature.h"
#include "updater/version.h"

namespace kelvo {

namespace {

constexpr char kChooseResultFolder[] = "Выберите папку результата";

// A null pointer inside a successful result means that there is no template, while an error means
// that one could not be read. The environment's templateFile wins when it is set: set but empty it
// says "no template", and only when it is unset is the running executable searched.
Result<std::unique_ptr<std::istream>> carriedTemplate(App& app) {
  if (app.env().templateFile) {
    if (app.env().templateFile->empty()) return std::unique_ptr<std::istream>();
    auto in = std::make_unique<std::ifstream>(*app.env().templateFile, std::ios::binary);
    if (!*in) return fail(sysError("open", *app.env().templateFile, errno));
    return std::unique_ptr<std::istream>(std::move(in));
  }
  std::optional<std::string> bytes = TRY(readCarriedTemplate(app.env().exePath));
  if (!bytes) return std::unique_ptr<std::istream>();
  return std::unique_ptr<std::istream>(std::make_unique<std::istringstream>(std::move(*bytes)));
}

// The chosen template, open for reading until the command ends; empty when
// there is none.
Result<std::unique_ptr<std::istream>> chooseTemplate(App& app) {
  // The workshop's latest release of this version or newer takes the place
  // of the carried template, but only when its file is still the one built.
  auto root = workshopRoot(app);
  // Without a workshop root the carried template is used, but a release that exists and cannot be
  // read ends the command.
  if (root) {
    ReleaseRead release = readRelease(*root);
    TRY(release.status);
    const WorkshopRelease& r = release.record;
    // With the application at 1.4.0, a release 1.4.0 or 1.5.0 is taken, and 1.3.9 is passed over
    // for the carried template.
    if (!r.Template.empty() && (r.Version == app.version() || newer(r.Version, app.version()))) {
      // Read once: the bytes checked are the bytes written.
      auto bytes = ReadFile(r.Template);
      // A missing or changed file is an error, not a reason to fall back, so the carried template
      // never silently stands in for the release.
      if (!bytes || digestBytes(*bytes) != r.TemplateHash)
        return fail("Шаблон последней сборки отсутствует или изменён");
      return std::unique_ptr<std::istream>(std::make_unique<std::istringstream>(std::move(*bytes)));
    }
  }
  return carriedTemplate(app);
}

}  // namespace

void PlayerExportCommands::bind(MethodTable& t) {
  t.addAdmin("CreatePlayerExe", &PlayerExportCommands::CreatePlayerExe);
  t.addAdmin("ExportConfig", &PlayerExportCommands::ExportConfig);
  t.addAdmin("PrepareLauncher", &PlayerExportCommands::PrepareLauncher);
}

Result<std::string> PlayerExportCommands::CreatePlayerExe(const std::string& folder) {
  if (!app_.isAdmin()) return fail(texts::kAdminOnly);
  if (app_.isBusy()) return fail(texts::kWaitForOperation);
  if (folder.empty()) return fail("Выберите папку для EXE игроков");
  std::string url = app_.withHeld([](HeldRecords& h) { return h.admin.ConfigURL; });
  TRY(CheckURL(url));
  TRY(ensureKeys(app_));
  std::string target = platform::joinNative(folder, "Kelvo Updater.exe");
  std::unique_ptr<std::istream> templ = TRY(chooseTemplate(app_));
  // chooseTemplate succeeds with a null stream when there is nothing to write from, so this test
  // must come before *templ is used.
  if (!templ)
    return fail(
        "В этой сборке админки нет шаблона EXE. Используйте готовую Kelvo Admin из выпуска");
  TRY(launcherfile::Write(target, *templ, url, heldKeys(app_).publicKey));
  return target;
}

Result<std::string> PlayerExportCommands::ExportConfig(const std::string& folder) {
  if (!app_.isAdmin()) return fail(texts::kAdminOnly);
  if (app_.isBusy()) return fail(texts::kWaitForOperation);
  std::string url = app_.withHeld([](HeldRecords& h) { return h.admin.ConfigURL; });
  TRY(CheckURL(url));
  TRY(ensureKeys(app_));
  if (folder.empty()) return fail(kChooseResultFolder);
  Config config = app_.withHeld([](HeldRecords& h) { return h.admin.Config; });
  // One copy of the pair serves both files: players check launcher.json with the public key from
  // the bootstrap file, so it must match the private key that signs here.
  HeldKeys keys = heldKeys(app_);
  std::string signedBytes = TRY(Sign(config, keys.privateKey));
  TRY(WriteAtomic(platform::joinNative(folder, "launcher.json"), signedBytes, Visibility::Public));
  Bootstrap b{.ConfigURL = url, .PublicKey = keys.publicKey};
  TRY(WriteJSON(platform::joinNative(folder, "kelvo-bootstrap.json"), b, Visibility::Public));
  return folder;
}

Status PlayerExportCommands::PrepareLauncher(const std::string& exe, const std::string& output,
                                             const std::string& address,
                                             const std::string& version) {
  if (!app_.isAdmin()) return fail(texts::kAdminOnly);
  if (app_.isBusy()) return fail(texts::kWaitForOperation);
  TRY(CheckURL(address));
  if (!versionParts(version).valid) return fail("Версия должна иметь вид 1.2.3");
  std::string inside = TRY(executableVersion(exe));
  // The launcher's stageSelf makes the same exact text comparison after its download, so a
  // mismatch let through here would make players' updates fail at the end.
  if (inside != version) return fail("Указанная версия не совпадает с версией внутри EXE");
  FileDigest digest = TRY(DigestContext(Ctx::background(), exe));
  if (output.empty()) return fail(kChooseResultFolder);
  TRY(copyFile(exe, platform::joinNative(output, "Kelvo-Updater-" + version + ".exe")));
  // The held settings change only after the copy succeeded. Players compare the downloaded file
  // with this digest and size, so the file at the address must be byte for byte the one measured
  // here.
  return storeAdmin(app_, [&](AdminSettings& held) -> Status {
    held.Config.Launcher = LauncherUpdate{
        .Version = version, .URL = address, .SHA256 = digest.SHA256, .Size = digest.Size};
    return {};
  });
}

}  // namespace kelvo
