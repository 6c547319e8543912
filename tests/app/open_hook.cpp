/*
 * Replaces the C library's file opens for the whole test program, so that a test can run code just
 * before a chosen file is opened. The extern "C" functions at the end take over the library names;
 * each one calls opening() and then does the real open, by system call or through the next
 * definition of fopen. The installed hook is shared by all threads under a reader-writer lock,
 * with an atomic flag in front so that opens cost little when none is installed.
 */
#include "app/open_hook.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <shared_mutex>

namespace kelvo::testing {
namespace {

struct Hook {
  std::string prefix;
  std::function<void(const std::string&)> fn;
};

std::atomic<bool> armed{false};
std::shared_mutex hookMu;
// Holds one hook at a time, guarded by hookMu.
Hook* current = nullptr;
// The hook's own opens pass straight through.
thread_local bool inside = false;

// Turns a path relative to an open folder into a full one by reading where the descriptor points:
// "b" under a descriptor for /tmp/a becomes "/tmp/a/b". Relative paths under the current directory
// stay as given, so an absolute prefix does not match them.
std::string fullPath(int dir, const char* path) {
  if (!path) return {};
  if (path[0] == '/' || dir == AT_FDCWD) return path;
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", dir);
  char buf[4096];
  // readlink() writes no terminator, so the string is built from the returned length.
  ssize_t n = ::readlink(link, buf, sizeof buf - 1);
  if (n <= 0) return path;
  return std::string(buf, static_cast<std::size_t>(n)) + "/" + path;
}

void opening(int dir, const char* path) {
  if (!armed.load(std::memory_order_acquire) || inside) return;
  // Opens made by the hook function on this thread would otherwise come back here, recursing and
  // taking the shared lock twice.
  inside = true;
  {
    // Shared, so a function that blocks one thread does not stop others from opening files.
    // `current` is tested again because the hook may have gone since the flag was read.
    std::shared_lock lock(hookMu);
    if (current) {
      std::string full = fullPath(dir, path);
      if (full.starts_with(current->prefix)) current->fn(full);
    }
  }
  inside = false;
}

mode_t modeOf(int flags, va_list& args) {
  return (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

int realOpenat(int dir, const char* path, int flags, mode_t mode) {
  // Goes straight to the kernel, since calling openat() would land in the replacement below.
  return static_cast<int>(::syscall(SYS_openat, dir, path, flags, mode));
}

using FopenFn = FILE* (*)(const char*, const char*);
FILE* realFopen(const char* name, const char* path, const char* mode) {
  static std::atomic<FopenFn> fns[2];
  // The sixth character tells the names apart: "fopen" ends there, "fopen64" has a '6'. Each gets
  // its own cached pointer.
  const bool wide = name[5] == '6';
  FopenFn fn = fns[wide].load();
  if (!fn) {
    fn = reinterpret_cast<FopenFn>(::dlsym(RTLD_NEXT, name));
    fns[wide].store(fn);
  }
  return fn(path, mode);
}

}  // namespace

OpenHook::OpenHook(std::string prefix, std::function<void(const std::string&)> fn) {
  std::unique_lock lock(hookMu);
  current = new Hook{std::move(prefix), std::move(fn)};
  armed.store(true, std::memory_order_release);
}

OpenHook::~OpenHook() {
  // Disarming first turns new opens away; the exclusive lock then waits for functions still
  // running, so none loses its Hook midway. A hook function must therefore not destroy its own
  // OpenHook.
  armed.store(false, std::memory_order_release);
  std::unique_lock lock(hookMu);
  delete current;
  current = nullptr;
}

long blockedSyscall(int tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string first;
  if (!(in >> first) || first == "running") return -1;
  try {
    return std::stol(first);
  } catch (...) {
    // A first field that is not a number makes stol() throw, which counts as unreadable.
    return -1;
  }
}

}  // namespace kelvo::testing

using kelvo::testing::modeOf;
using kelvo::testing::opening;
using kelvo::testing::realFopen;
using kelvo::testing::realOpenat;

extern "C" {

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = modeOf(flags, args);
  va_end(args);
  opening(AT_FDCWD, path);
  return realOpenat(AT_FDCWD, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = modeOf(flags, args);
  va_end(args);
  opening(AT_FDCWD, path);
  return realOpenat(AT_FDCWD, path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = modeOf(flags, args);
  va_end(args);
  opening(dir, path);
  return realOpenat(dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = modeOf(flags, args);
  va_end(args);
  opening(dir, path);
  return realOpenat(dir, path, flags, mode);
}

FILE* fopen(const char* path, const char* mode) {
  opening(AT_FDCWD, path);
  return realFopen("fopen", path, mode);
}

FILE* fopen64(const char* path, const char* mode) {
  opening(AT_FDCWD, path);
  return realFopen("fopen64", path, mode);
}

}  // extern "C"
