// Program entry: the self-update hand-over, the administrator's command line,
// the source check, or the window.
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "app/selfupdate.h"
#include "app/source.h"
#include "cli/cli.h"
#include "platform/net.h"
#include "platform/platform.h"
#include "shell/window.h"
#include "updater/model.h"

#ifndef KELVO_APP_KIND
#define KELVO_APP_KIND "player"
#endif
#ifndef KELVO_VERSION
#define KELVO_VERSION "0.1.16"
#endif
// WebKit's remote control of the page ("--automation") exists only in the
// builds the window tests drive; the shipped executables ignore the option.
#ifdef KELVO_AUTOMATION
constexpr bool kAllowAutomation = true;
#else
constexpr bool kAllowAutomation = false;
#endif

int main(int argc, char** argv) {
  using namespace kelvo;
  std::vector<std::string> args(argv + 1, argv + argc);
  // Nor does a shipped build open WebKit's inspector server when the
  // environment asks for one: no local program may attach to its page.
  if constexpr (!kAllowAutomation) {
    platform::removeEnvironmentVariable("WEBKIT_INSPECTOR_SERVER");
    platform::removeEnvironmentVariable("WEBKIT_INSPECTOR_HTTP_SERVER");
  }

  if (!args.empty() && args[0] == "--apply-update") {
    ReplacerHooks hooks;
    hooks.start = platform::startAndWatch;
    // The error goes to the user's private folder: a fixed name in the
    // shared temporary folder could be another user's file. The next start
    // of the launcher shows it.
    hooks.report = [](const Error& e) {
      if (auto folder = platform::privateRuntimeFolder())
        (void)WriteAtomic(JoinPath(*folder, kHandOverErrorFile), e.message());
    };
    (void)applySelfUpdate({args.begin() + 1, args.end()}, hooks);
    return 0;
  }

  // A command word runs the administrator's command line: no window, no
  // single-instance hand-over, no display needed.
  if (std::string_view(KELVO_APP_KIND) == kAdminKind && cli::requested(args))
    return cli::run(args, processEnvironment(KELVO_APP_KIND, KELVO_VERSION));

  std::unique_ptr<App> app = newApp(processEnvironment(KELVO_APP_KIND, KELVO_VERSION));
  if (args.size() == 2 && args[0] == "--check-source") {
    checkSource(*app, args[1]);
    return 0;
  }
  if (Status st = shell::runWindow(*app, argc, argv, kAllowAutomation); !st)
    (void)WriteAtomic(JoinPath(app->dataFolder(), "startup-error.txt"), st.error().message());
  return 0;
}
