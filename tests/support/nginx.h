// nginx on loopback for tests: static hosting as players meet it, with
// validators, compression and ranges, and an access log of what each answer
// cost on the wire.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "support/temp_dir.h"
#include "updater/network.h"

namespace kelvo::testing {

// nginx on 127.0.0.1 with its own prefix, serving `root` with validators
// and gzip on, logging what each answer cost on the wire.
class Nginx {
 public:
  struct Line {
    std::string uri;
    int status = 0;
    std::int64_t bytes = 0;
    std::string ifNoneMatch;     // "-" when absent
    std::string acceptEncoding;  // "-" when absent
    std::string range;           // "-" when absent
    std::string ifRange;         // "-" when absent
  };

  static bool available() { return std::filesystem::exists("/usr/sbin/nginx"); }

  explicit Nginx(const std::string& root) {
    port_ = std::to_string(platform::Listener::loopback().value().port());
    std::string d = dir_.str();
    std::ostringstream conf;
    if (geteuid() == 0) conf << "user root;\n";
    conf << "worker_processes 1;\ndaemon off;\nmaster_process off;\n"
         << "pid " << d << "/nginx.pid;\nerror_log " << d << "/error.log;\n"
         << "events { worker_connections 64; }\nhttp {\n"
         << "  types { application/json json; }\n  default_type application/octet-stream;\n"
         << "  log_format wire '$request_uri $status $bytes_sent \"$http_if_none_match\" "
            "\"$http_accept_encoding\" \"$http_range\" \"$http_if_range\"';\n"
         << "  access_log " << d << "/access.log wire;\n"
         << "  etag on;\n  gzip on;\n  gzip_types application/json;\n  gzip_min_length 1;\n"
         << "  client_body_temp_path " << d << "/body;\n  proxy_temp_path " << d << "/proxy;\n"
         << "  fastcgi_temp_path " << d << "/fastcgi;\n  uwsgi_temp_path " << d << "/uwsgi;\n"
         << "  scgi_temp_path " << d << "/scgi;\n"
         << "  server { listen 127.0.0.1:" << port_ << "; root " << root << "; }\n}\n";
    dir_.write("nginx.conf", conf.str());
    std::string conff = d + "/nginx.conf", errf = d + "/error.log";
    const char* argv[] = {"/usr/sbin/nginx", "-p", d.c_str(),    "-c",
                          conff.c_str(),     "-e", errf.c_str(), nullptr};
    // nginx goes with the test that started it, even when the test is killed
    // part way, and holds none of its descriptors but the standard three.
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      close_range(3, ~0U, 0);
      execv(argv[0], const_cast<char**>(argv));
      _exit(127);
    }
    if (pid_ < 0) pid_ = 0;
    HttpOptions direct;
    direct.proxy = ProxyEnv{};
    HttpClient probe(direct);
    for (int i = 0; i < 100 && pid_ != 0; ++i) {
      if (probe.get(Ctx::background(), url("/")).has_value()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~Nginx() {
    if (pid_ == 0) return;
    kill(pid_, SIGTERM);
    int st = 0;
    waitpid(pid_, &st, 0);
  }

  bool running() const { return pid_ != 0; }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + port_ + std::string(path);
  }

  // The log lines of `uri` ("" for every line), once at least `n` are there (nginx writes a line
  // after the answer has gone out).
  std::vector<Line> log(std::string_view uri, std::size_t n) const {
    std::vector<Line> out;
    for (int i = 0; i < 200; ++i) {
      out.clear();
      std::ifstream in(dir_.file("access.log"));
      std::string raw;
      while (std::getline(in, raw)) {
        std::istringstream fields(raw);
        Line l;
        fields >> l.uri >> l.status >> l.bytes;
        std::string rest;
        std::getline(fields, rest);
        auto quoted = [&](std::size_t from, std::string& v) {
          std::size_t a = rest.find('"', from), b = rest.find('"', a + 1);
          v = rest.substr(a + 1, b - a - 1);
          return b + 1;
        };
        quoted(quoted(quoted(quoted(0, l.ifNoneMatch), l.acceptEncoding), l.range), l.ifRange);
        if (uri.empty() || l.uri == uri) out.push_back(l);
      }
      if (out.size() >= n) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return out;
  }

 private:
  TempDir dir_;
  std::string port_;
  pid_t pid_ = 0;
};

}  // namespace kelvo::testing
