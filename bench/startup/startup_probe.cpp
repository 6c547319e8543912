// Start-up probe: runs a program under the current X display and reports
// when its window first shows the expected picture, and the memory of its
// process tree once it has settled.
//
//   startup_probe colors <settle-ms> -- program args...
//       prints the colours at the sample points once the window has been up
//       for <settle-ms> (the reference a measurement waits for)
//   startup_probe first-frame <reference> <timeout-ms> [--rss <settle-ms>] -- program args...
//       prints the milliseconds from exec until every sample point shows its
//       reference colour, then (with --rss) the resident memory of the tree
//
// Sample points lie on the window's background, away from any artwork, so
// the first frame that paints the page's background over the window's own
// colour counts.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kPoints[][2] = {{0.5, 0.06}, {0.06, 0.5}, {0.94, 0.5}, {0.5, 0.96}, {0.08, 0.1}};
constexpr int kTolerance = 6;

struct Rgb {
  int r, g, b;
};

pid_t start(char** argv) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, &attr, argv, environ) != 0) {
    std::perror(argv[0]);
    std::exit(1);
  }
  posix_spawnattr_destroy(&attr);
  return pid;
}

void stop(pid_t pid) {
  kill(-pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    int st;
    if (waitpid(pid, &st, WNOHANG) == pid) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (i == 99) kill(-pid, SIGKILL), waitpid(pid, &st, 0);
  }
  kill(-pid, SIGKILL);  // web processes left behind
}

std::optional<pid_t> windowPid(Display* d, Window w) {
  static Atom pidAtom = XInternAtom(d, "_NET_WM_PID", False);
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after,
                         &data) != Success ||
      !data || n == 0) {
    if (data) XFree(data);
    return std::nullopt;
  }
  pid_t pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
  XFree(data);
  return pid;
}

// A viewable window below the root that belongs to `pid`.
std::optional<Window> findWindow(Display* d, Window parent, pid_t pid) {
  Window root, par, *kids = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, parent, &root, &par, &kids, &n)) return std::nullopt;
  std::optional<Window> found;
  for (unsigned i = 0; i < n && !found; ++i) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, kids[i], &a) || a.map_state != IsViewable || a.width < 200)
      continue;
    if (windowPid(d, kids[i]) == pid)
      found = kids[i];
    else
      found = findWindow(d, kids[i], pid);
  }
  if (kids) XFree(kids);
  return found;
}

std::vector<Rgb> sample(Display* d, Window w) {
  std::vector<Rgb> out;
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, w, &a)) return out;
  for (auto& p : kPoints) {
    int x = static_cast<int>(p[0] * a.width), y = static_cast<int>(p[1] * a.height);
    XImage* img = XGetImage(d, w, x, y, 1, 1, AllPlanes, ZPixmap);
    if (!img) return {};
    unsigned long px = XGetPixel(img, 0, 0);
    out.push_back({static_cast<int>((px & img->red_mask) >> 16),
                   static_cast<int>((px & img->green_mask) >> 8),
                   static_cast<int>(px & img->blue_mask)});
    XDestroyImage(img);
  }
  return out;
}

int ignoreErrors(Display*, XErrorEvent*) {
  return 0;
}

// Resident and proportional memory of `pid` and its descendants, in KiB.
std::pair<long, long> treeMemory(pid_t top) {
  std::map<pid_t, pid_t> parent;
  for (auto& e : std::filesystem::directory_iterator("/proc")) {
    pid_t p = std::atoi(e.path().filename().c_str());
    if (p <= 0) continue;
    std::ifstream st(e.path() / "stat");
    std::string line;
    if (!std::getline(st, line)) continue;
    auto close = line.rfind(')');
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t pp;
    rest >> state >> pp;
    parent[p] = pp;
  }
  long rss = 0, pss = 0;
  for (auto [p, pp] : parent) {
    pid_t q = p;
    while (q > 1 && q != top)
      q = parent.count(q) ? parent[q] : 0;
    if (q != top) continue;
    // After a header line of the mapping range: "Rss:   1234 kB" and so on.
    std::ifstream sm("/proc/" + std::to_string(p) + "/smaps_rollup");
    std::string line;
    while (std::getline(sm, line)) {
      long v = 0;
      if (std::sscanf(line.c_str(), "Rss: %ld", &v) == 1) rss += v;
      if (std::sscanf(line.c_str(), "Pss: %ld", &v) == 1) pss += v;
    }
  }
  return {rss, pss};
}

bool close(const Rgb& a, const Rgb& b) {
  return std::abs(a.r - b.r) <= kTolerance && std::abs(a.g - b.g) <= kTolerance &&
         std::abs(a.b - b.b) <= kTolerance;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  int dash = -1;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--") == 0) {
      dash = i;
      break;
    }
  if (a.empty() || dash < 0 || dash + 1 >= argc) {
    std::fprintf(stderr, "usage: see the comment at the top of startup_probe.cpp\n");
    return 2;
  }
  Display* d = XOpenDisplay(nullptr);
  if (!d) return std::fprintf(stderr, "no X display\n"), 1;
  XSetErrorHandler(ignoreErrors);
  Window root = DefaultRootWindow(d);

  const bool colours = a[0] == "colors";
  std::vector<Rgb> want;
  long timeoutMs = 60000, settleMs = 0;
  bool rss = false;
  if (colours) {
    settleMs = std::atol(argv[2]);
  } else {
    std::istringstream ref(argv[2]);
    for (Rgb c; ref >> c.r >> c.g >> c.b;)
      want.push_back(c);
    timeoutMs = std::atol(argv[3]);
    if (dash > 4 && std::strcmp(argv[4], "--rss") == 0) {
      rss = true;
      settleMs = std::atol(argv[5]);
    }
  }

  auto t0 = Clock::now();
  pid_t pid = start(argv + dash + 1);
  std::optional<Window> w;
  double firstMs = -1;
  while (Clock::now() - t0 < std::chrono::milliseconds(timeoutMs)) {
    if (!w) w = findWindow(d, root, pid);
    if (w) {
      if (colours) break;
      auto got = sample(d, *w);
      if (got.size() == want.size()) {
        bool all = true;
        for (std::size_t i = 0; i < got.size(); ++i)
          all = all && close(got[i], want[i]);
        if (all) {
          firstMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
          break;
        }
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (colours) {
    if (!w) return stop(pid), std::fprintf(stderr, "no window\n"), 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(settleMs));
    for (auto& c : sample(d, *w))
      std::printf("%d %d %d ", c.r, c.g, c.b);
    std::printf("\n");
    stop(pid);
    return 0;
  }
  if (firstMs < 0) return stop(pid), std::fprintf(stderr, "the picture never showed\n"), 1;
  std::printf("%.1f", firstMs);
  if (rss) {
    std::this_thread::sleep_for(std::chrono::milliseconds(settleMs));
    auto [r, p] = treeMemory(pid);
    std::printf(" %ld %ld", r, p);
  }
  std::printf("\n");
  stop(pid);
  return 0;
}
