/*
 * Shows an operation's progress on standard error and lets a command wait for its end. event()
 * takes progress records and idle notices: a record is stored and drawn, either as one line
 * redrawn in place or as plain lines, while an idle notice raises a counter and wakes waiters. The
 * mutex covers the drawing state, the counter and the last record. Requests that need a window
 * fail with a fixed message.
 */
#include "cli/console.h"

#include <algorithm>
#include <cstdio>

#include "app/texts.h"
#include "base/json.h"
#include "base/utf8.h"

namespace kelvo::cli {

namespace {

constexpr int kBarWidth = 24;
constexpr int kDefaultColumns = 80;
constexpr auto kRedrawEvery = std::chrono::milliseconds(100);

void writeErr(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

// The first `columns` characters of `s`, cut between code points.
std::string clip(const std::string& s, int columns) {
  // The limit counts code points, not bytes, so a multi-byte character is never split.
  std::size_t i = 0;
  for (int n = 0; i < s.size() && n < columns; ++n)
    i += decodeRune(s, i).len;
  return s.substr(0, i);
}

std::string counters(const Progress& p) {
  std::string s;
  if (p.Total > 0) s = std::to_string(p.Done) + "/" + std::to_string(p.Total);
  return s;
}

// What the record says: its message, and the file it is at.
std::string said(const Progress& p) {
  std::string s = p.Message.empty() ? p.Phase : p.Message;
  if (!p.File.empty()) s += " · " + p.File;
  return s;
}

}  // namespace

// Byte counters win over item counters when both are present. The division rounds down, so 999 of
// 1000 gives 99 and 100 appears only when everything is done.
int percentOf(const Progress& p) {
  std::int64_t done = 0, total = 0;
  if (p.TotalBytes > 0) {
    done = p.Bytes, total = p.TotalBytes;
  } else if (p.Total > 0) {
    done = p.Done, total = p.Total;
  } else {
    return -1;
  }
  // Keeps the result within 0..100 even if the count overshoots its total or is negative.
  done = std::clamp<std::int64_t>(done, 0, total);
  return static_cast<int>(done * 100 / total);
}

void Console::event(std::string_view name, std::string_view payload) {
  std::lock_guard lock(m_);
  if (name == "idle") {
    // A counter, unlike a flag, lets a waiter tell a new idle notice from one it has already seen.
    ++idles_;
    cv_.notify_all();
    return;
  }
  if (name != "progress") return;
  Progress p;
  if (!json::parse(payload, p)) return;
  // Stored before the early return below, so last() also yields the record of a failed or
  // cancelled operation.
  last_ = p;
  // The end of a failed or cancelled operation is the command's to report.
  if (p.Phase == "error" || p.Phase == "cancelled") return;
  draw(p);
}

void Console::draw(const Progress& p) {
  bool changed = p.Phase != lastPhase_ || p.Message != lastMessage_;
  if (terminal_)
    drawLine(p, changed || (p.Total > 0 && p.Done >= p.Total));
  else
    writePlain(p);
  // Updated only after drawing, because writePlain() compares the new record with these values.
  lastPhase_ = p.Phase;
  lastMessage_ = p.Message;
}

void Console::drawLine(const Progress& p, bool force) {
  auto now = std::chrono::steady_clock::now();
  // Redraws are limited to one per 100 ms, except for a new phase or message, a full item count or
  // the first line.
  if (!force && lineOpen_ && now - lastDraw_ < kRedrawEvery) return;
  lastDraw_ = now;
  std::string line;
  int pct = percentOf(p);
  if (pct >= 0) {
    // At 50 percent, 50 * 24 / 100 fills 12 of the 24 cells.
    int filled = pct * kBarWidth / 100;
    line = "[" + std::string(static_cast<std::size_t>(filled), '#') +
           std::string(static_cast<std::size_t>(kBarWidth - filled), '-') + "] ";
    std::string num = std::to_string(pct) + "%";
    // Pads the number to four characters, so the text after it stays put as "5%" grows to "100%".
    line += std::string(4 - std::min<std::size_t>(num.size(), 4), ' ') + num + "  ";
    if (std::string c = counters(p); !c.empty()) line += c + "  ";
  }
  line += said(p);
  int columns = columns_ > 0 ? columns_ : kDefaultColumns;
  // One column stays free so that the cursor never wraps to a new line.
  writeErr("\r" + clip(line, columns - 1) + "\x1b[K");
  lineOpen_ = true;
}

void Console::writePlain(const Progress& p) {
  int pct = percentOf(p);
  int tenth = pct < 0 ? -1 : pct / 10;
  bool changed = p.Phase != lastPhase_ || p.Message != lastMessage_;
  bool finished = p.Total > 0 && p.Done >= p.Total;
  // Without a new phase or message, a line appears only when the tenth changes: 31 to 39 percent
  // stay silent after 30. A full item count is always written.
  if (!changed && tenth == lastTenth_ && !finished) return;
  lastTenth_ = tenth;
  std::string line = p.Phase + ": " + said(p);
  if (pct >= 0) {
    std::string c = counters(p);
    line += " (" + (c.empty() ? "" : c + ", ") + std::to_string(pct) + "%)";
  }
  writeErr(line + "\n");
}

void Console::finishLine() {
  std::lock_guard lock(m_);
  // Only drawLine() opens a line, so plain output gets no extra break here.
  if (lineOpen_) writeErr("\n");
  lineOpen_ = false;
}

std::uint64_t Console::idles() {
  std::lock_guard lock(m_);
  return idles_;
}

void Console::waitForIdle(std::uint64_t seen) {
  std::unique_lock lock(m_);
  // Read idles() before starting the operation and pass that value: a notice that arrives before
  // this wait then satisfies it at once. Waiting releases the mutex, so event() can get in.
  cv_.wait(lock, [&] { return idles_ > seen; });
}

std::optional<Progress> Console::last() {
  std::lock_guard lock(m_);
  return last_;
}

Result<std::string> Console::chooseFolder(std::string_view) {
  return fail(texts::kNoWindow);
}

Result<std::string> Console::chooseFile(std::string_view, std::string_view, std::string_view) {
  return fail(texts::kNoWindow);
}

Status Console::openBrowser(std::string_view) {
  return fail(texts::kNoWindow);
}

}  // namespace kelvo::cli
