// A package served from a loopback server for the update engine's tests.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>

#include "base/sha256.h"
#include "testserver/http_server.h"
#include "updater/compression.h"
#include "updater/signature.h"

namespace kelvo::testing {

// Closes the writer before reading the string, because closing is what finishes the compressed
// stream. A failed write or close marks the test as failed but still returns whatever was written.
inline std::string compressed(std::string_view data, std::string_view preset) {
  StringWriter out;
  auto w = compressionWriter(out, preset).value();
  EXPECT_TRUE(w->write(data));
  EXPECT_TRUE(w->close());
  return out.out;
}

// A package served from a loopback server: files are compressed into
// content-addressed objects and listed in a manifest signed with a test key.
class Package {
 public:
  // Keeps only a reference to the server, which therefore has to outlive the package.
  explicit Package(HttpServer& server, std::string preset = "zstd-fast")
      : server_(server), preset_(std::move(preset)), keys_(NewKeys().value()) {
    // The body reads preset_, since the parameter has already been moved from.
    manifest_.Schema = findPreset(preset_).value().schema;
    manifest_.Profile = "classic";
    manifest_.Kind = "patch";
    manifest_.Bases = {server_.url("/pkg")};
  }

  // The returned reference points into manifest_.Files, so a test can alter the entry, but only
  // changes made before publish() get into the signed text.
  File& add(const std::string& path, const std::string& content, bool preserve = false) {
    auto p = findPreset(preset_).value();
    std::string object = compressed(content, preset_);
    File f{.Compression = std::string(p.entryCompression),
           .Path = path,
           .Size = static_cast<std::int64_t>(content.size()),
           .SHA256 = Sha256::hexOf(content),
           .ArchiveSize = static_cast<std::int64_t>(object.size()),
           .ArchiveSHA256 = Sha256::hexOf(object),
           .Preserve = preserve};
    // Relative to the base set in the constructor: base "/pkg" plus "objects/..." gives the path
    // routed below.
    f.Archive = "objects/" + f.ArchiveSHA256 + std::string(p.extension);
    server_.route("/pkg/" + f.Archive, HttpServer::text(200, object));
    // Adding a path twice keeps only the latest content here, while the manifest lists both
    // entries.
    contents_[path] = content;
    manifest_.Files.push_back(f);
    return manifest_.Files.back();
  }

  // Publishes the manifest and returns its address.
  std::string publish() {
    server_.route("/pkg/patch.manifest.json",
                  HttpServer::text(200, Sign(manifest_, keys_.Private).value()));
    return server_.url("/pkg/patch.manifest.json");
  }

  int objectRequests() const {
    int n = 0;
    // Counts repeated requests too; the manifest's own path has no "/objects/" in it.
    for (const auto& r : server_.requests())
      if (r.path.find("/objects/") != std::string::npos) ++n;
    return n;
  }

  Manifest manifest_;
  std::map<std::string, std::string> contents_;
  const std::string& publicKey() const { return keys_.Public; }

 private:
  HttpServer& server_;
  std::string preset_;
  KeyPair keys_;
};

}  // namespace kelvo::testing
