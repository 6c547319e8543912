// Steps into this process's file opens: while an OpenHook lives, every open
// of a path that begins with its prefix first calls its function, on the
// opening thread, before the file is opened. Tests use it to change a file
// between two reads, or to hold one writer at a chosen point while another
// runs. Opens through open, openat and fopen (and their 64-bit names) are
// seen; a path relative to an open folder is seen under that folder's path.
#pragma once

#include <functional>
#include <string>

namespace kelvo::testing {

class OpenHook {
 public:
  OpenHook(std::string prefix, std::function<void(const std::string& path)> fn);
  ~OpenHook();
  OpenHook(const OpenHook&) = delete;
  OpenHook& operator=(const OpenHook&) = delete;
};

// The number of the system call that thread `tid` of this process is
// blocked in, or -1 when it runs or cannot be read.
long blockedSyscall(int tid);

}  // namespace kelvo::testing
