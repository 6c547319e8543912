// Shared pieces of the application tests: a window that records what the
// application asks of it, and applications built over temporary folders.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/app.h"
#include "base/json.h"
#include "support/temp_dir.h"

namespace kelvo::testing {

struct RecordedEvent {
  std::string name;
  std::string payload;
  Progress progress() const {
    Progress p;
    EXPECT_TRUE(json::parse(payload, p));
    return p;
  }
};

class RecordingWindow : public AppWindow {
 public:
  explicit RecordingWindow(App* app = nullptr) : app_(app) {}
  void attach(App* app) { app_ = app; }

  void event(std::string_view name, std::string_view payload) override {
    std::lock_guard lock(m_);
    events_.push_back({std::string(name), std::string(payload)});
    cv_.notify_all();
  }
  void minimise() override { record("minimise"); }
  void toggleMaximise() override { record("maximise"); }
  void quit() override {
    if (app_ && app_->beforeClose()) return record("quit refused");
    record("quit");
  }
  Result<std::string> chooseFolder(std::string_view title) override {
    record("folder:" + std::string(title));
    return pick;
  }
  Result<std::string> chooseFile(std::string_view title, std::string_view filter,
                                 std::string_view pattern) override {
    record("file:" + std::string(title) + "|" + std::string(filter) + "|" + std::string(pattern));
    return pick;
  }
  Status openBrowser(std::string_view url) override {
    record("open:" + std::string(url));
    return {};
  }

  std::vector<RecordedEvent> events() {
    std::lock_guard lock(m_);
    return events_;
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(m_);
    return calls_;
  }
  // Waits for the n-th "idle" event.
  bool waitForIdle(int n = 1, std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, [&] {
      int idle = 0;
      for (const auto& e : events_)
        idle += e.name == "idle";
      return idle >= n;
    });
  }
  // The phases of the progress events, with "idle" for idle events.
  std::vector<std::string> phases() {
    std::vector<std::string> out;
    for (const auto& e : events())
      out.push_back(e.name == "idle" ? "idle" : e.progress().Phase);
    return out;
  }

  std::string pick;

 private:
  void record(std::string what) {
    std::lock_guard lock(m_);
    calls_.push_back(std::move(what));
  }
  App* app_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<RecordedEvent> events_;
  std::vector<std::string> calls_;
};

// An application of one edition whose executable lies in `root`/game and
// whose user configuration folder is `root`/config.
struct AppSetup {
  TempDir root;
  std::string exePath = root.file("game/Kelvo Updater.exe");
  AppEnvironment env(std::string_view kind = "player") const {
    AppEnvironment e;
    e.kind = std::string(kind);
    e.version = "0.1.16";
    e.exePath = exePath;
    e.userConfigDir = root.file("config");
    e.tempDir = root.str();
    e.processId = 1;
    return e;
  }
  // Creates the executable file if it is missing (no settings trailer).
  void placeExe(std::string_view content = "plain program") const {
    if (!std::filesystem::exists(exePath)) root.write("game/Kelvo Updater.exe", content);
  }
};

}  // namespace kelvo::testing
