// The command line's stand-in for the window: it receives the application's
// events, draws the progress on standard error and tells the command when
// the operation has ended. It has no pickers and no browser.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "app/app.h"

namespace kelvo::cli {

class Console : public AppWindow {
 public:
  // `terminal`: draw one line that is redrawn in place, `columns` wide (0:
  // unknown); otherwise write plain lines.
  Console(bool terminal, int columns) : terminal_(terminal), columns_(columns) {}

  void event(std::string_view name, std::string_view payload) override;
  void minimise() override {}
  void toggleMaximise() override {}
  void quit() override {}
  Result<std::string> chooseFolder(std::string_view) override;
  Result<std::string> chooseFile(std::string_view, std::string_view, std::string_view) override;
  Status openBrowser(std::string_view) override;

  // The number of idle events so far.
  std::uint64_t idles();
  // Waits until more than `seen` idle events have arrived.
  void waitForIdle(std::uint64_t seen);
  // The last progress record, if any arrived.
  std::optional<Progress> last();
  // Ends the progress line on a terminal, so that what follows starts on a
  // line of its own.
  void finishLine();

 private:
  void draw(const Progress& p);  // under m_
  void drawLine(const Progress& p, bool force);
  void writePlain(const Progress& p);

  const bool terminal_;
  const int columns_;
  std::mutex m_;
  std::condition_variable cv_;
  std::uint64_t idles_ = 0;
  std::optional<Progress> last_;
  // What was drawn last: the line is open on a terminal; plain output keeps
  // the phase, message and tenth of the way of its last line.
  bool lineOpen_ = false;
  std::string lastPhase_, lastMessage_;
  int lastTenth_ = -1;
  std::chrono::steady_clock::time_point lastDraw_{};
};

// The share of the work done, 0..100, or -1 when the record has no counters.
int percentOf(const Progress& p);

}  // namespace kelvo::cli
