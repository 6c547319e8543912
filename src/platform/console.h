// The standard streams as a console program sees them, and the stop
// requests (Ctrl+C, a termination request) of a program that finishes its
// work cleanly before it leaves.
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "base/error.h"
#include "platform/files.h"

namespace kelvo::platform {

enum class StandardStream { Output, Error };

// True when the stream is a terminal.
bool isTerminal(StandardStream s);
// The width of the terminal behind the stream in columns; 0 when unknown.
int terminalColumns(StandardStream s);

// While a watcher lives, an interrupt (Ctrl+C) or a termination request no
// longer ends the process: each calls `onStop` instead, on a thread of the
// watcher's own (never inside the signal handler). One watcher at a time;
// destroying it restores the previous handling. Programs this process starts
// afterwards keep the default handling.
class StopWatcher {
 public:
  static Result<std::unique_ptr<StopWatcher>> start(std::function<void()> onStop);
  ~StopWatcher();
  StopWatcher(const StopWatcher&) = delete;
  StopWatcher& operator=(const StopWatcher&) = delete;

 private:
  StopWatcher() = default;
  FileHandle readEnd_;
  std::thread thread_;
};

}  // namespace kelvo::platform
