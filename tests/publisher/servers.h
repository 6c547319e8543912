// Loopback servers for the publisher tests, run by servers.py beside this
// file. Each runs in its own process group until the object is destroyed
// (or this process ends: the server stops when its standard input closes).
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/temp_dir.h"

namespace kelvo::testing {

class LoopbackServer {
 public:
  // kind: vsftpd, sshd, paramiko, stub, certs; extra: more arguments.
  LoopbackServer(const std::string& kind, const std::string& root,
                 const std::vector<std::string>& extra = {}) {
    std::string script = std::string(KELVO_TEST_DATA) + "/publisher/servers.py";
    std::vector<std::string> args = {script, kind, root};
    args.insert(args.end(), extra.begin(), extra.end());
    auto started = platform::ChildProcess::start(
        "/usr/bin/python3", args, {.captureOutput = true, .pipeInput = true, .ownGroup = true});
    if (!started) throw std::runtime_error(started.error().message());
    child_.emplace(std::move(*started));
    // The first line names the port and the account; the script ends (and
    // so the line) when its server cannot start.
    std::string line = child_->readLine();
    if (!line.starts_with("READY ")) {
      stop();
      throw std::runtime_error(kind + " did not start: " + line);
    }
    std::istringstream words(line.substr(6));
    std::string w;
    while (words >> w) {
      auto eq = w.find('=');
      if (eq != std::string::npos) fields_[w.substr(0, eq)] = w.substr(eq + 1);
    }
  }
  ~LoopbackServer() { stop(); }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::string get(const std::string& key) const {
    auto it = fields_.find(key);
    return it == fields_.end() ? std::string() : it->second;
  }
  int port() const { return std::stoi(get("port")); }

  void stop() {
    if (!child_) return;
    // A clean stop first (the script stops its server when its input
    // ends), then whatever is left of the group.
    child_->closeInput();
    (void)platform::waitForProcessExit(child_->id(), std::chrono::seconds(5));
    child_->kill();
    (void)child_->wait();
    child_.reset();
  }

 private:
  std::optional<platform::ChildProcess> child_;
  std::map<std::string, std::string> fields_;
};

}  // namespace kelvo::testing
