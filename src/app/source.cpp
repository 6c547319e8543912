/*
 * Finds the config URL and public key a player launcher works with, and can test that source as a
 * player would use it. newApp puts the result of loadPlayerBootstrap into the held records;
 * checkSource later takes it from the application, refreshes the config and checks the patch
 * manifests against the same public key.
 */
#include "app/source.h"

#include <chrono>
#include <filesystem>

#include "app/update.h"
#include "launcherfile/trailer.h"
#include "updater/network.h"
#include "updater/rules.h"

namespace kelvo {

using namespace std::chrono_literals;

BootstrapResult loadPlayerBootstrap(const std::string& exePath, const std::string& dataDir) {
  launcherfile::ReadResult embedded = launcherfile::Read(exePath);
  // The embedded record is also saved to source.json, where a later executable without a trailer
  // finds it. When the save fails the record is still returned, but with an error, and newApp then
  // drops it.
  if (embedded.status) {
    BootstrapResult out{.record = embedded.record, .label = "embedded"};
    if (Status st = WriteJSON(JoinPath(dataDir, "source.json"), embedded.record); !st)
      out.error = st.error();
    return out;
  }
  // Only an executable without settings moves on to the files; another read error is reported and
  // not hidden by an older source.
  if (!embedded.status.error().is(Code::NoSettings))
    return {.label = "embedded", .error = embedded.status.error()};

  struct Candidate {
    std::string path;
    const char* label;
  };
  std::string exeDir = std::filesystem::path(exePath).parent_path().string();
  for (const Candidate& c : {Candidate{JoinPath(exeDir, "kelvo-bootstrap.json"), "legacy"},
                             Candidate{JoinPath(dataDir, "source.json"), "saved"}}) {
    Result<std::string> text = ReadFile(c.path);
    if (!text) {
      // Only a missing file leads to the next candidate. A legacy file that exists but cannot be
      // read, parsed or validated ends the search, and the saved one is not tried.
      if (text.error().is(Code::NotFound)) continue;
      return {.label = c.label, .error = text.error()};
    }
    BootstrapResult out{.label = c.label};
    if (Status st = json::parse(*text, out.record); !st) {
      out.error = st.error();
      return out;
    }
    if (Status st = launcherfile::Validate(out.record.ConfigURL, out.record.PublicKey); !st)
      out.error = st.error();
    return out;
  }
  return {.label = "none"};
}

void checkSource(App& app, const std::string& reportPath) {
  Bootstrap source = app.bootstrap();
  SourceCheckReport report;
  report.Kind = app.kind();
  report.Version = app.version();
  report.Source = app.bootstrapLabel();
  report.URL = source.ConfigURL;
  report.PatchFiles = Map<std::int64_t>::emptyMap();

  if (Status st = UpdateCommands(app).refresh(10s); !st) {
    report.Error = st.error().message();
  } else {
    report.ConfigVerified = true;
    Config c = app.config();
    // The 15 seconds are shared by all the manifests, not given to each.
    Ctx loop = Ctx::withTimeout(Ctx::background(), 15s);
    for (const Profile& p : c.Profiles) {
      if (p.PatchURL.empty()) continue;
      Manifest m;
      Status st = GetSigned(loop, p.PatchURL, source.PublicKey, m);
      if (st) st = ValidateLocalManifest(m, p.ID, "patch");
      if (!st) {
        report.Error = st.error().message();
        // The first failure ends the check; the counts of earlier profiles and ConfigVerified stay
        // in the report beside the error.
        break;
      }
      report.PatchFiles[p.ID] = static_cast<std::int64_t>(m.Files.size());
    }
  }
  (void)WriteJSON(reportPath, report);
}

}  // namespace kelvo
