// Build-time tool: writes the page data that comes from the application's
// own tables, so that the pages cannot drift from the program.
//
//   kelvo-page-data <defaults.js> <bound-methods.json> <version>
//
// defaults.js defines KELVO_DEFAULTS for the pages:
//   state      the State a new player launcher without a release source
//              answers, its client folder named by a placeholder text (the
//              page's preview mode shows it);
//   interface  the built-in interface settings (InterfaceConfig).
// bound-methods.json lists the bound method names in table order (the page
// tests' stand-in of the application refuses any other name).
//
// A file whose content is already right is left untouched, so that nothing
// that embeds it is rebuilt.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "app/app.h"
#include "app/bridge.h"
#include "app/start.h"
#include "base/json.h"

namespace fs = std::filesystem;

namespace {

// The client folder of the preview state: where a real launcher would name
// its own folder.
constexpr char kPreviewFolder[] = "Папка, в которой находится Kelvo Updater.exe";

bool writeIfChanged(const fs::path& path, const std::string& text) {
  {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::string old((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (old == text) return true;
    }
  }
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  fs::path temp = path;
  temp += ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) return false;
  }
  fs::rename(temp, path, ec);
  return !ec;
}

int failWith(const std::string& why) {
  std::fprintf(stderr, "kelvo-page-data: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kelvo;
  if (argc != 4)
    return failWith("usage: kelvo-page-data <defaults.js> <bound-methods.json> <version>");
  fs::path defaultsPath = argv[1], methodsPath = argv[2];
  std::string version = argv[3];

  // A new player launcher in a configuration folder of its own: the state it
  // answers before any release source is set.
  fs::path scratch = fs::absolute(methodsPath).parent_path() / "kelvo-page-data.tmp";
  std::error_code ec;
  fs::remove_all(scratch, ec);
  fs::create_directories(scratch, ec);
  if (ec) return failWith("cannot create " + scratch.string() + ": " + ec.message());
  kelvo::State state;
  {
    AppEnvironment env = processEnvironment(std::string(kPlayerKind), version);
    env.userConfigDir = scratch.string();
    env.tempDir = scratch.string();
    std::unique_ptr<App> app = newApp(env);
    state = app->State();
  }
  fs::remove_all(scratch, ec);
  state.Settings = defaultSettings(kPreviewFolder);

  std::string defaults =
      "// Generated at build time from the application's own defaults (kelvo-page-data);\n"
      "// not edited by hand.\n"
      "'use strict';\n"
      "const KELVO_DEFAULTS = {\n"
      "  state: " +
      json::compact(state) +
      ",\n"
      "  interface: " +
      json::compact(defaultInterface()) + ",\n};\n";
  std::string methods = json::compact(List<std::string>(boundMethodNames())) + "\n";

  if (!writeIfChanged(defaultsPath, defaults))
    return failWith("cannot write " + defaultsPath.string());
  if (!writeIfChanged(methodsPath, methods))
    return failWith("cannot write " + methodsPath.string());
  return 0;
}
