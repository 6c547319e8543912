// Rebuild cost of the workshop: a release built in a workshop whose cache is
// empty, then the next release with no source changed, each timed as the
// administrator's build command runs it.
//
//   workshop_bench WORKSHOP CONFIG_FOLDER
#include <chrono>
#include <cstdio>
#include <string>

#include "app/app.h"
#include "app/workshop.h"
#include "updater/signature.h"

namespace {

// Events go nowhere; the build reports its result itself.
class NoWindow : public kelvo::AppWindow {
 public:
  void event(std::string_view, std::string_view) override {}
  void minimise() override {}
  void toggleMaximise() override {}
  void quit() override {}
  kelvo::Result<std::string> chooseFolder(std::string_view) override { return std::string(); }
  kelvo::Result<std::string> chooseFile(std::string_view, std::string_view,
                                        std::string_view) override {
    return std::string();
  }
  kelvo::Status openBrowser(std::string_view) override { return {}; }
};

}  // namespace

int main(int argc, char** argv) {
  using namespace kelvo;
  if (argc != 3) {
    std::fprintf(stderr, "usage: workshop_bench WORKSHOP CONFIG_FOLDER\n");
    return 2;
  }
  const std::string root = argv[1];
  AppEnvironment env;
  env.kind = "admin";
  env.version = "0.1.16";
  env.exePath = root + "/dist/Kelvo Admin.exe";
  env.userConfigDir = argv[2];
  auto app = newApp(env);
  NoWindow window;
  app->startup(&window);
  auto keys = NewKeys();
  if (!keys) return 1;
  app->withHeld([&](HeldRecords& h) {
    h.keys.privateKey = keys->Private;
    h.keys.publicKey = keys->Public;
    h.admin.ConfigURL = "https://bench.example.com/updates/launcher.json";
  });

  double seconds[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto built = WorkshopCommands(*app).BuildWorkshop();
    seconds[i] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!built) {
      std::fprintf(stderr, "build %d failed: %s\n", i + 1, built.error().message().c_str());
      return 1;
    }
    std::printf("%-34s v%-8s %8.1f s\n",
                i == 0 ? "first build (empty cache)" : "second build (nothing changed)",
                built->Version.c_str(), seconds[i]);
  }
  const double ratio = seconds[1] / seconds[0];
  std::printf("second / first: %.1f%% (aim: at most 25%%) %s\n", ratio * 100,
              ratio <= 0.25 ? "met" : "NOT met");
  return 0;
}
