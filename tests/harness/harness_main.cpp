// Test harness: hosts the real application object of either edition without
// a desktop window and carries the page's calls and events over HTTP on the
// loopback interface, so that tests outside C++ (a browser, a script) can
// drive it. Not installed; every request must carry the random token.
//
//   kelvo-harness --kind player|admin --exe PATH [--version X.Y.Z] [--web DIR]
//                 [--template PATH]
//
// --template: the player template (a player executable without settings)
// that the hosted administrator application carries; without it, none.
//
// The first line of standard output is the base address
// http://127.0.0.1:PORT/TOKEN. Under it:
//   POST call           {"method": name, "args": [...]} -> {"result": v} | {"error": text}
//   GET  events         server-sent events "progress", "idle" and "game"
//   POST test/pick      {"path": "..."}: the next picker answer ("" = cancelled)
//   GET  test/opened    addresses handed to the browser
//   GET  test/window    window calls in order: "minimise", "maximise", "quit"
//   GET  (anything else) the page tree, with the bridge scripts in kelvo-bridge/

#include <openssl/rand.h>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/bridge.h"
#include "base/json.h"
#include "base/mime.h"
#include "harness/request.h"
#include "platform/net.h"
#include "shell/pages.h"
#include "updater/model.h"

#ifndef KELVO_VERSION
#define KELVO_VERSION "0.1.16"
#endif
#ifndef KELVO_FRONTEND_DIR
#define KELVO_FRONTEND_DIR "frontend"
#endif

namespace kelvo {
namespace {

thread_local bool tInRequest = false;

struct Subscriber {
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::string> queue;
  bool closed = false;
};

class HarnessWindow : public AppWindow {
 public:
  explicit HarnessWindow(App& app) : app_(app) {}

  void event(std::string_view name, std::string_view payload) override {
    std::string frame = "event: " + std::string(name) + "\ndata: " +
                        (payload.empty() ? std::string("null") : std::string(payload)) + "\n\n";
    std::lock_guard lock(m_);
    for (auto& s : subscribers_) {
      std::lock_guard sl(s->m);
      s->queue.push_back(frame);
      s->cv.notify_all();
    }
  }
  void minimise() override { record("minimise"); }
  void toggleMaximise() override { record("maximise"); }
  void quit() override {
    if (app_.beforeClose()) return;  // the before-close hook keeps the window
    record("quit");
    if (tInRequest) {
      quitAfterAnswer_ = true;
    } else {
      std::fflush(stdout);
      std::_Exit(0);
    }
  }
  Result<std::string> chooseFolder(std::string_view) override { return takePick(); }
  Result<std::string> chooseFile(std::string_view, std::string_view, std::string_view) override {
    return takePick();
  }
  Status openBrowser(std::string_view url) override {
    std::lock_guard lock(m_);
    opened_.emplace_back(url);
    return {};
  }

  std::shared_ptr<Subscriber> subscribe() {
    auto s = std::make_shared<Subscriber>();
    std::lock_guard lock(m_);
    subscribers_.push_back(s);
    return s;
  }
  void unsubscribe(const std::shared_ptr<Subscriber>& s) {
    std::lock_guard lock(m_);
    subscribers_.remove(s);
  }
  void setPick(std::string path) {
    std::lock_guard lock(m_);
    pick_ = std::move(path);
  }
  std::string openedJSON() {
    std::lock_guard lock(m_);
    return json::compact(opened_);
  }
  std::string windowJSON() {
    std::lock_guard lock(m_);
    return json::compact(calls_);
  }
  bool quitAfterAnswer() const { return quitAfterAnswer_; }

 private:
  void record(const char* what) {
    std::lock_guard lock(m_);
    calls_.emplace_back(what);
  }
  Result<std::string> takePick() {
    std::lock_guard lock(m_);
    std::string p = std::move(pick_);
    pick_.clear();
    return p;
  }

  App& app_;
  std::mutex m_;
  std::list<std::shared_ptr<Subscriber>> subscribers_;
  List<std::string> opened_ = List<std::string>::emptyList();
  List<std::string> calls_ = List<std::string>::emptyList();
  std::string pick_;
  std::atomic<bool> quitAfterAnswer_{false};
};

struct Request {
  std::string method;
  std::string path;
  std::string body;
};

using platform::Socket;

bool sendAll(Socket& fd, std::string_view data) {
  return bool(fd.sendAll(data));
}

// Up to sizeof chunk bytes; 0 at the end of the stream or on an error.
template <std::size_t N>
std::size_t receive(Socket& fd, char (&chunk)[N]) {
  auto n = fd.receive(chunk);
  return n ? *n : 0;
}

bool readRequest(Socket& fd, Request& req) {
  std::string buf;
  char chunk[8192];
  std::size_t headerEnd;
  while ((headerEnd = buf.find("\r\n\r\n")) == std::string::npos) {
    if (buf.size() > harness::kMaxRequestHead) return false;
    std::size_t n = receive(fd, chunk);
    if (n == 0) return false;
    buf.append(chunk, n);
  }
  auto head = harness::parseRequestHead(std::string_view(buf).substr(0, headerEnd));
  if (!head) return false;
  req.method = std::move(head->method);
  req.path = std::move(head->path);
  std::size_t length = head->length;
  req.body = buf.substr(headerEnd + 4);
  while (req.body.size() < length) {
    std::size_t n = receive(fd, chunk);
    if (n == 0) return false;
    req.body.append(chunk, n);
  }
  req.body.resize(length);
  return true;
}

std::string response(int status, std::string_view type, std::string_view body) {
  const char* reason = status == 200 ? "OK" : status == 404 ? "Not Found" : "Bad Request";
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                    "\r\nContent-Type: " + std::string(type) +
                    "\r\nCache-Control: no-store\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n";
  out += body;
  return out;
}

// The harness's transport for the shared bridge core: a call is a POST of
// the request text to "call"; events arrive as server-sent events and enter
// the core as batches of one.
const char kCallsAdapter[] =
    R"JS(var base = new URL('..', document.currentScript.src).href.replace(/\/$/, '');
kelvoBridge(methods, function (request) {
  return fetch(base + '/call', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: request,
  }).then(function (r) { return r.text(); });
});
)JS";

const char kEventsScript[] = R"JS(// Application events delivered over server-sent events.
(function () {
  const kelvo = window.kelvo;
  if (!kelvo || !kelvo.__events) return;
  const base = new URL('..', document.currentScript.src).href.replace(/\/$/, '');
  const source = new EventSource(base + '/events');
  for (const name of ['progress', 'idle', 'game']) {
    source.addEventListener(name, (e) => kelvo.__events(JSON.stringify([[name, e.data]])));
  }
})();
)JS";

class Server {
 public:
  Server(App& app, HarnessWindow& window, std::string token, std::string web)
      : app_(app), window_(window), token_(std::move(token)), web_(std::move(web)) {
    calls_ = shell::bridgeScript("Page calls carried to the application over the harness.",
                                 boundMethodNames(), kCallsAdapter);
  }

  void serve(Socket fd) {
    Request req;
    if (!readRequest(fd, req)) return;
    std::string prefix = "/" + token_;
    if (req.path != prefix && req.path.rfind(prefix + "/", 0) != 0) {
      sendAll(fd, response(404, "text/plain", "not found"));
      return;
    }
    std::string sub = req.path.substr(prefix.size());
    if (sub.empty()) sub = "/";
    if (sub == "/events" && req.method == "GET") return streamEvents(fd);

    tInRequest = true;
    std::string out = route(req, sub);
    tInRequest = false;
    sendAll(fd, out);
    fd.shutdownWrite();
    fd = Socket();
    if (window_.quitAfterAnswer()) {
      std::fflush(stdout);
      std::_Exit(0);
    }
  }

 private:
  std::string route(const Request& req, const std::string& sub) {
    if (sub == "/call" && req.method == "POST") {
      Result<std::string> r = callBoundRequest(app_, req.body);
      std::string body =
          r ? "{\"result\":" + *r + "}" : "{\"error\":" + json::compact(r.error().message()) + "}";
      return response(200, "application/json", body);
    }
    if (sub == "/test/pick" && req.method == "POST") {
      struct Pick {
        std::string path;
        static constexpr auto jsonFields() { return std::tuple{json::field("path", &Pick::path)}; }
      } pick;
      if (!json::parse(req.body, pick)) return response(400, "text/plain", "bad pick");
      window_.setPick(pick.path);
      return response(200, "application/json", "null");
    }
    if (sub == "/test/opened") return response(200, "application/json", window_.openedJSON());
    if (sub == "/test/window") return response(200, "application/json", window_.windowJSON());
    if (req.method != "GET") return response(404, "text/plain", "not found");
    if (sub == "/kelvo-bridge/calls.js") return response(200, mimeType(sub), calls_);
    if (sub == "/kelvo-bridge/events.js") return response(200, mimeType(sub), kEventsScript);
    return file(sub == "/" ? "/index.html" : sub);
  }

  std::string file(const std::string& sub) {
    // The page tree only: no ".." and nothing outside the folder.
    std::filesystem::path rel = std::filesystem::path(sub.substr(1)).lexically_normal();
    if (rel.empty() || rel.is_absolute() || *rel.begin() == "..")
      return response(404, "text/plain", "not found");
    std::string path = (std::filesystem::path(web_) / rel).string();
    if (!std::filesystem::is_regular_file(path)) return response(404, "text/plain", "not found");
    auto bytes = ReadFile(path);
    if (!bytes) return response(404, "text/plain", "not found");
    return response(200, mimeType(path), *bytes);
  }

  void streamEvents(Socket& fd) {
    auto sub = window_.subscribe();
    bool ok = sendAll(fd,
                      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                      "Cache-Control: no-store\r\nConnection: keep-alive\r\n\r\n: ready\n\n");
    while (ok) {
      std::unique_lock lock(sub->m);
      sub->cv.wait_for(lock, std::chrono::seconds(15), [&] { return !sub->queue.empty(); });
      if (sub->queue.empty()) {
        lock.unlock();
        ok = sendAll(fd, ": keep-alive\n\n");  // also notices a closed peer
        continue;
      }
      std::string frame = std::move(sub->queue.front());
      sub->queue.pop_front();
      lock.unlock();
      ok = sendAll(fd, frame);
    }
    window_.unsubscribe(sub);
  }

  App& app_;
  HarnessWindow& window_;
  std::string token_;
  std::string web_;
  std::string calls_;
};

int usage(const char* why) {
  std::fprintf(stderr,
               "kelvo-harness: %s\nusage: kelvo-harness --kind player|admin --exe PATH "
               "[--version X.Y.Z] [--web DIR] [--template PATH]\n",
               why);
  return 2;
}

}  // namespace
}  // namespace kelvo

int main(int argc, char** argv) {
  using namespace kelvo;
  std::string kind, exe, version = KELVO_VERSION, web = KELVO_FRONTEND_DIR, templ;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return usage(("missing value for " + a).c_str());
    std::string v = argv[++i];
    if (a == "--kind")
      kind = v;
    else if (a == "--exe")
      exe = v;
    else if (a == "--version")
      version = v;
    else if (a == "--web")
      web = v;
    else if (a == "--template")
      templ = v;
    else
      return usage(("unknown argument " + a).c_str());
  }
  if (kind != kPlayerKind && kind != kAdminKind) return usage("--kind must be player or admin");
  if (exe.empty()) return usage("--exe is required");

  AppEnvironment env = processEnvironment(kind, version);
  env.exePath = std::filesystem::absolute(exe).lexically_normal().string();
  // The harness itself carries no template: the hosted application carries
  // the given one, or none at all.
  env.templateFile =
      templ.empty() ? std::string() : std::filesystem::absolute(templ).lexically_normal().string();
  std::unique_ptr<App> app = newApp(env);
  HarnessWindow window(*app);
  app->startup(&window);

  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) return usage("no random source");
  std::string token;
  for (unsigned char c : raw) {
    static const char hex[] = "0123456789abcdef";
    token += hex[c >> 4];
    token += hex[c & 15];
  }

  auto ls = platform::Listener::loopback(64);
  if (!ls) {
    std::fprintf(stderr, "kelvo-harness: listen: %s\n", ls.error().message().c_str());
    return 1;
  }
  std::printf("http://127.0.0.1:%d/%s\n", ls->port(), token.c_str());
  std::fflush(stdout);

  Server server(*app, window, token, web);
  while (true) {
    auto fd = ls->accept();
    if (!fd) {
      std::fprintf(stderr, "kelvo-harness: accept: %s\n", fd.error().message().c_str());
      return 1;
    }
    std::thread([&server, sock = std::move(*fd)]() mutable {
      server.serve(std::move(sock));
    }).detach();
  }
}
