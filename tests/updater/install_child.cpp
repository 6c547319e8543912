// A separate process for the interruption tests: runs one update or one
// recovery of a client folder and can stop at its k-th file operation, where
// it says so on its output and waits for its input to end (the test kills it
// there, or lets it go on).
//
//   kelvo-install-child update CLIENT CACHE MANIFEST_URL PUBLIC_KEY STOP
//   kelvo-install-child recover CLIENT STOP
//   kelvo-install-child download CLIENT CACHE PARTIALS MANIFEST_URL PUBLIC_KEY RATE
//
// "download" runs an update that keeps partial downloads in PARTIALS, under
// a speed limit of RATE bytes per second, and says "bytes N" on its output
// as archive bytes arrive (the test kills it part way).
//
// STOP 0 never stops. Output lines: "stopped K OP PATH" at the stop, then
// "steps N" and "ok" or "error MESSAGE" at the end (exit code 0 or 1).
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "updater/install.h"
#include "updater/rate_limit.h"

int main(int argc, char** argv) {
  using namespace kelvo;
  std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "download" && argc == 8) {
    RateLimiter::shared().setRate(std::stoll(argv[7]));
    Engine engine{.CacheDir = argv[3],
                  .PartialDir = argv[4],
                  .Limiter = &RateLimiter::shared(),
                  .Emit = [](const Progress& p) {
                    if (p.Phase == "downloading") std::cout << "bytes " << p.Bytes << std::endl;
                  }};
    Status s =
        engine.Run(Ctx::background(), argv[2], argv[5], argv[6], "classic", "patch", 2, true);
    std::cout << (s ? "ok" : "error " + s.error().message()) << std::endl;
    return s ? 0 : 1;
  }
  if (!((mode == "update" && argc == 7) || (mode == "recover" && argc == 4))) {
    std::cerr << "usage: kelvo-install-child update CLIENT CACHE URL KEY STOP | recover CLIENT "
                 "STOP | download CLIENT CACHE PARTIALS URL KEY RATE\n";
    return 2;
  }
  const long stop = std::stol(argv[argc - 1]);
  long steps = 0;
  setFileStepHook([&](std::string_view op, const std::string& path) -> Status {
    if (++steps == stop) {
      std::cout << "stopped " << steps << " " << op << " " << path << std::endl;
      std::string line;
      while (std::getline(std::cin, line)) {
      }
    }
    return {};
  });
  Status s;
  if (mode == "update") {
    Engine engine;
    engine.CacheDir = argv[3];
    s = engine.Run(Ctx::background(), argv[2], argv[4], argv[5], "classic", "patch", 2, true);
  } else {
    s = RecoverInterrupted(argv[2]);
  }
  std::cout << "steps " << steps << "\n";
  if (s) {
    std::cout << "ok" << std::endl;
    return 0;
  }
  std::cout << "error " << s.error().message() << std::endl;
  return 1;
}
