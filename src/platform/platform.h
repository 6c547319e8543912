// Operating system services that differ between platforms. Everything here
// is implemented once per platform under src/platform/<os>/.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kelvo::platform {

// Protects secrets stored on disk (signing keys, hosting passwords) so that
// only the same user on the same machine can open them. Raw bytes in and
// out; callers encode the blob for storage. An empty input gives an empty
// output without touching any key material.
Result<std::string> protectData(std::string_view plain);

// Opens a blob made by protectData. Any damage, truncation or a blob made
// for another user or machine fails; no partial plaintext is returned.
Result<std::string> unprotectData(std::string_view blob);

// Prepares a freshly allocated buffer of many megabytes for being filled:
// backs it with large pages where the system allows and maps it in one go,
// instead of taking one page fault per 4 KiB. A hint only; never fails.
void prepareLargeBuffer(void* data, std::size_t size);

// The largest resident memory of this process so far, in KiB.
std::int64_t peakResidentKiB();

// Flushes every written file and folder change of the file system that holds
// `path` to stable storage: one flush that stands in for flushing many files
// and their folders one by one.
Status flushFileSystem(const std::string& path);

// ---- the running process and its folders ----

// Full path of the running executable.
Result<std::string> executablePath();
std::uint32_t processId();
// True when the process runs with administrator rights (which, among other
// things, ignore file permissions).
bool isSuperUser();
// The per-user configuration root ($XDG_CONFIG_HOME, else ~/.config).
std::string userConfigDir();
// The system temporary folder.
std::string tempDir();
// The current time in the system's time zone, formatted with strftime's
// `format` (short results only, such as dates and stamps).
std::string localTimeText(const char* format);
// Removes a variable from this process's environment. Call it first thing in
// main, before any thread exists.
void removeEnvironmentVariable(const char* name);
// True when the machine offers a graphics device this user may render with
// (on Linux a DRM render node in `folder` that opens for reading and
// writing). Without one, hardware-accelerated drawing runs in software
// emulation.
bool hasRenderDevice(const std::string& folder = "/dev/dri");

// ---- path rules of the platform ----

// A path that names a place without a current folder: a leading "/" here.
bool isAbsolutePath(std::string_view path);
// Separators unified, "." and ".." resolved, trailing separators removed.
std::string normalizePath(std::string_view path);
// Joins a folder and a "/"-separated relative path with the platform's
// separator.
std::string joinNative(std::string_view folder, std::string_view rel);
// True when the path names a program the replacer may swap: here any
// regular file this user may run, whatever its name.
bool isProgramFile(const std::string& path);

// ---- processes ----

// Starts `program` with `args` in `workDir`, detached from this process: its
// own session, standard streams on the null device, environment inherited.
// Returns once the program runs (or failed to start); nothing waits for it
// except a reaper that discards its exit status. A start refused for want of
// rights that the administrator would have (a program marked executable for
// others but not for this user) fails with Code::ElevationRequired.
Status startDetached(const std::string& program, const std::vector<std::string>& args,
                     const std::string& workDir);

// startDetached that also calls `ended` once the program has ended, on a
// thread of its own (possibly before this returns). Not called when the
// start fails.
Status startTracked(const std::string& program, const std::vector<std::string>& args,
                    const std::string& workDir, std::function<void()> ended);

// startDetached that watches the program's first moments: waits at most
// `watch` for it to end. Answers its exit code (-1 after a signal) when it
// ended within that time, nothing when it still runs; it is then left to run
// on its own.
Result<std::optional<int>> startAndWatch(const std::string& program,
                                         const std::vector<std::string>& args,
                                         const std::string& workDir,
                                         std::chrono::milliseconds watch);

// Starts `program` with administrator rights through the system's elevation
// prompt (pkexec, looked up in PATH). Returns once the prompt is answered and
// the program runs; an error with Code::ElevationDeclined when the user
// dismissed the prompt or the authorisation failed.
// `ended`, when given, is called as startTracked calls it.
Status startElevated(const std::string& program, const std::vector<std::string>& args,
                     const std::string& workDir, std::function<void()> ended = {});

// Another process using files below `folder`.
struct FolderUser {
  std::uint32_t pid = 0;
  std::string program;  // its program's path, or its name when that is hidden
};
// The other processes of this user whose program, open files or mapped
// files lie below `folder` (this process left out). Processes the system
// does not let this user look into are not seen.
Result<std::vector<FolderUser>> processesUsing(const std::string& folder);

// Lets the owner run the file as a program.
Status makeExecutable(const std::string& path);

// Flushes a file, or a folder's entries, to stable storage.
Status flushPath(const std::string& path);

// Makes `to` a second name of the file `from` (a hard link), so that `from`
// can then be replaced by one rename while the old file stays reachable.
// Where the file system has no hard links, `to` becomes a flushed copy with
// the same permission bits. `to` must not exist.
Status keepSecondName(const std::string& from, const std::string& to);

// True when the file system that holds `path` lets programs run from it.
bool folderAllowsPrograms(const std::string& path);

// Runs `body` in a forked copy of this process with the user and group
// `id` and answers the copy's exit code (for tests of what another user may
// do; needs the administrator's rights).
Result<int> runAsUser(std::uint32_t id, const std::function<int()>& body);

enum class WaitOutcome { Ended, TimedOut };
// Waits for the process `pid` to end, holding a handle to it (not polling its
// number). A process that is already gone counts as ended.
Result<WaitOutcome> waitForProcessExit(std::uint32_t pid, std::chrono::milliseconds limit);

// A child process that this one keeps track of and waits for (tools and
// tests). Destroying one that was not waited for kills it and waits.
class ChildProcess {
 public:
  struct Options {
    // Environment variables ("NAME=value") set for the child; every other
    // variable is inherited unless its name is in `unset`.
    std::vector<std::string> env;
    std::vector<std::string> unset;
    // Starts from an empty environment: the child sees only `env`.
    bool cleanEnv = false;
    // Connects the child's standard output to readLine() and read().
    bool captureOutput = false;
    // With captureOutput: standard error goes to the same pipe.
    bool captureErrors = false;
    // The child's working folder; empty for this process's.
    std::string workDir;
    // Connects the child's standard input to a pipe that closeInput() ends.
    bool pipeInput = false;
    // Starts the child as the leader of a new process group; terminate()
    // and kill() then reach the whole group.
    bool ownGroup = false;
  };

  // Starts `program` (looked up in PATH when it has no "/") with `args`.
  static Result<ChildProcess> start(const std::string& program,
                                    const std::vector<std::string>& args, const Options& options);
  static Result<ChildProcess> start(const std::string& program,
                                    const std::vector<std::string>& args) {
    return start(program, args, Options{});
  }

  ChildProcess(ChildProcess&& o) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ~ChildProcess();

  std::uint32_t id() const { return static_cast<std::uint32_t>(pid_); }
  // The next line of the captured output, without its end; what there is
  // when the output ends first.
  std::string readLine();
  // Reads what the captured output has now, waiting for some; 0 at its end.
  Result<std::size_t> read(std::span<char> buf);
  // Closes the child's input pipe (the child reads the end of its input).
  void closeInput();
  // Asks the child to end (SIGTERM), or ends it at once (SIGKILL).
  void terminate() const;
  void kill() const;
  // Ends at once the child and whatever it started that can still be found:
  // its process group, every process descended from it (also ones that left
  // the group or the session), and every process that holds the captured
  // output open (a descendant orphaned in a session of its own). The tree is
  // stopped before it is killed, so that nothing slips out by forking or by
  // losing its parent meanwhile. A process that closed the output and left
  // both the session and the family is out of reach.
  void killAll() const;
  // Waits for the end: the exit code, or -1 when a signal ended it. The
  // signalling calls above may run on other threads meanwhile; once the
  // child has been collected they do nothing.
  Result<int> wait();

 private:
  ChildProcess(int pid, int out, int in, bool group)
      : pid_(pid), out_(out), in_(in), group_(group) {}
  void signal(int sig) const;
  int pid_ = -1;
  int out_ = -1;
  int in_ = -1;
  bool group_ = false;
  // Guards `waited_` between wait() and the signalling calls: a collected
  // child's number may belong to another process at once.
  std::shared_ptr<std::mutex> reap_ = std::make_shared<std::mutex>();
  bool waited_ = false;
};

}  // namespace kelvo::platform
