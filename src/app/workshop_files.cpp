#include "app/workshop_files.h"

#include <filesystem>

#include "app/texts.h"
#include "base/json.h"
#include "platform/files.h"
#include "platform/platform.h"

namespace kelvo {

namespace {

bool isFile(const std::string& path) {
  auto info = platform::fileInfo(path);
  return info && info->exists();
}

bool isWorkshop(const std::string& dir) {
  return isFile(platform::joinNative(dir, "prepare-ui.cjs")) &&
         isFile(platform::joinNative(dir, "CMakeLists.txt"));
}

}  // namespace

Result<std::string> workshopRoot(App& app) {
  if (!app.isAdmin()) return fail(texts::kAdminOnly);
  std::vector<std::string> candidates;
  std::filesystem::path dir = app.exeFolder();
  for (int i = 0; i < 5 && !dir.empty(); ++i) {
    candidates.push_back(dir.string());
    if (dir == dir.parent_path()) break;
    dir = dir.parent_path();
  }
  candidates.push_back(app.withHeld([](HeldRecords& h) { return h.admin.Workspace; }));
  for (const std::string& c : candidates) {
    if (c.empty() || !isWorkshop(c)) continue;
    std::error_code ec;
    auto abs = std::filesystem::absolute(c, ec);
    if (ec) return fail(sysError("absolute", c, ec.value()));
    return platform::normalizePath(abs.string());
  }
  return fail("Выберите рабочую папку Kelvo Launcher с исходниками и инструментами сборки");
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
  out.status = json::parse(*text, out.record);
  for (std::string* p : {&out.record.Player, &out.record.Admin, &out.record.Template})
    if (!p->empty() && !platform::isAbsolutePath(*p)) *p = platform::joinNative(root, *p);
  return out;
}

}  // namespace kelvo
