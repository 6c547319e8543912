/*
 * Finds the workshop folder and handles the files a build relies on there. workshopRoot picks the
 * folder, and the other functions take such a root as an argument and keep their state on disk
 * under it, not in memory. readRelease makes recorded paths absolute for use, and portableRelease
 * reverses that, so a stored record can survive a move of the folder. nextWorkshopVersion builds
 * on readRelease, and lockWorkshop keeps two builds from working in one folder together.
 */
#include "app/workshop_files.h"

#include <filesystem>

#include "app/start.h"
#include "app/texts.h"
#include "base/json.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "updater/rules.h"
#include "updater/version.h"

namespace kelvo {

namespace {

constexpr char kBusy[] = "В этой рабочей папке уже идёт сборка";
constexpr char kBadVersion[] = "Некорректная версия: %s";
constexpr char kVersionsUsedUp[] = "Номер версии исчерпан";
constexpr std::int64_t kMaxVersionPart = 65535;

// A failed lookup counts as absent, so workshopRoot passes over a folder it cannot examine and
// tries the next.
bool isFile(const std::string& path) {
  auto info = platform::fileInfo(path);
  return info && info->exists();
}

// Considers one candidate for the highest version so far.
Status consider(const std::string& candidate, std::string& highest) {
  // An empty version means nothing was configured or recorded yet, which is no error.
  if (candidate.empty()) return {};
  if (!versionParts(candidate).valid) return fail(Error(strf(kBadVersion, candidate)));
  if (newer(candidate, highest)) highest = candidate;
  return {};
}

}  // namespace

bool isWorkshopFolder(const std::string& dir) {
  return isFile(platform::joinNative(dir, "prepare-ui.cjs")) &&
         isFile(platform::joinNative(dir, "CMakeLists.txt"));
}

Result<std::string> workshopRoot(App& app) {
  if (!app.isAdmin()) return fail(texts::kAdminOnly);
  std::vector<std::string> candidates;
  std::filesystem::path dir = app.exeFolder();
  for (int i = 0; i < 5 && !dir.empty(); ++i) {
    candidates.push_back(dir.string());
    // The file system root is its own parent; without this stop it would be listed repeatedly.
    if (dir == dir.parent_path()) break;
    dir = dir.parent_path();
  }
  // The saved folder comes last, so a launcher running inside a workshop uses that one even when
  // another is saved.
  candidates.push_back(app.withHeld([](HeldRecords& h) { return h.admin.Workspace; }));
  for (const std::string& c : candidates) {
    if (c.empty() || !isWorkshopFolder(c)) continue;
    std::error_code ec;
    auto abs = std::filesystem::absolute(c, ec);
    if (ec) return fail(sysError("absolute", c, ec.value()));
    return platform::normalizePath(abs.string());
  }
  return fail("Выберите рабочую папку Kelvo Launcher с исходниками и инструментами сборки");
}

Result<InterfaceConfig> readInterface(const std::string& root,
                                      const std::optional<InterfaceConfig>& held) {
  InterfaceConfig value = held ? *held : defaultInterface();
  const std::string backend = platform::joinNative(root, "backend");
  const std::string path = platform::joinNative(backend, "interface.json");
  auto info = TRY(platform::fileInfo(path));
  if (!info.exists()) {
    TRY(MakeFolders(backend, 0755));
    TRY(WriteJSON(path, value));
  } else {
    std::string text = TRY(ReadFile(path));
    std::string_view body = text;
    // Drops a UTF-8 byte order mark, which is not part of the JSON text.
    if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
    TRY(json::parse(body, value));
  }
  // Runs on both branches, so held or default settings meet the same rules as a file.
  TRY(ValidateInterface(value));
  return value;
}

ReleaseRead readRelease(const std::string& root) {
  ReleaseRead out;
  std::string path = platform::joinNative(root, "backend/release.json");
  auto info = platform::fileInfo(path);
  if (info && !info->exists()) return out;
  if (!info) {
    out.status = std::unexpected(info.error());
    return out;
  }
  auto text = ReadFile(path);
  if (!text) {
    out.status = std::unexpected(text.error());
    return out;
  }
  // A parse error is stored instead of returned at once, so the paths decoded before it are still
  // made absolute below.
  out.status = json::parse(*text, out.record);
  for (std::string* p : {&out.record.Player, &out.record.Admin, &out.record.Template})
    if (!p->empty() && !platform::isAbsolutePath(*p)) *p = platform::joinNative(root, *p);
  return out;
}

WorkshopRelease portableRelease(const std::string& root, WorkshopRelease r) {
  namespace fs = std::filesystem;
  const fs::path base = platform::normalizePath(root);
  for (std::string* p : {&r.Player, &r.Admin, &r.Template}) {
    if (p->empty()) continue;
    fs::path rel = fs::path(platform::normalizePath(*p)).lexically_relative(base);
    std::string text = rel.generic_string();
    // Testing for "../" with its slash keeps a folder such as "..old" inside the root: with root
    // /w, /w/..old/a.exe becomes "..old/a.exe", while /x/a.exe gives "../x/a.exe" and stays as it
    // was.
    if (rel.empty() || text == ".." || text.starts_with("../")) continue;
    *p = text;
  }
  return r;
}

// Reserves nothing: two calls with no new record between them return the same number, so a build
// must hold the lock from here until its record is written.
Result<std::string> nextWorkshopVersion(const std::string& root, const std::string& own,
                                        const std::string& configured) {
  std::string highest = own;
  TRY(consider(configured, highest));
  ReleaseRead latest = readRelease(root);
  // Unlike a release folder's record, an unreadable latest record stops the numbering, since going
  // on could reuse its number.
  TRY(latest.status);
  TRY(consider(latest.record.Version, highest));
  // A release folder whose record is missing or unreadable is not counted.
  const std::string releases = platform::joinNative(root, "releases");
  if (auto names = platform::listFolder(releases)) {
    for (const std::string& name : *names) {
      auto text = ReadFile(platform::joinNative(releases, name + "/release.json"));
      if (!text) continue;
      WorkshopRelease r;
      if (!json::parse(*text, r)) continue;
      TRY(consider(r.Version, highest));
    }
  }
  VersionParts v = versionParts(highest);
  if (!v.valid) return fail("Некорректная текущая версия");
  // A part past the limit returns to zero and carries: 1.4.65535 gives 1.5.0, and 1.65535.65535
  // gives 2.0.0.
  if (++v.patch > kMaxVersionPart) {
    v.patch = 0;
    if (++v.minor > kMaxVersionPart) {
      v.minor = 0;
      if (++v.major > kMaxVersionPart) return fail(kVersionsUsedUp);
    }
  }
  return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
}

Result<WorkshopLock> lockWorkshop(const std::string& root) {
  const std::string backend = platform::joinNative(root, "backend");
  // The lock file lives in this folder, so a new workshop needs it created first.
  TRY(MakeFolders(backend, 0755));
  auto lock = platform::FileLock::acquire(platform::joinNative(backend, "build.lock"), 0600);
  if (!lock) {
    // Only a lock that another holder has is a running build; anything else
    // (permissions, a missing folder) is reported as it is.
    if (lock.error().busy()) return fail(kBusy);
    return fail(lock.error().error(platform::joinNative(backend, "build.lock")));
  }
  return WorkshopLock(std::move(*lock));
}

}  // namespace kelvo
