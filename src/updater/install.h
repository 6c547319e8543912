// The update run: brings a client folder to a signed manifest, downloading
// and verifying only what differs, then installing with backups and rollback.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "platform/folder.h"
#include "updater/model.h"

namespace kelvo {

class PartialDownload;
class RateLimiter;

// Counts bytes written through it into shared counters and reports the file
// at most every 250 ms.
struct progressWriter : Writer {
  progressWriter(Writer& inner, std::atomic<std::int64_t>& counter,
                 std::atomic<std::int64_t>* wireCounter, std::string path,
                 std::function<void(const std::string&)> fn)
      : w(inner), n(counter), wire(wireCounter), file(std::move(path)), report(std::move(fn)) {}
  Status write(std::string_view data) override;

  Writer& w;
  std::atomic<std::int64_t>& n;
  std::atomic<std::int64_t>* wire;
  std::int64_t written = 0;
  std::optional<std::chrono::steady_clock::time_point> last;
  std::string file;
  std::function<void(const std::string&)> report;
};

// Takes the client folder's update lock; the returned function releases it
// (and deletes the lock file).
Result<std::function<void()>> lockDirectory(const std::string& folder);
// The same for a client folder that is already open.
Result<std::function<void()>> lockDirectory(const platform::Folder& folder);

// Completes what an interrupted update left in the client folder `folder`
// (the process killed or the power lost during its installation): under the
// folder's update lock, every staging folder whose journal says the
// installation had not finished is rolled back, newest first (replaced
// files restored, new files removed, each only while it still holds what
// the installation put there, never a file to be preserved), and then
// deleted; staging folders that only hold downloads, and those of finished
// installations with their backups, are deleted. A folder being updated by
// another run right now, a missing folder and one without staging folders
// are left alone. An unreadable journal fails with its message and changes
// nothing. A rollback that cannot complete sets its staging folder aside
// (renamed, backups kept, never read again) and fails with the rollback
// messages of the update run naming where it went.
Status RecoverInterrupted(const std::string& folder);

// Runs before every file operation of an installation, its rollback and a
// recovery, with the operation ("flush", "journal", "mkdir", "stat",
// "chmod", "rename", "remove") and its path; a failure it returns stands in for the
// operation's own. Tests stop, kill or fail a run there; an empty function
// removes it.
void setFileStepHook(std::function<Status(std::string_view op, const std::string& path)> hook);

// The average transfer rate in bytes per second: `bytes` over the real time
// elapsed, counted as at least one second, rounded down.
std::int64_t transferSpeed(std::int64_t bytes, std::chrono::steady_clock::duration elapsed);

class Engine {
 public:
  std::string CacheDir;
  // Where the last verified manifest of each address is kept ("" keeps none).
  std::string SignedDir;
  // The index of confirmed files (see file_index.h) that the quick check
  // trusts and every run renews; none when empty.
  std::string IndexFile;
  // Where archives cut short are kept to go on from in a later attempt or
  // run (see partial.h); none are kept when empty.
  std::string PartialDir;
  // The speed limit the archives are received under; none when null.
  RateLimiter* Limiter = nullptr;
  ProgressFn Emit;
  // Starts one download worker; std::jthread's own start when empty. A start
  // that fails throws std::system_error, as std::jthread does.
  std::function<std::jthread(std::function<void()>)> StartWorker;
  // Asked once everything is downloaded, right before the client folder is
  // changed; an error ends the run there with nothing changed.
  std::function<Status()> BeforeInstall;

  struct DownloadJob {
    const File* entry = nullptr;
    std::string target;  // where the unpacked file goes (by path, and in messages)
    std::atomic<std::int64_t>* wire = nullptr;  // bytes received from the network
    std::function<void(const std::string&)> report;
    // When set, the unpacked file goes to `rel` below this folder instead,
    // reached without following links; `target` then only names it.
    const platform::Folder* in = nullptr;
    std::string rel;
    // The open folder of partial downloads (PartialDir during a run): a cut
    // transfer is kept there and the next attempt asks for the rest.
    const platform::Folder* partials = nullptr;
  };

  Status Run(const Ctx& ctx, const std::string& folder, std::string_view manifestURL,
             std::string_view publicKey, std::string_view profile, std::string_view kind,
             std::int64_t concurrent, bool cache);

  // Gets one object (from the cache or the bases), verifies it and unpacks it
  // to the job's target, verifying the result.
  Status fetch(const Ctx& ctx, const List<std::string>& bases, const std::string& cacheDir,
               std::atomic<std::int64_t>& bytes, const DownloadJob& job);
  // The same with the cache folder already open.
  Status fetch(const Ctx& ctx, const List<std::string>& bases, const platform::Folder& cache,
               std::atomic<std::int64_t>& bytes, const DownloadJob& job);

  void notify(const Progress& p) const {
    if (Emit) Emit(p);
  }

 private:
  // `kept`: how much more a failed attempt left in its partial download
  // than there was before it.
  Status attempt(const Ctx& ctx, const std::string& base, const platform::Folder& cache,
                 const std::string& cacheName, std::atomic<std::int64_t>& bytes,
                 const DownloadJob& job, std::int64_t& kept);
  Status resume(const Ctx& ctx, const std::string& url, PartialDownload& part,
                const platform::Folder& cache, const std::string& cacheName,
                std::atomic<std::int64_t>& bytes, const DownloadJob& job, std::int64_t& kept);
};

}  // namespace kelvo
