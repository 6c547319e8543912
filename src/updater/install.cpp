#include "updater/install.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/sha256.h"
#include "platform/files.h"
#include "platform/lock.h"
#include "platform/platform.h"
#include "updater/compression.h"
#include "updater/network.h"
#include "updater/rules.h"
#include "updater/signature.h"

namespace kelvo {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kMaxWorkers = 20;
constexpr std::string_view kNoBases = "Нет адресов архивов";
constexpr int kAttemptsPerBase = 2;

// One copy buffer per thread: workers and the calling task reuse theirs.
std::span<char> threadBuffer() {
  static thread_local std::vector<char> buf(kStreamBufferSize);
  return buf;
}

std::string parentOf(const std::string& path) {
  return fs::path(path).parent_path().string();
}

// A single-slot gate whose wait ends early when the context does.
class Gate {
 public:
  bool enter(const Ctx& ctx) {
    // Registered before taking the lock: the callback may run at once, and
    // the registration must be dropped after the lock is released.
    auto reg = ctx.onCancel([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !busy_ || ctx.done(); });
    if (busy_) return false;
    busy_ = true;
    return true;
  }
  void leave() {
    std::lock_guard lock(mu_);
    busy_ = false;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool busy_ = false;
};

}  // namespace

std::int64_t transferSpeed(std::int64_t bytes, std::chrono::steady_clock::duration elapsed) {
  // Whole milliseconds keep the division exact; bytes * 1000 overflows only
  // past 9 PB.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return bytes * 1000 / std::max<std::int64_t>(ms, 1000);
}

// ---- object download ----

Status progressWriter::write(std::string_view data) {
  Status s = w.write(data);
  // The inner writers write everything or fail; count what was handed over.
  auto k = static_cast<std::int64_t>(s ? data.size() : 0);
  n.fetch_add(k, std::memory_order_relaxed);
  written += k;
  if (wire) wire->fetch_add(k, std::memory_order_relaxed);
  auto now = Clock::now();
  if (!last || now - *last > std::chrono::milliseconds(250)) {
    last = now;
    if (report) report(file);
  }
  return s;
}

Status Engine::attempt(const Ctx& ctx, const std::string& base, const std::string& cachePath,
                       const std::string& cacheDir, std::atomic<std::int64_t>& bytes,
                       const DownloadJob& job) {
  const File& e = *job.entry;
  std::string_view trimmed = base;
  while (!trimmed.empty() && trimmed.back() == '/')
    trimmed.remove_suffix(1);
  std::string url = std::string(trimmed) + "/" + e.Archive;

  auto response = TRY(request(ctx, url));
  std::string tmp = JoinPath(cacheDir, ".download-" + randomDecimal());
  auto file = FileWriter::create(tmp, FileWriter::Mode::Exclusive, 0600);
  if (!file) return fail(file.error());

  HashingWriter hashed(&*file);
  progressWriter pw(hashed, bytes, job.wire, e.Path, job.report);
  bool renamed = false;
  auto result = [&]() -> Status {
    auto copied = copyN(*response, pw, e.ArchiveSize + 1, threadBuffer());
    Status closed = file->close();
    if (!copied) return fail(copied.error());
    if (!closed) return closed;
    if (*copied != e.ArchiveSize) return fail(Error("Размер архива не совпадает: " + e.Path));
    if (hashed.hash.hex() != e.ArchiveSHA256)
      return fail(Error("SHA-256 архива не совпадает: " + e.Path));
    TRY(platform::renamePath(tmp, cachePath));
    renamed = true;
    return {};
  }();
  if (!renamed) {
    (void)platform::removeFile(tmp);
    // The counter keeps only bytes that are or will be in the cache.
    bytes.fetch_sub(pw.written, std::memory_order_relaxed);
  }
  return result;
}

Status Engine::fetch(const Ctx& ctx, const List<std::string>& bases, const std::string& cacheDir,
                     std::atomic<std::int64_t>& bytes, const DownloadJob& job) {
  const File& e = *job.entry;
  std::string cachePath =
      JoinPath(cacheDir, e.ArchiveSHA256 + (e.Compression == "zstd" ? ".zst" : ".gz"));

  auto cached = DigestContext(ctx, cachePath);
  if (cached && cached->SHA256 == e.ArchiveSHA256 && cached->Size == e.ArchiveSize) {
    bytes.fetch_add(e.ArchiveSize, std::memory_order_relaxed);
  } else {
    std::optional<Error> last;
    bool ok = false;
    for (const auto& base : bases) {
      for (int i = 0; i < kAttemptsPerBase && !ok; ++i) {
        if (auto c = ctx.err()) return fail(*c);
        Status s = attempt(ctx, base, cachePath, cacheDir, bytes, job);
        if (s)
          ok = true;
        else
          last = s.error();
      }
      if (ok) break;
    }
    if (!ok) {
      if (!last) last = Error(std::string(kNoBases));
      return fail(Error::wrap("%s: %w", *last, e.Path));
    }
  }

  auto src = TRY(FileReader::open(cachePath));
  auto decoded = TRY(archiveReader(src, e.Compression));
  TRY(MakeFolders(parentOf(job.target), 0755));
  auto out = TRY(FileWriter::create(job.target, FileWriter::Mode::Truncate, 0644));
  HashingWriter hashed(&out);
  auto guarded = contextReader(ctx, *decoded);
  auto copied = copyN(guarded, hashed, e.Size + 1, threadBuffer());
  Status closed = out.close();
  if (!copied) return fail(copied.error());
  if (!closed) return closed;
  if (*copied != e.Size) return fail(Error("Размер распакованного файла не совпадает: " + e.Path));
  if (hashed.hash.hex() != e.SHA256) return fail(Error("SHA-256 файла не совпадает: " + e.Path));
  return {};
}

// ---- lock ----

Result<std::function<void()>> lockDirectory(const std::string& folder) {
  auto lock = platform::FileLock::acquire(JoinPath(folder, ".kelvo-update.lock"));
  if (!lock) {
    int err = lock.error().busy() ? EBUSY : lock.error().err;
    return fail(
        Error::wrap("Клиент уже обновляется или папка недоступна: %w", sysError("open", "", err)));
  }
  auto held = std::make_shared<platform::FileLock>(std::move(*lock));
  return std::function<void()>([held] { held->release(); });
}

// ---- installation journal and recovery ----

namespace {

constexpr std::string_view kStagePrefix = ".kelvo-stage-";
constexpr std::string_view kDropPrefix = ".kelvo-drop-";
constexpr std::string_view kJournalName = "journal.json";
constexpr std::string_view kInstalling = "installing";
constexpr std::string_view kInstalled = "done";
constexpr std::string_view kRollbackUnchecked = "%v; откат требует проверки: %s (%v)";
constexpr std::string_view kBackupKept = "%v; резервная копия сохранена в %s (%v)";
constexpr std::string_view kInterrupted = "Прерванное обновление не удалось откатить";

// One file an installation is about to change: its relative path and
// whether a file stood there when the run checked the folder.
struct JournalEntry {
  std::string Path;
  bool Existed = false;
  static constexpr auto jsonFields() {
    return std::tuple{field("path", &JournalEntry::Path), field("existed", &JournalEntry::Existed)};
  }
};

// The record in a staging folder that makes an installation recoverable:
// written (durably) before the first file is replaced, and set to "done"
// once every file is in place and flushed.
struct Journal {
  std::string State;
  List<JournalEntry> Files;
  static constexpr auto jsonFields() {
    return std::tuple{field("state", &Journal::State), field("files", &Journal::Files)};
  }
};

std::function<Status(std::string_view, const std::string&)>& stepHook() {
  static std::function<Status(std::string_view, const std::string&)> hook;
  return hook;
}

Status step(std::string_view op, const std::string& path) {
  const auto& hook = stepHook();
  return hook ? hook(op, path) : Status{};
}

// The file operations of an installation, each announced to the hook first.
Status flushStep(const std::string& dir) {
  TRY(step("flush", dir));
  return platform::flushFileSystem(dir);
}
Status folderStep(const std::string& dir, unsigned mode) {
  TRY(step("mkdir", dir));
  return MakeFolders(dir, mode);
}
Result<platform::FileInfo> statStep(const std::string& path) {
  TRY(step("stat", path));
  return platform::fileInfo(path, platform::Links::Stat);
}
Status renameStep(const std::string& from, const std::string& to, std::string_view named = {}) {
  TRY(step("rename", from));
  return platform::renamePath(from, to, named);
}
Status removeStep(const std::string& path) {
  TRY(step("remove", path));
  return platform::removeFile(path);
}
Status removeTreeStep(const std::string& path) {
  TRY(step("remove", path));
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return fail(sysError("remove", path, ec.value()));
  return {};
}
Status journalStep(const std::string& stage, const Journal& journal) {
  std::string path = JoinPath(stage, kJournalName);
  TRY(step("journal", path));
  return WriteJSON(path, journal);
}

// Deletes a staging folder. It is first renamed out of the staging names in
// one step, so that a deletion cut short never leaves a staging folder that
// has lost its journal but not its backups; recovery deletes what remains.
void dropStage(const std::string& stage) {
  std::string doomed = JoinPath(parentOf(stage), std::string(kDropPrefix) + randomDecimal());
  if (renameStep(stage, doomed)) (void)removeTreeStep(doomed);
}

// The journal of a staging folder; nothing when it has none.
Result<std::optional<Journal>> readJournal(const std::string& stage) {
  std::string path = JoinPath(stage, kJournalName);
  auto info = TRY(platform::fileInfo(path, platform::Links::Stat));
  if (!info.exists()) return std::optional<Journal>{};
  Journal j;
  TRY(json::parse(TRY(ReadFile(path)), j));
  return std::optional<Journal>(std::move(j));
}

// The folders in the client folder whose names begin with `prefix`, by
// name.
std::vector<std::string> stagingFolders(const std::string& folder,
                                        std::string_view prefix = kStagePrefix) {
  std::vector<std::string> out;
  auto names = platform::listFolder(folder);
  if (!names) return out;
  std::sort(names->begin(), names->end());
  for (const auto& name : *names) {
    if (!name.starts_with(prefix)) continue;
    std::string path = JoinPath(folder, name);
    auto info = platform::fileInfo(path, platform::Links::Stat);
    if (info && info->kind == platform::FileInfo::Kind::Folder) out.push_back(std::move(path));
  }
  return out;
}

// Undoes an unfinished installation from its journal, last file first. Each
// file's state says how far the installation got: a backup present means the
// old file was moved away (it goes back over whatever stands there); a new
// file whose staged copy is gone was installed (it is deleted). Running it
// again after an interruption finds the files already undone and leaves them.
Status undoJournal(const std::string& folder, const std::string& stage, const Journal& j) {
  auto failed = [&](std::string_view pattern, const Error& e) {
    return fail(Error(strf(pattern, kInterrupted, stage, e.message())));
  };
  for (auto it = j.Files.rbegin(); it != j.Files.rend(); ++it) {
    auto target = safeTarget(folder, it->Path);
    if (!target) return failed(kRollbackUnchecked, target.error());
    std::string backup = JoinPath(JoinPath(stage, "backup"), it->Path);
    auto saved = statStep(backup);
    if (!saved) return failed(kRollbackUnchecked, saved.error());
    if (saved->exists()) {
      if (auto s = renameStep(backup, *target); !s) return failed(kBackupKept, s.error());
      continue;
    }
    if (it->Existed) continue;
    auto staged = statStep(JoinPath(JoinPath(stage, "new"), it->Path));
    if (!staged) return failed(kRollbackUnchecked, staged.error());
    if (staged->exists()) continue;  // never installed
    if (auto s = removeStep(*target); !s) return failed(kRollbackUnchecked, s.error());
  }
  if (auto s = flushStep(folder); !s) return failed(kRollbackUnchecked, s.error());
  dropStage(stage);
  return {};
}

// Recovery with the folder's lock held.
Status recoverLocked(const std::string& folder) {
  for (const auto& doomed : stagingFolders(folder, kDropPrefix))
    (void)removeTreeStep(doomed);
  for (const auto& stage : stagingFolders(folder)) {
    auto journal = readJournal(stage);
    if (!journal) continue;  // unreadable: left for the player to look at
    if (!*journal) {
      // Interrupted before its installation: it holds only downloads. One
      // with backups is from an older launcher and is left alone.
      auto backups = platform::fileInfo(JoinPath(stage, "backup"), platform::Links::Stat);
      if (backups && !backups->exists()) (void)removeTreeStep(stage);
      continue;
    }
    if ((*journal)->State == kInstalling) TRY(undoJournal(folder, stage, **journal));
  }
  return {};
}

}  // namespace

void setFileStepHook(std::function<Status(std::string_view op, const std::string& path)> hook) {
  stepHook() = std::move(hook);
}

Status RecoverInterrupted(const std::string& folder) {
  // Nothing to do (and no lock file written) in the usual case.
  if (stagingFolders(folder).empty() && stagingFolders(folder, kDropPrefix).empty()) return {};
  auto lock = platform::FileLock::acquire(JoinPath(folder, ".kelvo-update.lock"));
  if (!lock) {
    if (lock.error().busy()) return {};  // the run that holds it recovers first
    return fail(Error::wrap("Клиент уже обновляется или папка недоступна: %w",
                            sysError("open", "", lock.error().err)));
  }
  Status s = recoverLocked(folder);
  lock->release();
  return s;
}

// ---- update run ----

namespace {

struct Change {
  std::string target;
  std::string backup;
  bool existed = false;
};

}  // namespace

Status Engine::Run(const Ctx& ctx, const std::string& folderIn, std::string_view manifestURL,
                   std::string_view publicKey, std::string_view profile, std::string_view kind,
                   std::int64_t concurrent, bool cache) {
  std::error_code ec;
  std::string folder = fs::absolute(folderIn, ec).lexically_normal().string();
  if (ec) return fail(Error(ec.message()));
  while (folder.size() > 1 && folder.back() == '/')
    folder.pop_back();
  TRY(MakeFolders(folder, 0755));
  TRY(safeTarget(folder, "probe"));

  auto release = TRY(lockDirectory(folder));
  std::string stage;
  bool keepStage = false;
  struct Cleanup {
    std::function<void()> fn;
    ~Cleanup() { fn(); }
  } cleanup{[&] {
    if (!stage.empty() && !keepStage) dropStage(stage);
    release();
  }};

  // An installation interrupted earlier is undone before anything else.
  TRY(recoverLocked(folder));

  notify({.Phase = "manifest", .Message = "Получение списка обновлений"});
  Manifest m;
  TRY(GetSigned(ctx, manifestURL, publicKey, m));
  if (m.Bases.empty()) return fail(kNoBases);
  TRY(ValidateLocalManifest(m, profile, kind));

  // Check phase.
  const auto total = static_cast<std::int64_t>(m.Files.size());
  std::vector<const File*> pending;
  Journal journal{.State = std::string(kInstalling), .Files = List<JournalEntry>::emptyList()};
  std::int64_t totalBytes = 0;
  auto lastCheck = Clock::time_point{};
  for (std::int64_t i = 0; i < total; ++i) {
    const File& e = m.Files[static_cast<std::size_t>(i)];
    TRY(ctx.check());
    std::string target = TRY(safeTarget(folder, e.Path));
    platform::FileInfo st = TRY(platform::fileInfo(target));
    bool exists = st.exists();
    if (exists && st.kind != platform::FileInfo::Kind::Regular)
      return fail("Путь занят не файлом: %s", e.Path);
    auto now = Clock::now();
    if (i == 0 || i == total - 1 || now - lastCheck >= std::chrono::milliseconds(100)) {
      lastCheck = now;
      notify({.Phase = "checking",
              .Message = "Проверка SHA-256",
              .File = e.Path,
              .Done = i + 1,
              .Total = total});
    }
    if (exists && e.Preserve) continue;
    if (exists && st.size == e.Size) {
      auto d = TRY(DigestContext(ctx, target));
      if (d.SHA256 == e.SHA256) continue;
    }
    pending.push_back(&e);
    journal.Files.push_back({.Path = e.Path, .Existed = exists});
    totalBytes += e.ArchiveSize;
  }
  if (pending.empty()) {
    notify({.Phase = "complete", .Message = "Все файлы актуальны", .Done = total, .Total = total});
    return {};
  }

  // Download phase.
  const auto P = static_cast<std::int64_t>(pending.size());
  std::string candidate = JoinPath(folder, std::string(kStagePrefix) + randomDecimal());
  TRY(platform::makeFolder(candidate, 0700));
  stage = candidate;
  const std::string cacheDir = cache ? CacheDir : JoinPath(stage, "cache");
  TRY(MakeFolders(cacheDir, 0700));
  Ctx workCtx = Ctx::withCancel(ctx);
  int workers = static_cast<int>(std::clamp<std::int64_t>(concurrent, 1, kMaxWorkers));

  std::map<std::string, Gate> gates;
  for (const File* e : pending)
    gates.try_emplace(e->ArchiveSHA256);
  const auto start = Clock::now();
  std::atomic<std::int64_t> filesDone{0}, counter{0}, wire{0};
  std::mutex errMu;
  std::optional<Error> firstError;
  std::mutex queueMu;
  std::size_t next = 0;

  auto report = [&](const std::string& path) {
    notify({.Phase = "downloading",
            .Message = "Загрузка и проверка",
            .File = path,
            .Done = filesDone.load(),
            .Total = P,
            .Bytes = counter.load(),
            .TotalBytes = totalBytes,
            .Speed = transferSpeed(wire.load(), Clock::now() - start)});
  };
  auto worker = [&] {
    for (;;) {
      const File* e = nullptr;
      {
        std::lock_guard lock(queueMu);
        if (workCtx.done() || next == pending.size()) return;
        e = pending[next++];
      }
      report(e->Path);
      Gate& gate = gates.at(e->ArchiveSHA256);
      if (!gate.enter(workCtx)) return;
      DownloadJob job{.entry = e,
                      .target = JoinPath(JoinPath(stage, "new"), e->Path),
                      .wire = &wire,
                      .report = report};
      Status s = fetch(workCtx, m.Bases, cacheDir, counter, job);
      gate.leave();
      if (!s) {
        {
          std::lock_guard lock(errMu);
          if (!firstError) firstError = s.error();
        }
        workCtx.cancel();
        return;
      }
      filesDone.fetch_add(1);
      report(e->Path);
    }
  };
  std::optional<Error> startError;
  {
    std::vector<std::jthread> pool;
    pool.reserve(static_cast<std::size_t>(workers));
    try {
      for (int i = 0; i < workers; ++i)
        pool.push_back(StartWorker ? StartWorker(worker) : std::jthread(worker));
    } catch (const std::system_error& e) {
      // The workers already running stop at their next step; the pool joins
      // them when it goes.
      startError = sysError("start download worker", "", e.code().value());
      workCtx.cancel();
    }
  }
  if (startError) return fail(Error::wrap("Не удалось начать загрузку: %w", *startError));
  if (firstError) return fail(*firstError);
  TRY(ctx.check());

  // Installation phase: not interrupted by cancellation. The staged files
  // are made durable in one flush, then the journal records what the
  // installation is about to change, so that a process that dies from here
  // on is rolled back by the next run or the launcher's start.
  notify({.Phase = "installing", .Message = "Установка проверенных файлов", .Done = 0, .Total = P});
  TRY(flushStep(stage));
  TRY(journalStep(stage, journal));
  std::vector<Change> changes;
  auto rollback = [&](Error err) -> Status {
    for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
      if (Status removed = removeStep(it->target); !removed) {
        keepStage = true;
        return fail(
            Error(strf(kRollbackUnchecked, err.message(), stage, removed.error().message())));
      }
      if (!it->existed) continue;
      if (Status restored = renameStep(it->backup, it->target); !restored) {
        keepStage = true;
        return fail(Error(strf(kBackupKept, err.message(), stage, restored.error().message())));
      }
    }
    // Until the restored files are durable, the journal stays for the next
    // recovery, which then finds everything already undone.
    if (!flushStep(folder)) keepStage = true;
    return fail(std::move(err));
  };
  for (std::int64_t j = 0; j < P; ++j) {
    const File& e = *pending[static_cast<std::size_t>(j)];
    auto target = safeTarget(folder, e.Path);
    if (!target) return rollback(target.error());
    if (auto s = folderStep(parentOf(*target), 0755); !s) return rollback(s.error());
    Change c{.target = *target, .backup = JoinPath(JoinPath(stage, "backup"), e.Path)};
    auto found = statStep(c.target);
    if (!found) return rollback(found.error());
    if (found->exists()) {
      if (e.Preserve) continue;
      if (auto s = folderStep(parentOf(c.backup), 0700); !s) return rollback(s.error());
      if (auto moved = renameStep(c.target, c.backup, c.target); !moved)
        return rollback(
            Error::wrap("Закройте игру: не удалось заменить %s: %w", moved.error(), e.Path));
      c.existed = true;
    }
    changes.push_back(c);
    std::string staged = JoinPath(JoinPath(stage, "new"), e.Path);
    if (auto moved = renameStep(staged, c.target); !moved) return rollback(moved.error());
    notify({.Phase = "installing",
            .Message = "Установка файлов",
            .File = e.Path,
            .Done = j + 1,
            .Total = P});
  }
  // Every file in place: make the renames durable, then mark the journal.
  if (auto s = flushStep(folder); !s) return rollback(s.error());
  journal.State = std::string(kInstalled);
  if (auto s = journalStep(stage, journal); !s) return rollback(s.error());

  keepStage =
      std::any_of(changes.begin(), changes.end(), [](const Change& c) { return c.existed; });
  if (keepStage) {
    // Only the old versions are worth keeping, not the downloads.
    (void)removeTreeStep(JoinPath(stage, "new"));
    if (!cache) (void)removeTreeStep(cacheDir);
  }
  // The backups of earlier successful runs are superseded by this one.
  for (const auto& older : stagingFolders(folder)) {
    if (older == stage) continue;
    auto j = readJournal(older);
    if (j && *j && (**j).State == kInstalled) dropStage(older);
  }
  notify({.Phase = "complete",
          .Message = "Обновление завершено",
          .Done = P,
          .Total = P,
          .Bytes = totalBytes,
          .TotalBytes = totalBytes});
  return {};
}

}  // namespace kelvo
