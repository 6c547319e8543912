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
#include "updater/check.h"
#include "updater/compression.h"
#include "updater/file_index.h"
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

// A "/"-separated relative path split at its last "/": the folder part ("" at
// the top) and the name.
std::pair<std::string_view, std::string_view> splitRel(std::string_view rel) {
  auto slash = rel.rfind('/');
  if (slash == std::string_view::npos) return {std::string_view(), rel};
  return {rel.substr(0, slash), rel.substr(slash + 1)};
}

// `rel` inside the folder `top` of a staging folder ("new", "backup").
std::string inStage(std::string_view top, std::string_view rel) {
  std::string out(top);
  if (!rel.empty()) {
    out += '/';
    out += rel;
  }
  return out;
}

// The folder `rel` below `root`, reached without following links; a link on
// the way is refused with the message naming `shown` (the manifest path the
// walk is for). `blocked` says why a walk stopped short.
Result<platform::Folder> reachFolder(const platform::Folder& root, std::string_view rel,
                                     std::string_view shown,
                                     platform::Folder::Create create = platform::Folder::Create::No,
                                     unsigned mode = 0755, platform::Blocked* blocked = nullptr) {
  platform::Blocked why = platform::Blocked::None;
  auto f = root.folder(rel, create, mode, &why);
  if (blocked) *blocked = why;
  if (!f && why == platform::Blocked::Link) return fail(kLinkInClient, shown);
  return f;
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

Status Engine::attempt(const Ctx& ctx, const std::string& base, const platform::Folder& cache,
                       const std::string& cacheName, std::atomic<std::int64_t>& bytes,
                       const DownloadJob& job) {
  const File& e = *job.entry;
  std::string_view trimmed = base;
  while (!trimmed.empty() && trimmed.back() == '/')
    trimmed.remove_suffix(1);
  std::string url = std::string(trimmed) + "/" + e.Archive;

  auto response = TRY(request(ctx, url));
  std::string tmp = ".download-" + randomDecimal();
  auto file = FileWriter::createIn(cache, tmp, FileWriter::Mode::Exclusive, 0600);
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
    TRY(cache.rename(tmp, cache, cacheName));
    renamed = true;
    return {};
  }();
  if (!renamed) {
    (void)cache.remove(tmp);
    // The counter keeps only bytes that are or will be in the cache.
    bytes.fetch_sub(pw.written, std::memory_order_relaxed);
  }
  return result;
}

Status Engine::fetch(const Ctx& ctx, const List<std::string>& bases, const std::string& cacheDir,
                     std::atomic<std::int64_t>& bytes, const DownloadJob& job) {
  auto cache = TRY(platform::Folder::open(cacheDir, true));
  return fetch(ctx, bases, cache, bytes, job);
}

Status Engine::fetch(const Ctx& ctx, const List<std::string>& bases, const platform::Folder& cache,
                     std::atomic<std::int64_t>& bytes, const DownloadJob& job) {
  const File& e = *job.entry;
  std::string cacheName = e.ArchiveSHA256 + (e.Compression == "zstd" ? ".zst" : ".gz");

  bool reused = false;
  if (auto held = FileReader::openIn(cache, cacheName)) {
    auto cached = DigestContext(ctx, *held);
    reused = cached && cached->SHA256 == e.ArchiveSHA256 && cached->Size == e.ArchiveSize;
  }
  if (reused) {
    bytes.fetch_add(e.ArchiveSize, std::memory_order_relaxed);
  } else {
    std::optional<Error> last;
    bool ok = false;
    for (const auto& base : bases) {
      for (int i = 0; i < kAttemptsPerBase && !ok; ++i) {
        if (auto c = ctx.err()) return fail(*c);
        Status s = attempt(ctx, base, cache, cacheName, bytes, job);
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

  auto src = TRY(FileReader::openIn(cache, cacheName));
  auto decoded = TRY(archiveReader(src, e.Compression));
  auto created = [&]() -> Result<FileWriter> {
    if (!job.in) {
      TRY(MakeFolders(parentOf(job.target), 0755));
      return FileWriter::create(job.target, FileWriter::Mode::Truncate, 0644);
    }
    auto [dir, name] = splitRel(job.rel);
    auto parent = TRY(reachFolder(*job.in, dir, e.Path, platform::Folder::Create::Missing, 0755));
    return FileWriter::createIn(parent, name, FileWriter::Mode::Truncate, 0644);
  }();
  auto out = TRY(std::move(created));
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

namespace {

constexpr std::string_view kLockName = ".kelvo-update.lock";

constexpr std::string_view kLockFailed = "Клиент уже обновляется или папка недоступна: %w";

Error lockError(const platform::FileLock::Failure& f) {
  int err = f.busy() ? EBUSY : f.err;
  return Error::wrap(kLockFailed, sysError("open", "", err));
}

}  // namespace

Result<std::function<void()>> lockDirectory(const platform::Folder& folder) {
  auto lock = platform::FileLock::acquire(folder, kLockName);
  if (!lock) return fail(lockError(lock.error()));
  auto held = std::make_shared<platform::FileLock>(std::move(*lock));
  return std::function<void()>([held] { held->release(); });
}

Result<std::function<void()>> lockDirectory(const std::string& folder) {
  auto dir = platform::Folder::open(folder);
  if (!dir) return fail(Error::wrap(kLockFailed, dir.error()));
  return lockDirectory(*dir);
}

// ---- installation journal and recovery ----

namespace {

using platform::Folder;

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

// The file operations of an installation, each announced to the hook first
// with the path it concerns. Every one goes through an open folder of the
// client (or of its staging folder), reached without following links.
Status flushStep(const Folder& dir) {
  TRY(step("flush", dir.path()));
  return dir.flushFileSystem();
}
// The folder `rel` below `root`, made where missing.
Result<Folder> folderStep(const Folder& root, std::string_view rel, unsigned mode,
                          std::string_view shown) {
  TRY(step("mkdir", root.pathOf(rel)));
  return reachFolder(root, rel, shown, Folder::Create::Missing, mode);
}
Result<platform::FileInfo> statStep(const Folder& dir, std::string_view name) {
  TRY(step("stat", dir.pathOf(name)));
  return dir.info(name);
}
// The entry `rel` below `root`; Kind::Missing when a folder on the way is
// missing or is no folder.
Result<platform::FileInfo> statBelow(const Folder& root, const std::string& rel,
                                     std::string_view shown) {
  TRY(step("stat", root.pathOf(rel)));
  auto [dir, name] = splitRel(rel);
  platform::Blocked why = platform::Blocked::None;
  auto parent = reachFolder(root, dir, shown, Folder::Create::No, 0, &why);
  if (!parent) {
    if (why == platform::Blocked::Missing || why == platform::Blocked::NotFolder)
      return platform::FileInfo{};
    return fail(parent.error());
  }
  return parent->info(name);
}
Status renameStep(const Folder& from, std::string_view name, const Folder& to,
                  std::string_view toName, std::string_view named = {}) {
  TRY(step("rename", from.pathOf(name)));
  return from.rename(name, to, toName, named);
}
// Renames `fromRel` below `fromRoot` to `toRel` below `toRoot`.
Status renameBelow(const Folder& fromRoot, const std::string& fromRel, const Folder& toRoot,
                   std::string_view toRel, std::string_view shown) {
  TRY(step("rename", fromRoot.pathOf(fromRel)));
  auto [fromDir, fromName] = splitRel(fromRel);
  auto [toDir, toName] = splitRel(toRel);
  auto from = TRY(reachFolder(fromRoot, fromDir, shown));
  auto to = TRY(reachFolder(toRoot, toDir, shown));
  return from.rename(fromName, to, toName);
}
// Deletes the file `rel` below `root`; one whose folder is gone is gone too.
Status removeBelow(const Folder& root, std::string_view rel) {
  TRY(step("remove", root.pathOf(rel)));
  auto [dir, name] = splitRel(rel);
  platform::Blocked why = platform::Blocked::None;
  auto parent = reachFolder(root, dir, rel, Folder::Create::No, 0, &why);
  if (!parent) {
    if (why == platform::Blocked::Missing || why == platform::Blocked::NotFolder) return {};
    return fail(parent.error());
  }
  return parent->remove(name);
}
Status removeTreeStep(const Folder& dir, std::string_view name) {
  TRY(step("remove", dir.pathOf(name)));
  return dir.removeTree(name);
}
Status journalStep(const Folder& stage, const Journal& journal) {
  TRY(step("journal", stage.pathOf(kJournalName)));
  return WriteJSON(stage, kJournalName, journal);
}

// Deletes the staging folder `name` of the client folder. It is first
// renamed out of the staging names in one step, so that a deletion cut short
// never leaves a staging folder that has lost its journal but not its
// backups; recovery deletes what remains.
void dropStage(const Folder& client, std::string_view name) {
  std::string doomed = std::string(kDropPrefix) + randomDecimal();
  if (renameStep(client, name, client, doomed)) (void)removeTreeStep(client, doomed);
}

// The journal of a staging folder; nothing when it has none.
Result<std::optional<Journal>> readJournal(const Folder& stage) {
  auto info = TRY(stage.info(kJournalName));
  if (!info.exists()) return std::optional<Journal>{};
  Journal j;
  TRY(json::parse(TRY(ReadFile(stage, kJournalName)), j));
  return std::optional<Journal>(std::move(j));
}

// The names of the folders in the client folder that begin with `prefix`,
// sorted; links are not folders here.
std::vector<std::string> stagingFolders(const Folder& client,
                                        std::string_view prefix = kStagePrefix) {
  std::vector<std::string> out;
  auto names = client.list();
  if (!names) return out;
  std::sort(names->begin(), names->end());
  for (auto& name : *names) {
    if (!name.starts_with(prefix)) continue;
    auto info = client.info(name);
    if (info && info->kind == platform::FileInfo::Kind::Folder) out.push_back(std::move(name));
  }
  return out;
}

// Undoes an unfinished installation from its journal, last file first. Each
// file's state says how far the installation got: a backup present means the
// old file was moved away (it goes back over whatever stands there); a new
// file whose staged copy is gone was installed (it is deleted). Running it
// again after an interruption finds the files already undone and leaves them.
Status undoJournal(const Folder& client, const Folder& stage, std::string_view stageName,
                   const Journal& j) {
  auto failed = [&](std::string_view pattern, const Error& e) {
    return fail(Error(strf(pattern, kInterrupted, stage.path(), e.message())));
  };
  for (auto it = j.Files.rbegin(); it != j.Files.rend(); ++it) {
    if (auto valid = ValidRelative(it->Path); !valid)
      return failed(kRollbackUnchecked, valid.error());
    std::string backup = "backup/" + it->Path;
    auto saved = statBelow(stage, backup, it->Path);
    if (!saved) return failed(kRollbackUnchecked, saved.error());
    if (saved->exists()) {
      if (auto s = renameBelow(stage, backup, client, it->Path, it->Path); !s)
        return failed(kBackupKept, s.error());
      continue;
    }
    if (it->Existed) continue;
    auto staged = statBelow(stage, "new/" + it->Path, it->Path);
    if (!staged) return failed(kRollbackUnchecked, staged.error());
    if (staged->exists()) continue;  // never installed
    if (auto s = removeBelow(client, it->Path); !s) return failed(kRollbackUnchecked, s.error());
  }
  if (auto s = flushStep(client); !s) return failed(kRollbackUnchecked, s.error());
  dropStage(client, stageName);
  return {};
}

// Recovery with the folder's lock held.
Status recoverLocked(const Folder& client) {
  for (const auto& doomed : stagingFolders(client, kDropPrefix))
    (void)removeTreeStep(client, doomed);
  for (const auto& name : stagingFolders(client)) {
    auto stage = client.folder(name);
    if (!stage) continue;  // gone, or swapped for something else meanwhile
    auto journal = readJournal(*stage);
    if (!journal) continue;  // unreadable: left for the player to look at
    if (!*journal) {
      // Interrupted before its installation: it holds only downloads. One
      // with backups is from an older launcher and is left alone.
      auto backups = stage->info("backup");
      if (backups && !backups->exists()) (void)removeTreeStep(client, name);
      continue;
    }
    if ((*journal)->State == kInstalling) TRY(undoJournal(client, *stage, name, **journal));
  }
  return {};
}

}  // namespace

void setFileStepHook(std::function<Status(std::string_view op, const std::string& path)> hook) {
  stepHook() = std::move(hook);
}

Status RecoverInterrupted(const std::string& folder) {
  // A missing folder, or one that is a link, is no client folder to repair.
  auto client = platform::Folder::open(folder);
  if (!client) return {};
  // Nothing to do (and no lock file written) in the usual case.
  if (stagingFolders(*client).empty() && stagingFolders(*client, kDropPrefix).empty()) return {};
  auto lock = platform::FileLock::acquire(*client, kLockName);
  if (!lock) {
    if (lock.error().busy()) return {};  // the run that holds it recovers first
    return fail(lockError(lock.error()));
  }
  Status s = recoverLocked(*client);
  lock->release();
  return s;
}

// ---- update run ----

namespace {

// One installed file: its manifest path and whether a file stood there (and
// was moved to the backups).
struct Change {
  std::string path;
  bool existed = false;
};

}  // namespace

namespace {

// Adds the files just installed to `files`: each was verified against its
// digest when staged, so its state as it stands now is recorded with it.
// States still within the file system clock's resolution are looked at
// again a moment later, when a change could no longer hide in them.
void recordInstalled(const Folder& client, const std::vector<const File*>& installed,
                     std::vector<std::pair<std::string_view, IndexedFile>>& files) {
  std::vector<const File*> list = installed;
  for (int pass = 0; pass < 2 && !list.empty(); ++pass) {
    if (pass > 0) std::this_thread::sleep_for(std::chrono::milliseconds(60));
    const std::int64_t seenAt = realTimeNs();
    std::vector<const File*> unsettled;
    for (const File* e : list) {
      auto [dirRel, name] = splitRel(e->Path);
      auto parent = client.folder(dirRel);
      if (!parent) continue;
      auto st = parent->info(name);
      if (!st || st->kind != platform::FileInfo::Kind::Regular || st->size != e->Size) continue;
      if (!settledState(*st, seenAt)) {
        unsettled.push_back(e);
        continue;
      }
      IndexedFile f{.device = st->device,
                    .inode = st->inode,
                    .size = st->size,
                    .modifiedNs = st->modifiedNs,
                    .changedNs = st->changedNs};
      if (digestFromHex(e->SHA256, f.sha256)) files.emplace_back(e->Path, f);
    }
    list = std::move(unsettled);
  }
}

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
  // From here on every path inside the client folder is reached from this
  // handle, part by part, without following links.
  platform::Blocked blocked = platform::Blocked::None;
  auto opened = Folder::open(folder, false, &blocked);
  if (!opened)
    return blocked == platform::Blocked::Link ? fail(kClientIsLink) : fail(opened.error());
  const Folder client = std::move(*opened);

  auto release = TRY(lockDirectory(client));
  std::string stageName;
  bool keepStage = false;
  struct Cleanup {
    std::function<void()> fn;
    ~Cleanup() { fn(); }
  } cleanup{[&] {
    if (!stageName.empty() && !keepStage) dropStage(client, stageName);
    release();
  }};

  // An installation interrupted earlier is undone before anything else.
  TRY(recoverLocked(client));

  notify({.Phase = "manifest", .Message = "Получение списка обновлений"});
  Manifest m;
  TRY(GetSigned(ctx, manifestURL, publicKey, m));
  if (m.Bases.empty()) return fail(kNoBases);
  TRY(ValidateLocalManifest(m, profile, kind));

  // Check phase. The quick check ("patch") trusts files the index knows
  // unchanged; the full check reads every file and renews the index.
  const bool quick = kind == "patch";
  FileIndex known;
  if (!IndexFile.empty() && quick) known = FileIndex::load(IndexFile, folder);
  auto checked =
      TRY(CheckClient(ctx, client, m, {.trusted = quick && !IndexFile.empty() ? &known : nullptr},
                      [&](const Progress& p) { notify(p); }));
  std::vector<const File*> pending;
  Journal journal{.State = std::string(kInstalling), .Files = List<JournalEntry>::emptyList()};
  std::int64_t totalBytes = 0;
  for (std::size_t i = 0; i < checked.size(); ++i) {
    if (checked[i].current) continue;
    const File& e = m.Files[i];
    pending.push_back(&e);
    journal.Files.push_back({.Path = e.Path, .Existed = checked[i].exists});
    totalBytes += e.ArchiveSize;
  }
  // What the index will hold when the run ends well: every file confirmed
  // now, and (below) every file installed.
  auto remember = [&](const std::vector<const File*>& installed) {
    if (IndexFile.empty()) return;
    std::vector<std::pair<std::string_view, IndexedFile>> files;
    files.reserve(checked.size());
    for (std::size_t i = 0; i < checked.size(); ++i)
      if (checked[i].learnt) files.emplace_back(m.Files[i].Path, checked[i].state);
    recordInstalled(client, installed, files);
    // Only a shortcut: a run that cannot write it has still done its work.
    (void)FileIndex::save(IndexFile, folder, files);
  };
  const auto total = static_cast<std::int64_t>(m.Files.size());
  if (pending.empty()) {
    remember({});
    notify({.Phase = "complete", .Message = "Все файлы актуальны", .Done = total, .Total = total});
    return {};
  }

  // Download phase.
  const auto P = static_cast<std::int64_t>(pending.size());
  std::string candidate = std::string(kStagePrefix) + randomDecimal();
  TRY(client.makeFolder(candidate, 0700));
  stageName = candidate;
  const Folder stage = TRY(client.folder(stageName));
  auto openCache = [&]() -> Result<Folder> {
    if (!cache) return stage.folder("cache", Folder::Create::Missing, 0700);
    TRY(MakeFolders(CacheDir, 0700));
    return Folder::open(CacheDir, true);
  };
  const Folder cacheFolder = TRY(openCache());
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
                      .target = stage.pathOf("new/" + e->Path),
                      .wire = &wire,
                      .report = report,
                      .in = &stage,
                      .rel = "new/" + e->Path};
      Status s = fetch(workCtx, m.Bases, cacheFolder, counter, job);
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
  // Each file is reached again from the client folder's handle, so a folder
  // swapped for a link meanwhile stops the rollback instead of redirecting
  // it.
  auto rollback = [&](Error err) -> Status {
    for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
      if (Status removed = removeBelow(client, it->path); !removed) {
        keepStage = true;
        return fail(Error(
            strf(kRollbackUnchecked, err.message(), stage.path(), removed.error().message())));
      }
      if (!it->existed) continue;
      if (Status restored = renameBelow(stage, "backup/" + it->path, client, it->path, it->path);
          !restored) {
        keepStage = true;
        return fail(
            Error(strf(kBackupKept, err.message(), stage.path(), restored.error().message())));
      }
    }
    // Until the restored files are durable, the journal stays for the next
    // recovery, which then finds everything already undone.
    if (!flushStep(client)) keepStage = true;
    return fail(std::move(err));
  };
  for (std::int64_t j = 0; j < P; ++j) {
    const File& e = *pending[static_cast<std::size_t>(j)];
    auto [dirRel, name] = splitRel(e.Path);
    // The target's folder, reached afresh: what the check phase saw may
    // have been swapped since.
    auto parent = folderStep(client, dirRel, 0755, e.Path);
    if (!parent) return rollback(parent.error());
    bool existed = false;
    auto found = statStep(*parent, name);
    if (!found) return rollback(found.error());
    if (found->kind == platform::FileInfo::Kind::Link)
      return rollback(Error(strf(kLinkInClient, e.Path)));
    if (found->exists()) {
      if (e.Preserve) continue;
      auto backup = folderStep(stage, inStage("backup", dirRel), 0700, e.Path);
      if (!backup) return rollback(backup.error());
      if (auto moved = renameStep(*parent, name, *backup, name, client.pathOf(e.Path)); !moved)
        return rollback(
            Error::wrap("Закройте игру: не удалось заменить %s: %w", moved.error(), e.Path));
      existed = true;
    }
    changes.push_back({.path = e.Path, .existed = existed});
    auto staged = reachFolder(stage, inStage("new", dirRel), e.Path);
    if (!staged) return rollback(staged.error());
    if (auto moved = renameStep(*staged, name, *parent, name); !moved)
      return rollback(moved.error());
    notify({.Phase = "installing",
            .Message = "Установка файлов",
            .File = e.Path,
            .Done = j + 1,
            .Total = P});
  }
  // Every file in place: make the renames durable, then mark the journal.
  if (auto s = flushStep(client); !s) return rollback(s.error());
  journal.State = std::string(kInstalled);
  if (auto s = journalStep(stage, journal); !s) return rollback(s.error());

  keepStage =
      std::any_of(changes.begin(), changes.end(), [](const Change& c) { return c.existed; });
  if (keepStage) {
    // Only the old versions are worth keeping, not the downloads.
    (void)removeTreeStep(stage, "new");
    if (!cache) (void)removeTreeStep(stage, "cache");
  }
  // The backups of earlier successful runs are superseded by this one.
  for (const auto& older : stagingFolders(client)) {
    if (older == stageName) continue;
    auto olderStage = client.folder(older);
    if (!olderStage) continue;
    auto j = readJournal(*olderStage);
    if (j && *j && (**j).State == kInstalled) dropStage(client, older);
  }
  remember(pending);
  notify({.Phase = "complete",
          .Message = "Обновление завершено",
          .Done = P,
          .Total = P,
          .Bytes = totalBytes,
          .TotalBytes = totalBytes});
  return {};
}

}  // namespace kelvo
