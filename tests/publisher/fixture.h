// Shared pieces of the publisher tests: test certificates trusted through
// SSL_CERT_FILE, profiles for the loopback servers, and file helpers.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "publisher/transport.h"
#include "servers.h"
#include "support/temp_dir.h"

namespace kelvo::publisher::test {

using kelvo::testing::LoopbackServer;
using kelvo::testing::slurp;
using kelvo::testing::TempDir;

// The test CA and certificates, made once per run; the CA is trusted the
// way an administrator's system would trust it.
inline std::string certDir() {
  static TempDir* dir = [] {
    auto* d = new TempDir();
    LoopbackServer certs("certs", d->str());
    ::setenv("SSL_CERT_FILE", (d->str() + "/ca.pem").c_str(), 1);
    std::atexit([] { delete dir; });
    return d;
  }();
  return dir->str();
}

inline std::vector<std::string> tlsArgs(const std::string& name = "server") {
  return {"--cert", certDir() + "/" + name + ".pem", "--key", certDir() + "/" + name + ".key"};
}

inline UploadServer profileFor(const LoopbackServer& s, const std::string& protocol) {
  UploadServer p;
  p.ID = "test";
  p.Name = "test";
  p.Protocol = protocol;
  p.Host = "127.0.0.1";
  p.Port = s.port();
  p.Username = s.get("user");
  p.Password = s.get("password");
  p.Fingerprint = s.get("fingerprint");
  return p;
}

inline std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s)
    c = static_cast<char>(gen());
  return s;
}

// The server path of the files folder: its real path for the servers that
// run without a changed root, "/" for the stub.
inline std::string remoteRoot(const LoopbackServer& s) {
  return s.get("root");
}

// Every file below a folder, as relative paths.
inline std::vector<std::string> listFiles(const std::string& root) {
  std::vector<std::string> out;
  for (auto& e : std::filesystem::recursive_directory_iterator(root))
    if (e.is_regular_file()) out.push_back(std::filesystem::relative(e.path(), root).string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace kelvo::publisher::test
