/*
 * Runs one administrator command without a window and turns its end into output and an exit
 * status. run parses the arguments, gets the password, starts the stop watcher and the App, and
 * hands over to execute, which lays the options over the held settings, calls the command's method
 * by name and waits for a background one to end. The result comes back as an Outcome, which report
 * prints as text or JSON. Two threads meet in StopState: the watcher's, which asks for the cancel,
 * and the one in run, which attaches the App and announces the end.
 */
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>

#include "app/bridge.h"
#include "app/workshop_files.h"
#include "base/json.h"
#include "cli/cli.h"
#include "cli/console.h"
#include "cli/options.h"
#include "platform/console.h"
#include "platform/platform.h"
#include "publisher/settings.h"

namespace kelvo::cli {

namespace {

// usage() spells these numbers out in its text, so a change here has to be made there too.
enum Exit : int { kDone = 0, kFailed = 1, kUsage = 2, kCancelled = 130 };

void writeOut(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

void writeErr(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

int badUsage(std::string_view why) {
  writeErr("kelvo-admin: " + std::string(why) + "\n\n" + usage());
  return kUsage;
}

// A stop request cancels the running operation. One may arrive before the
// command has begun its operation, or between a method's start and its
// begin: it is repeated until the command has finished.
struct StopState {
  // Guards requested, finished and app.
  std::mutex m;
  std::condition_variable cv;
  bool requested = false;
  bool finished = false;
  App* app = nullptr;

  void request() {
    std::unique_lock lock(m);
    if (requested) return;
    requested = true;
    while (!finished) {
      // The pointer is copied and the lock given up for the call, so Cancel() does not hold up
      // attach, wasRequested or finish. The copy can outlive finish(). Before attach it is null,
      // and the loop just waits for its next round.
      App* a = app;
      lock.unlock();
      if (a) a->Cancel();
      lock.lock();
      cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return finished; });
    }
  }
  bool wasRequested() {
    std::lock_guard lock(m);
    return requested;
  }
  void attach(App* a) {
    std::lock_guard lock(m);
    app = a;
  }
  void finish() {
    std::lock_guard lock(m);
    finished = true;
    app = nullptr;
    cv.notify_all();
  }
};

struct Outcome {
  // report uses the kind as an index into kStatus, so both must keep the same order.
  enum Kind { Done, Failed, Cancelled } kind = Done;
  std::string result = "null";   // the method's answer as JSON
  std::optional<Progress> last;  // the operation's last progress record
  std::string error;
};

Outcome failed(const Error& e) {
  return Outcome{.kind = e.is(Code::Canceled) ? Outcome::Cancelled : Outcome::Failed,
                 .error = e.message()};
}

// With --json a failure also puts a document on standard output, with "status" and "error" in
// place of the result, while the plain error text still goes to standard error.
int report(const Invocation& inv, const Outcome& o) {
  static constexpr const char* kStatus[] = {"done", "failed", "cancelled"};
  if (inv.json) {
    std::string doc = "{\"command\":" + json::compact(std::string(inv.command->word)) +
                      ",\"status\":\"" + kStatus[o.kind] + "\"";
    if (o.kind == Outcome::Done) {
      doc += ",\"result\":" + o.result;
      doc += ",\"progress\":" + (o.last ? json::compact(*o.last) : std::string("null"));
    } else {
      doc += ",\"error\":" + json::compact(o.error);
    }
    writeOut(doc + "}\n");
  }
  if (o.kind != Outcome::Done) {
    writeErr(o.error + "\n");
    return o.kind == Outcome::Cancelled ? kCancelled : kFailed;
  }
  if (!inv.json) {
    std::string text;
    // The answer is JSON: a string such as "/srv/out" is printed without its quotes. Any other
    // answer, null or an object, is not shown; the message of a completed operation takes its
    // place, if there is one.
    if (!o.result.empty() && o.result.front() == '"') {
      (void)json::parse(o.result, text);
    } else if (o.last && o.last->Phase == "complete") {
      text = o.last->Message;
    }
    if (!text.empty()) writeOut(text + "\n");
  }
  return kDone;
}

// A relative path counts from the working directory and need not exist. If the system reports an
// error, the path goes on as given.
std::string absolute(const std::string& path) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  return platform::normalizePath(ec ? path : abs.string());
}

// The hosting password of this run: standard input, then the environment.
Result<std::optional<std::string>> passwordOf(const Invocation& inv) {
  // An empty first line is an error; it does not fall back to the environment.
  if (inv.passwordStdin) {
    std::string line;
    std::getline(std::cin, line);
    // getline leaves the carriage return of a CRLF line end, which would otherwise become part of
    // the password.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) return fail("--password-stdin: standard input holds no password");
    return std::optional<std::string>(std::move(line));
  }
  // The variable is ignored for a command without kPassword, and an empty one counts as unset. The
  // empty optional leaves the password in the settings as it is.
  if (!(inv.command->accepts & kPassword)) return std::optional<std::string>();
  const char* env = std::getenv(kPasswordVariable);
  if (!env || !*env) return std::optional<std::string>();
  return std::optional<std::string>(env);
}

// The options replace the held settings for this run only: what the
// command stores later (the configuration an upload published, say) goes
// into the settings as they were stored, without them. A password is held
// in its protected form, as the screen's save would hold it, on the
// selected profile.
Status applyOverrides(App& app, const Invocation& inv, const std::optional<std::string>& password) {
  app.withHeld([&](HeldRecords& h) {
    // Must come before the first option is laid over h.admin, which from then on differs from what
    // was stored.
    h.storedAdmin = h.admin;
    PackRequest& pack = h.admin.Pack;
    if (inv.source) pack.Source = absolute(*inv.source);
    if (inv.output) pack.Output = absolute(*inv.output);
    // --client fills the pack's Profile field, while --profile selects the hosting server further
    // down.
    if (inv.client) pack.Profile = *inv.client;
    if (inv.kind) pack.Kind = *inv.kind;
    if (inv.version) pack.Version = *inv.version;
    if (inv.profile) h.admin.Upload.Selected = *inv.profile;
    if (inv.uploadAfter) h.admin.Upload.AfterPack = *inv.uploadAfter;
  });
  if (!password) return {};
  // Read after the options are in place, so Selected already names the server of --profile and the
  // password lands on that one. If SaveSecrets fails, the held Upload settings are not replaced.
  const UploadSettings held = app.withHeld([](HeldRecords& h) { return h.admin.Upload; });
  UploadSettings next = held;
  for (UploadServer& s : next.Servers) {
    if (s.ID != next.Selected) continue;
    s.Password = *password;
    s.ClearPassword = false;
  }
  UploadSettings stored = TRY(publisher::SaveSecrets(next, held));
  app.withHeld([&](HeldRecords& h) { h.admin.Upload = std::move(stored); });
  return {};
}

// callBound gets a JSON array: ["/srv/out"] for a folder command, [true] or [false] for one that
// takes --with-exe, [] for the others, whose options are already in the held settings.
std::string argumentsOf(const Invocation& inv) {
  if (inv.command->accepts & kFolder) return "[" + json::compact(absolute(inv.folder)) + "]";
  if (inv.command->accepts & kWithExe) return inv.withExe ? "[true]" : "[false]";
  return "[]";
}

Outcome execute(App& app, Console& console, const Invocation& inv, StopState& stop,
                const std::optional<std::string>& password) {
  // The screen's workshop build holds the workshop lock; nothing runs
  // beside it.
  if (auto root = workshopRoot(app)) {
    // Taken and released at once: this only finds out whether the lock is free, and a failure ends
    // the run before the settings are touched.
    auto lock = lockWorkshop(*root);
    if (!lock) return failed(lock.error());
    lock->unlock();
  }
  if (Status st = applyOverrides(app, inv, password); !st) return failed(st.error());
  // A stop that came during the preparation begins nothing. A later one is caught by the repeated
  // Cancel().
  if (stop.wasRequested()) return failed(errCanceled());

  const Command& cmd = *inv.command;
  // Counted before the call, so an operation that ends before the wait begins still shows as a new
  // idle event.
  const std::uint64_t seen = console.idles();
  Result<std::string> answer = callBound(app, cmd.method, argumentsOf(inv));
  if (!answer) return failed(answer.error());
  Outcome o{.result = *answer};
  if (cmd.background) {
    console.waitForIdle(seen);
    o.last = console.last();
    // The answer to the call only says that the start succeeded; how the operation ended is in its
    // last progress record. No record, or another phase, counts as done.
    if (o.last && o.last->Phase == "error")
      return Outcome{.kind = Outcome::Failed, .error = o.last->Message};
    if (o.last && o.last->Phase == "cancelled")
      return Outcome{.kind = Outcome::Cancelled, .error = o.last->Message};
  } else {
    o.last = console.last();
  }
  return o;
}

}  // namespace

bool requested(const std::vector<std::string>& args) {
  return wantsCommandLine(args);
}

int run(const std::vector<std::string>& args, AppEnvironment env) {
  auto parsed = parse(args);
  if (!parsed) return badUsage(parsed.error().message());
  const Invocation& inv = *parsed;
  if (!inv.command) {
    writeOut(usage());
    return kDone;
  }
  // Read before the watcher exists, so Ctrl+C while standard input is awaited is handled in the
  // usual way.
  auto password = passwordOf(inv);
  if (!password) return badUsage(password.error().message());

  StopState stop;
  // Started before the App is created, so a stop during its startup is remembered.
  auto watcher = platform::StopWatcher::start([&stop] { stop.request(); });
  if (!watcher) {
    writeErr(watcher.error().message() + "\n");
    return kFailed;
  }
  Console console(platform::isTerminal(platform::StandardStream::Error),
                  platform::terminalColumns(platform::StandardStream::Error));
  std::unique_ptr<App> app = newApp(std::move(env));
  app->startup(&console);
  stop.attach(app.get());

  Outcome o = execute(*app, console, inv, stop, *password);
  console.finishLine();

  // The order matters: finish() ends the loop in request, then the watcher goes, and only then the
  // App, which the watcher's thread may have been calling until now.
  stop.finish();
  watcher->reset();
  app.reset();
  return report(inv, o);
}

}  // namespace kelvo::cli
