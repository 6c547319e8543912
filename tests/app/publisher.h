// A publisher on loopback HTTP: a signing key, a folder of published files
// served under /pub/, and helpers that sign a configuration and pack clients.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"
#include "testserver/http_server.h"
#include "updater/model.h"
#include "updater/pack.h"
#include "updater/signature.h"

namespace kelvo::testing {

// Ties the three parts together: what publish() and pack() sign with the private key can be
// checked with the public key that bootstrap() hands out, and the addresses they give point into
// the folder the server reads.
struct Publisher {
  KeyPair keys = NewKeys().value();
  TempDir files;
  HttpServer server;

  Publisher() {
    std::string root = files.str();
    // The handler keeps its own copy of the folder path and reads the file anew for each request,
    // so a file published again later is served with its new content.
    server.route("/pub/*", [root](HttpExchange& ex) {
      // Drops the five characters of "/pub/": "/pub/interlude/a" becomes "interlude/a".
      std::string rel = ex.request().path.substr(5);
      std::string path = root + "/" + rel;
      // Paths with ".." are refused so that a request stays inside the folder; folders and missing
      // files also give 404.
      if (rel.find("..") != std::string::npos || !std::filesystem::is_regular_file(path)) {
        ex.respond(404, "not found");
        return;
      }
      ex.respond(200, slurp(path));
    });
  }

  std::string url(std::string_view rel) const { return server.url("/pub/" + std::string(rel)); }
  Bootstrap bootstrap() const {
    return Bootstrap{.ConfigURL = url("launcher.json"), .PublicKey = keys.Public};
  }
  // Serves `bytes` at /pub/<rel> from memory, answering at once however
  // large they are.
  void serveBytes(const std::string& rel, std::string bytes) {
    server.route("/pub/" + rel,
                 HttpServer::shared(std::make_shared<const std::string>(std::move(bytes))));
  }
  // The name must match the one in bootstrap(), which is where a client looks for the
  // configuration.
  void publish(const Config& c) { files.write("launcher.json", Sign(c, keys.Private).value()); }

  // Packs `source` as <profile>/<kind>.manifest.json and returns its address.
  std::string pack(const std::string& source, const std::string& profile, const std::string& kind) {
    // Output and Bases name the same folder, once on disk and once as an address: for profile
    // "interlude" and kind "patch" the result is /pub/interlude/patch.manifest.json.
    PackRequest req{.Compression = "zstd-fast",
                    .ReuseArchives = true,
                    .Source = source,
                    .Output = files.file(profile),
                    .Profile = profile,
                    .Kind = kind,
                    .Version = "2026.12.15",
                    .Bases = {url(profile)},
                    .Exclude = List<std::string>::emptyList(),
                    .Preserve = List<std::string>::emptyList()};
    auto written = Pack(Ctx::background(), keys.Private, nullptr, req);
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and this function
    // returns a string. After a failure the address is still returned.
    EXPECT_TRUE(written) << written.error().message();
    return url(profile + "/" + kind + ".manifest.json");
  }
};

// A configuration with the two usual clients and the given addresses.
inline Config configWith(std::string ilPatch, std::string ilFull, std::string clPatch,
                         std::string clFull) {
  Config c;
  c.Schema = 1;
  // Interlude comes first, Classic second, and only Classic has a separate English executable. The
  // four addresses are moved in, each used once.
  c.Profiles = {Profile{.ID = "interlude",
                        .Name = "Interlude",
                        .Executable = "system/l2.exe",
                        .Arguments = List<std::string>::emptyList(),
                        .PatchURL = std::move(ilPatch),
                        .FullURL = std::move(ilFull)},
                Profile{.ID = "classic",
                        .Name = "Classic",
                        .Executable = "system_ru/l2.exe",
                        .EnglishExecutable = "system_en/l2.exe",
                        .Arguments = List<std::string>::emptyList(),
                        .PatchURL = std::move(clPatch),
                        .FullURL = std::move(clFull)}};
  c.News = List<News>::emptyList();
  return c;
}

}  // namespace kelvo::testing
