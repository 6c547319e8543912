#include "updater/install.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <set>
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
#include "updater/partial.h"
#include "updater/rate_limit.h"
#include "updater/rules.h"
#include "updater/signature.h"

namespace kelvo {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kMaxWorkers = 20;
constexpr std::string_view kNoBases = "Нет адресов архивов";
constexpr int kAttemptsPerBase = 2;
// A cut transfer that left at least this much more in its partial download
// is not counted among an address's attempts: a connection that keeps
// dropping, or a request timing out under a low speed limit, goes on from
// where it stopped for as long as it moves forward.
constexpr std::int64_t kProgressThatRetries = 1 << 20;
// Partial downloads in an archive cache begin with this.
constexpr std::string_view kDownloadPrefix = ".download-";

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

// The name of an entry's object in an archive cache.
std::string cacheNameOf(const File& e) {
  return e.ArchiveSHA256 + (e.Compression == "zstd" ? ".zst" : ".gz");
}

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
                       const DownloadJob& job, std::int64_t& kept) {
  const File& e = *job.entry;
  std::string_view trimmed = base;
  while (!trimmed.empty() && trimmed.back() == '/')
    trimmed.remove_suffix(1);
  std::string url = std::string(trimmed) + "/" + e.Archive;

  if (job.partials) {
    // Without its partial (another run holds it, or it cannot be opened)
    // the archive is still fetched, whole, as below.
    if (auto part = PartialDownload::open(*job.partials, cacheName, url, e.ArchiveSize);
        part && *part)
      return resume(ctx, url, **part, cache, cacheName, bytes, job, kept);
  }

  RequestOptions ask{.limiter = Limiter};
  auto response = TRY(HttpClient::shared().get(ctx, url, ask));
  if (response->status() != 200) {
    int status = response->status();
    response->close();
    return fail("HTTP %d: %s", status, url);
  }
  std::string tmp = std::string(kDownloadPrefix) + randomDecimal();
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

// The archive into its partial download: the kept bytes are asked to go on
// from when there are any, and its digest over the whole file decides. A
// transfer cut short leaves what it received, on disk, for the next attempt;
// a resumed archive that fails its digest is fetched once more in full.
Status Engine::resume(const Ctx& ctx, const std::string& url, PartialDownload& part,
                      const platform::Folder& cache, const std::string& cacheName,
                      std::atomic<std::int64_t>& bytes, const DownloadJob& job,
                      std::int64_t& kept) {
  const File& e = *job.entry;
  const std::int64_t before = part.kept();
  for (bool whole = false;; whole = true) {
    if (whole) part.discard();
    const std::int64_t from = part.kept();
    HashingWriter hashed;
    // Progress counts the kept bytes as they are read, and what arrives; the
    // counter keeps only bytes that are or will be in the cache, so this
    // turn's count is taken back unless the archive ends up in place.
    struct Counted {
      std::atomic<std::int64_t>& total;
      std::int64_t n = 0;
      bool placed = false;
      void takeBack() {
        total.fetch_sub(n, std::memory_order_relaxed);
        n = 0;
      }
      ~Counted() {
        if (!placed) takeBack();
      }
    } counted{bytes};
    // The kept bytes are read before the rest is asked for: a server gives
    // up on a client that leaves its answer unread for long (nginx after a
    // minute), and a part of many gigabytes on a slow disk takes that long.
    if (from > 0) {
      progressWriter pw(hashed, bytes, nullptr, e.Path, job.report);
      Status read = part.readKept(ctx, pw);
      counted.n = pw.written;
      if (!read) return read;
    }

    std::unique_ptr<Response> response;
    bool continuing = from == e.ArchiveSize;  // everything is there already
    if (!continuing) {
      RequestOptions ask{.limiter = Limiter};
      if (from > 0) {
        ask.rangeFrom = from;
        ask.ifRange = part.validator();
      }
      response = TRY(HttpClient::shared().get(ctx, url, ask));
      if (response->status() == 206 && from > 0) {
        auto range = parseContentRange(response->contentRange());
        if (!range || range->first != from ||
            (range->length >= 0 && range->length != e.ArchiveSize)) {
          // Not the rest of what is kept: ask for the whole archive.
          response->close();
          if (whole) return fail("HTTP 206: %s", url);
          continue;
        }
        continuing = true;
      } else if (response->status() != 200) {
        int status = response->status();
        response->close();
        return fail("HTTP %d: %s", status, url);
      }
    }
    if (!continuing && from > 0) {
      // The whole archive comes instead: what was read of the kept bytes
      // counts for nothing.
      counted.takeBack();
      unsigned char scratch[32];
      hashed.hash.finish(scratch);
    }

    auto opened =
        continuing ? part.append() : part.restart(response->etag(), response->lastModified());
    if (!opened) return fail(opened.error());
    FileWriter& file = *opened;
    hashed.passTo(&file);
    auto result = [&]() -> Status {
      std::int64_t received = 0;
      if (response) {
        progressWriter pw(hashed, bytes, job.wire, e.Path, job.report);
        auto copied =
            copyN(*response, pw, e.ArchiveSize - (continuing ? from : 0) + 1, threadBuffer());
        counted.n += pw.written;
        received = pw.written;
        // What arrived stays on disk for the next attempt, however this one
        // ends.
        if (!copied) {
          (void)file.sync();
          (void)file.close();
          kept = (continuing ? from : 0) + received - before;
          return fail(copied.error());
        }
      }
      TRY(file.close());
      if ((continuing ? from : 0) + received != e.ArchiveSize) {
        part.discard();
        return fail(Error("Размер архива не совпадает: " + e.Path));
      }
      if (hashed.hash.hex() != e.ArchiveSHA256) {
        part.discard();
        return fail(Error("SHA-256 архива не совпадает: " + e.Path));
      }
      return part.finish(cache, cacheName);
    }();
    if (result) {
      counted.placed = true;
      return result;
    }
    if (continuing && !whole && part.kept() == 0 && !ctx.err()) continue;
    return result;
  }
}

Status Engine::fetch(const Ctx& ctx, const List<std::string>& bases, const std::string& cacheDir,
                     std::atomic<std::int64_t>& bytes, const DownloadJob& job) {
  auto cache = TRY(platform::Folder::open(cacheDir, true));
  return fetch(ctx, bases, cache, bytes, job);
}

Status Engine::fetch(const Ctx& ctx, const List<std::string>& bases, const platform::Folder& cache,
                     std::atomic<std::int64_t>& bytes, const DownloadJob& job) {
  const File& e = *job.entry;
  std::string cacheName = cacheNameOf(e);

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
        std::int64_t kept = 0;  // more than before the attempt
        Status s = attempt(ctx, base, cache, cacheName, bytes, job, kept);
        if (s) {
          ok = true;
        } else {
          last = s.error();
          if (kept >= kProgressThatRetries) --i;
        }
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
constexpr std::string_view kKeptPrefix = ".kelvo-kept-";
constexpr std::string_view kJournalName = "journal.json";
constexpr std::string_view kInstalling = "installing";
constexpr std::string_view kInstalled = "done";
constexpr std::string_view kRollbackUnchecked = "%v; откат требует проверки: %s (%v)";
constexpr std::string_view kBackupKept = "%v; резервная копия сохранена в %s (%v)";
constexpr std::string_view kInterrupted = "Прерванное обновление не удалось откатить";
constexpr std::string_view kChangedSince = "файл изменён после установки: %s";
constexpr std::string_view kBadJournal = "Не удалось прочитать журнал обновления %s: %w";
constexpr std::string_view kUnknownState = "неизвестное состояние «%s»";

// What an installation put at a path: the facts of its staged file, which
// the rename into place keeps. A file there with other facts was made or
// changed by someone else since.
struct Installed {
  std::int64_t Size = 0;
  std::int64_t Inode = 0;
  std::int64_t Modified = 0;  // nanoseconds since the epoch
  static constexpr auto jsonFields() {
    return std::tuple{field("size", &Installed::Size), field("inode", &Installed::Inode),
                      field("modified", &Installed::Modified)};
  }
  static Installed of(const platform::FileInfo& f) {
    return {.Size = f.size, .Inode = static_cast<std::int64_t>(f.inode), .Modified = f.modifiedNs};
  }
  bool holds(const platform::FileInfo& f) const {
    return f.kind == platform::FileInfo::Kind::Regular && of(f) == *this;
  }
  bool operator==(const Installed&) const = default;
};

// One file an installation is about to change: its relative path, whether
// a file stood there when the run checked the folder, whether the manifest
// marks it to be preserved, and what the installation puts there. Journals
// of older launchers hold only the first two.
struct JournalEntry {
  std::string Path;
  bool Existed = false;
  bool Preserve = false;
  std::optional<Installed> Put;
  static constexpr auto jsonFields() {
    return std::tuple{field("path", &JournalEntry::Path), field("existed", &JournalEntry::Existed),
                      field("preserve", &JournalEntry::Preserve),
                      omitEmpty("installed", &JournalEntry::Put)};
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
// Durability goes file by file and folder by folder: a flush of the whole
// file system does not reach every kind of mount (user-space file systems
// among them).
Status flushFolderStep(const Folder& dir) {
  TRY(step("flush", dir.path()));
  return dir.sync();
}
Result<platform::FileInfo> flushFileStep(const Folder& dir, std::string_view name) {
  TRY(step("flush", dir.pathOf(name)));
  return dir.flushFile(name);
}
Status modeStep(const Folder& dir, std::string_view name, unsigned mode) {
  TRY(step("chmod", dir.pathOf(name)));
  return dir.setMode(name, mode);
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
// Renames `fromRel` below `fromRoot` to `toRel` below `toRoot`, making the
// folders of `toRel` where missing.
Status renameBelow(const Folder& fromRoot, const std::string& fromRel, const Folder& toRoot,
                   std::string_view toRel, std::string_view shown) {
  TRY(step("rename", fromRoot.pathOf(fromRel)));
  auto [fromDir, fromName] = splitRel(fromRel);
  auto [toDir, toName] = splitRel(toRel);
  auto from = TRY(reachFolder(fromRoot, fromDir, shown));
  auto to = TRY(reachFolder(toRoot, toDir, shown, Folder::Create::Missing, 0755));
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
// Writes the journal; it counts as written once its folder is flushed.
Status journalStep(const Folder& stage, const Journal& journal) {
  TRY(step("journal", stage.pathOf(kJournalName)));
  TRY(WriteJSON(stage, kJournalName, journal));
  return flushFolderStep(stage);
}

// Adds the folder `rel` and every folder above it ("" is the top) to
// `folders`.
void addWithParents(std::set<std::string>& folders, std::string_view rel) {
  for (;;) {
    folders.emplace(rel);
    if (rel.empty()) return;
    rel = splitRel(rel).first;
  }
}

// Makes the entries of the folders `rels` below `root` durable, the deepest
// first; one that is gone has nothing left to keep.
Status flushFolders(const Folder& root, const std::set<std::string>& rels) {
  for (auto it = rels.rbegin(); it != rels.rend(); ++it) {
    platform::Blocked why = platform::Blocked::None;
    auto dir = reachFolder(root, *it, *it, Folder::Create::No, 0, &why);
    if (!dir) {
      if (why == platform::Blocked::Missing || why == platform::Blocked::NotFolder) continue;
      return fail(dir.error());
    }
    TRY(flushFolderStep(*dir));
  }
  return {};
}

// Deletes the staging folder `name` of the client folder. It is first
// renamed out of the staging names in one step, so that a deletion cut short
// never leaves a staging folder that has lost its journal but not its
// backups; recovery deletes what remains.
void dropStage(const Folder& client, std::string_view name) {
  std::string doomed = std::string(kDropPrefix) + randomDecimal();
  if (renameStep(client, name, client, doomed)) (void)removeTreeStep(client, doomed);
}

// The journal of a staging folder; nothing when it has none. A journal that
// cannot be read, or that records a state this launcher does not know,
// fails with a message naming it.
Result<std::optional<Journal>> readJournal(const Folder& stage) {
  auto bad = [&](const Error& e) {
    return fail(Error::wrap(kBadJournal, e, stage.pathOf(kJournalName)));
  };
  auto info = stage.info(kJournalName);
  if (!info) return bad(info.error());
  if (!info->exists()) return std::optional<Journal>{};
  auto text = ReadFile(stage, kJournalName);
  if (!text) return bad(text.error());
  Journal j;
  if (auto parsed = json::parse(*text, j); !parsed) return bad(parsed.error());
  if (j.State != kInstalling && j.State != kInstalled)
    return bad(Error(strf(kUnknownState, j.State)));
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

// Why one file could not be undone: the message pattern that reports it
// and the cause.
struct UndoFailure {
  std::string_view pattern;
  Error error;
};

// Undoes what an installation did to one journalled file, as far as the
// file still holds what the installation put there. A backup present means
// the old file was moved away: it goes back when the path is empty or holds
// the installed file; anything else there was made since, so it stays and
// so does the backup. An installed file without a backup is deleted while
// it is unchanged, unless a file stood there before or the entry is to be
// preserved. Running it again after an interruption finds the file already
// undone and leaves it.
std::optional<UndoFailure> undoEntry(const Folder& client, const Folder& stage,
                                     const JournalEntry& e) {
  auto unchecked = [](const Error& err) { return UndoFailure{kRollbackUnchecked, err}; };
  if (auto valid = ValidRelative(e.Path); !valid) return unchecked(valid.error());
  std::string backup = "backup/" + e.Path;
  auto saved = statBelow(stage, backup, e.Path);
  if (!saved) return unchecked(saved.error());
  auto now = statBelow(client, e.Path, e.Path);
  if (!now) return unchecked(now.error());
  bool ours = e.Put && e.Put->holds(*now);
  if (saved->exists()) {
    if (now->exists() && !ours) return UndoFailure{kBackupKept, Error(strf(kChangedSince, e.Path))};
    if (auto s = renameBelow(stage, backup, client, e.Path, e.Path); !s)
      return UndoFailure{kBackupKept, s.error()};
    return std::nullopt;
  }
  if (!ours || e.Existed || e.Preserve) return std::nullopt;
  if (auto s = removeBelow(client, e.Path); !s) return unchecked(s.error());
  return std::nullopt;
}

// Undoes an unfinished installation from its journal, last file first, and
// deletes its staging folder. When a file cannot be undone the others still
// are, and the staging folder is set aside under a name no recovery reads
// again (its backups kept): the result then says why and where. Fails only
// when even that is impossible.
Result<std::optional<Error>> undoJournal(const Folder& client, const Folder& stage,
                                         std::string_view stageName, const Journal& j) {
  std::optional<UndoFailure> first;
  std::set<std::string> touched;
  for (auto it = j.Files.rbegin(); it != j.Files.rend(); ++it) {
    auto failed = undoEntry(client, stage, *it);
    if (failed && !first) first = std::move(failed);
    if (ValidRelative(it->Path)) addWithParents(touched, splitRel(it->Path).first);
  }
  if (auto s = flushFolders(client, touched); !s && !first)
    first = UndoFailure{kRollbackUnchecked, s.error()};
  if (!first) {
    dropStage(client, stageName);
    return std::optional<Error>{};
  }
  std::string kept = std::string(kKeptPrefix) + randomDecimal();
  if (auto s = renameStep(client, stageName, client, kept); !s)
    return fail(Error(strf(first->pattern, kInterrupted, stage.path(), first->error.message())));
  (void)flushFolderStep(client);
  return std::optional<Error>(
      Error(strf(first->pattern, kInterrupted, client.pathOf(kept), first->error.message())));
}

// Recovery with the folder's lock held. Unfinished installations are undone
// newest first, so that a file two of them replaced ends as the older one
// found it; those that cannot be undone are set aside and reported in
// `setAside`. With `dropFinished`, the staging folders of finished
// installations go too (their backups are no longer needed). An unreadable
// journal stops it before anything is changed.
Status recoverLocked(const Folder& client, bool dropFinished, std::vector<Error>& setAside) {
  for (const auto& doomed : stagingFolders(client, kDropPrefix))
    (void)removeTreeStep(client, doomed);
  struct Unfinished {
    std::string name;
    Folder stage;
    Journal journal;
    std::int64_t written = 0;
  };
  std::vector<Unfinished> unfinished;
  std::vector<std::string> finished;
  for (const auto& name : stagingFolders(client)) {
    auto stage = client.folder(name);
    if (!stage) continue;  // gone, or swapped for something else meanwhile
    auto journal = TRY(readJournal(*stage));
    if (!journal) {
      // Interrupted before its installation: it holds only downloads. One
      // with backups is from an older launcher and is left alone.
      auto backups = stage->info("backup");
      if (backups && !backups->exists()) (void)removeTreeStep(client, name);
      continue;
    }
    if (journal->State == kInstalled) {
      finished.push_back(name);
      continue;
    }
    auto info = stage->info(kJournalName);
    unfinished.push_back({.name = name,
                          .stage = std::move(*stage),
                          .journal = std::move(*journal),
                          .written = info ? info->modifiedNs : 0});
  }
  if (dropFinished)
    for (const auto& name : finished)
      dropStage(client, name);
  std::sort(unfinished.begin(), unfinished.end(), [](const Unfinished& a, const Unfinished& b) {
    return a.written != b.written ? a.written > b.written : a.name > b.name;
  });
  for (const auto& u : unfinished)
    if (auto aside = TRY(undoJournal(client, u.stage, u.name, u.journal)))
      setAside.push_back(std::move(*aside));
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
  std::vector<Error> setAside;
  Status s = recoverLocked(*client, true, setAside);
  lock->release();
  if (!s) return s;
  if (setAside.empty()) return {};
  std::string message;
  for (const auto& e : setAside)
    message += (message.empty() ? "" : "; ") + e.message();
  return fail(Error(message));
}

// ---- update run ----

namespace {

constexpr std::string_view kCacheLockName = ".kelvo-cache.lock";
constexpr std::string_view kNoSpace = "Недостаточно места на диске: не хватает %s в %s";

// A size for a person to read, rounded up so that it never says less than
// is missing.
std::string sizeText(std::int64_t n) {
  constexpr std::int64_t kKiB = 1024, kMiB = kKiB * 1024, kGiB = kMiB * 1024;
  auto scaled = [&](std::int64_t unit, std::int64_t parts, int digits, std::string_view name) {
    std::int64_t whole = n / unit;
    std::int64_t frac = ((n % unit) * parts + unit - 1) / unit;
    if (frac == parts) {
      ++whole;
      frac = 0;
    }
    std::string f = std::to_string(frac);
    f.insert(0, static_cast<std::size_t>(digits) - f.size(), '0');
    return std::to_string(whole) + "." + f + " " + std::string(name);
  };
  if (n >= kGiB) return scaled(kGiB, 100, 2, "ГБ");
  if (n >= kMiB) return scaled(kMiB, 10, 1, "МБ");
  return std::to_string(std::max<std::int64_t>(1, (n + kKiB - 1) / kKiB)) + " КБ";
}

// a + b for sizes that are never negative, held below the largest number.
std::int64_t addSizes(std::int64_t a, std::int64_t b) {
  constexpr std::int64_t kCap = std::int64_t{1} << 62;
  return std::min(kCap,
                  std::max<std::int64_t>(a, 0) + std::min(kCap, std::max<std::int64_t>(b, 0)));
}

// Whether the room the pending entries need is there before anything is
// downloaded: every staged file in the client folder, and every object not
// yet in the cache where the cache is (in the staging folder when
// `persistent` is absent). The message says how much is missing, and where.
Status checkSpace(const Folder& client, const Folder* persistent,
                  const std::vector<const File*>& pending) {
  std::int64_t staged = 0, downloads = 0;
  std::set<std::string_view> objects;
  for (const File* e : pending) {
    staged = addSizes(staged, e->Size);
    if (!objects.insert(e->ArchiveSHA256).second) continue;
    if (persistent) {
      auto held = persistent->info(cacheNameOf(*e));
      if (held && held->kind == platform::FileInfo::Kind::Regular && held->size == e->ArchiveSize)
        continue;
    }
    downloads = addSizes(downloads, e->ArchiveSize);
  }
  auto here = TRY(client.space());
  std::int64_t needHere = staged;
  if (!persistent) {
    needHere = addSizes(needHere, downloads);
  } else {
    auto there = TRY(persistent->space());
    if (there.device == here.device)
      needHere = addSizes(needHere, downloads);
    else if (downloads > there.available)
      return fail(Error(strf(kNoSpace, sizeText(downloads - there.available), persistent->path())));
  }
  if (needHere > here.available)
    return fail(Error(strf(kNoSpace, sizeText(needHere - here.available), client.path())));
  return {};
}

// Takes the persistent cache's lock for the downloads of a run; runs share
// it. Whoever holds it alone first deletes the partial downloads that runs
// cut short left behind: a run still downloading holds its share, so its
// own are never among them.
Result<FileHandle> holdCache(const Folder& cache) {
  auto alone = TRY(cache.lockEntry(kCacheLockName, platform::LockKind::Exclusive, false));
  if (alone) {
    if (auto names = cache.list())
      for (const auto& name : *names)
        if (name.starts_with(kDownloadPrefix)) (void)cache.remove(name);
    TRY(Folder::relock(*alone, platform::LockKind::Shared));
    return std::move(*alone);
  }
  auto shared = TRY(cache.lockEntry(kCacheLockName, platform::LockKind::Shared, true));
  if (!shared) return fail(sysError("lock", cache.pathOf(kCacheLockName), EWOULDBLOCK));
  FileHandle held = std::move(*shared);
  return held;
}

}  // namespace

namespace {

// Adds the files just installed to `entries` (by their place in the
// manifest) and marks them in `have`: each was verified against its digest
// when staged, so its state as it stands now is recorded with it.
// States still within the file system clock's resolution are looked at
// again a moment later, when a change could no longer hide in them.
void recordInstalled(const Folder& client, const Manifest& m,
                     const std::vector<const File*>& installed, std::vector<IndexEntry>& entries,
                     std::vector<char>& have) {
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
      const auto at = static_cast<std::size_t>(e - m.Files.data());
      if (e->Preserve) {
        have[at] = 1;
        continue;
      }
      if (!settledState(*st, seenAt)) {
        unsettled.push_back(e);
        continue;
      }
      IndexedFile f{.device = st->device,
                    .inode = st->inode,
                    .size = st->size,
                    .modifiedNs = st->modifiedNs,
                    .changedNs = st->changedNs};
      if (digestFromHex(e->SHA256, f.sha256)) {
        entries[at].state = f;
        have[at] = 1;
      }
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

  // An installation interrupted earlier is undone before anything else. One
  // that cannot be undone is set aside with its backups and does not stop
  // this run: its check brings every listed file back to the manifest.
  std::vector<Error> setAside;
  TRY(recoverLocked(client, false, setAside));

  // The quick check ("patch") trusts files the index knows unchanged; the
  // full check reads every file and renews the index. While the manifest is
  // fetched and verified, the index is read, and when it vouches for a whole
  // manifest, the files it lists are looked at: if that manifest is the one
  // fetched and each file stands as recorded, the run is done.
  const bool quick = kind == "patch";
  struct Prepared {
    FileIndex index;
    Result<bool> unchanged = false;
  };
  auto prepare = [&] {
    Prepared p;
    p.index = FileIndex::load(IndexFile, folder);
    if (p.index.vouches()) p.unchanged = StandsAsConfirmed(ctx, client, p.index);
    return p;
  };
  std::optional<Prepared> ready;
  std::future<Prepared> preparing;
  if (quick && !IndexFile.empty()) {
    try {
      preparing = std::async(std::launch::async, prepare);
    } catch (const std::system_error&) {
      ready = prepare();
    }
  }
  auto prepared = [&]() -> Prepared& {
    if (!ready) ready = preparing.valid() ? preparing.get() : Prepared{};
    return *ready;
  };

  notify({.Phase = "manifest", .Message = "Получение списка обновлений"});
  Manifest m;
  std::optional<ManifestKey> key;
  // Whether every file of the manifest stands as the index confirmed it for
  // this very manifest: then there is nothing to read, decode or check. The
  // files are looked at while the signature is being checked; what the run
  // does rests on the signature all the same.
  bool unchanged = false;
  TRY(fetchVerified(ctx, HttpClient::shared(), manifestURL, SignedFetch{.keepFolder = SignedDir},
                    publicKey,
                    [&](std::string_view payload, std::string_view signature) -> Status {
                      unchanged = false;
                      key = manifestKey(signature, publicKey, profile, kind);
                      if (quick && prepared().index.confirms(*key)) {
                        if (TRY(prepared().unchanged)) {
                          unchanged = true;
                          return {};
                        }
                      }
                      m = Manifest{};
                      TRY(json::parse(payload, m));
                      if (m.Bases.empty()) return fail(kNoBases);
                      return ValidateLocalManifest(m, profile, kind);
                    }));
  if (unchanged) {
    const FileIndex& listed = prepared().index;
    const auto total = static_cast<std::int64_t>(listed.count());
    // The check's first and last records, as a check this quick reports.
    auto checking = [&](std::int64_t i) {
      notify({.Phase = "checking",
              .Message = "Проверка SHA-256",
              .File = std::string(listed.entry(static_cast<std::size_t>(i)).path),
              .Done = i + 1,
              .Total = total});
    };
    if (total > 0) checking(0);
    if (total > 1) checking(total - 1);
    notify({.Phase = "complete", .Message = "Все файлы актуальны", .Done = total, .Total = total});
    return {};
  }

  // Check phase.
  auto checked = TRY(CheckClient(
      ctx, client, m, {.trusted = quick && !IndexFile.empty() ? &prepared().index : nullptr},
      [&](const Progress& p) { notify(p); }));
  std::vector<const File*> pending;
  Journal journal{.State = std::string(kInstalling), .Files = List<JournalEntry>::emptyList()};
  std::int64_t totalBytes = 0;
  for (std::size_t i = 0; i < checked.size(); ++i) {
    if (checked[i].current) continue;
    const File& e = m.Files[i];
    pending.push_back(&e);
    journal.Files.push_back({.Path = e.Path, .Existed = checked[i].exists, .Preserve = e.Preserve});
    totalBytes += e.ArchiveSize;
  }
  // What the index will hold when the run ends well: every file confirmed
  // now, and (below) every file installed, in the manifest's order. When
  // that is every file, the index vouches for this manifest as a whole.
  auto remember = [&](const std::vector<const File*>& installed) {
    if (IndexFile.empty()) return;
    std::vector<IndexEntry> entries(checked.size());
    std::vector<char> have(checked.size());
    for (std::size_t i = 0; i < checked.size(); ++i) {
      const File& e = m.Files[i];
      entries[i].path = e.Path;
      if (e.Preserve) {
        entries[i].preserve = true;
        have[i] = checked[i].exists;
      } else if (checked[i].learnt) {
        entries[i].state = checked[i].state;
        have[i] = 1;
      }
    }
    recordInstalled(client, m, installed, entries, have);
    std::vector<IndexEntry> files;
    files.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i)
      if (have[i]) files.push_back(entries[i]);
    const bool complete = files.size() == entries.size();
    // Only a shortcut: a run that cannot write it has still done its work.
    (void)FileIndex::save(IndexFile, folder, files, complete ? key : std::nullopt);
  };
  const auto total = static_cast<std::int64_t>(m.Files.size());
  if (pending.empty()) {
    remember({});
    notify({.Phase = "complete", .Message = "Все файлы актуальны", .Done = total, .Total = total});
    return {};
  }

  // Download phase. The persistent cache is shared with other runs from
  // the start, and the room for the whole run is checked before the first
  // byte arrives.
  const auto P = static_cast<std::int64_t>(pending.size());
  std::optional<Folder> persistent;
  FileHandle cacheLock;
  if (cache) {
    TRY(MakeFolders(CacheDir, 0700));
    persistent = TRY(Folder::open(CacheDir, true));
    cacheLock = TRY(holdCache(*persistent));
  }
  TRY(checkSpace(client, persistent ? &*persistent : nullptr, pending));
  std::string candidate = std::string(kStagePrefix) + randomDecimal();
  TRY(client.makeFolder(candidate, 0700));
  stageName = candidate;
  const Folder stage = TRY(client.folder(stageName));
  Folder cacheOpen;
  if (persistent)
    cacheOpen = std::move(*persistent);
  else
    cacheOpen = TRY(stage.folder("cache", Folder::Create::Missing, 0700));
  const Folder& cacheFolder = cacheOpen;
  // Without a folder for partial downloads, a cut transfer starts over.
  std::optional<Folder> partials;
  if (!PartialDir.empty()) {
    if (MakeFolders(PartialDir, 0700))
      if (auto opened = Folder::open(PartialDir, true)) partials = std::move(*opened);
  }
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
                      .rel = "new/" + e->Path,
                      .partials = partials ? &*partials : nullptr};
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
  // Every archive this run needed is complete: what is left of partial
  // downloads no run holds belongs to nothing that is still on its way.
  if (partials) PartialDownload::removeUnheld(*partials);
  if (BeforeInstall) TRY(BeforeInstall());

  // Installation phase: not interrupted by cancellation. Each staged file
  // is made durable and its facts recorded, then the journal records what
  // the installation is about to change and what it puts there, so that a
  // process that dies from here on is rolled back by the next run or the
  // launcher's start without touching what someone else made meanwhile.
  notify({.Phase = "installing", .Message = "Установка проверенных файлов", .Done = 0, .Total = P});
  std::set<std::string> stagedFolders;
  for (std::int64_t j = 0; j < P; ++j) {
    const File& e = *pending[static_cast<std::size_t>(j)];
    auto [dirRel, name] = splitRel(e.Path);
    auto staged = TRY(reachFolder(stage, inStage("new", dirRel), e.Path));
    auto facts = TRY(flushFileStep(staged, name));
    journal.Files[static_cast<std::size_t>(j)].Put = Installed::of(facts);
    addWithParents(stagedFolders, inStage("new", dirRel));
  }
  TRY(flushFolders(stage, stagedFolders));
  TRY(flushFolderStep(client));  // the staging folder's own name
  TRY(journalStep(stage, journal));
  std::vector<std::size_t> changes;  // journal entries touched, in order
  std::set<std::string> clientFolders, backupFolders;
  bool marked = false;  // the journal says "done"
  // Each file is reached again from the client folder's handle, so a folder
  // swapped for a link meanwhile stops the rollback instead of redirecting
  // it.
  auto rollback = [&](Error err) -> Status {
    for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
      if (auto failed = undoEntry(client, stage, journal.Files[*it])) {
        keepStage = true;
        if (marked) {
          // The next recovery must see the installation as unfinished.
          journal.State = std::string(kInstalling);
          (void)journalStep(stage, journal);
        }
        return fail(
            Error(strf(failed->pattern, err.message(), stage.path(), failed->error.message())));
      }
    }
    // Until the restored files are durable, the journal stays for the next
    // recovery, which then finds everything already undone.
    if (!flushFolders(client, clientFolders)) keepStage = true;
    return fail(std::move(err));
  };
  for (std::int64_t j = 0; j < P; ++j) {
    const auto index = static_cast<std::size_t>(j);
    const File& e = *pending[index];
    auto [dirRel, name] = splitRel(e.Path);
    // The target's folder, reached afresh: what the check phase saw may
    // have been swapped since.
    auto parent = folderStep(client, dirRel, 0755, e.Path);
    if (!parent) return rollback(parent.error());
    addWithParents(clientFolders, dirRel);
    auto staged = reachFolder(stage, inStage("new", dirRel), e.Path);
    if (!staged) return rollback(staged.error());
    bool existed = false;
    auto found = statStep(*parent, name);
    if (!found) return rollback(found.error());
    if (found->kind == platform::FileInfo::Kind::Link)
      return rollback(Error(strf(kLinkInClient, e.Path)));
    if (found->exists() && found->kind != platform::FileInfo::Kind::Regular)
      return rollback(Error(strf(kNotFile, e.Path)));
    if (found->exists()) {
      if (e.Preserve) continue;
      // The new version keeps the permissions of the file it replaces (a
      // program stays a program).
      if (auto s = modeStep(*staged, name, found->mode & 0777); !s) return rollback(s.error());
      auto backup = folderStep(stage, inStage("backup", dirRel), 0700, e.Path);
      if (!backup) return rollback(backup.error());
      addWithParents(backupFolders, inStage("backup", dirRel));
      if (auto moved = renameStep(*parent, name, *backup, name, client.pathOf(e.Path)); !moved)
        return rollback(
            Error::wrap("Закройте игру: не удалось заменить %s: %w", moved.error(), e.Path));
      existed = true;
    }
    journal.Files[index].Existed = existed;
    changes.push_back(index);
    if (auto moved = renameStep(*staged, name, *parent, name); !moved)
      return rollback(moved.error());
    notify({.Phase = "installing",
            .Message = "Установка файлов",
            .File = e.Path,
            .Done = j + 1,
            .Total = P});
  }
  // Every file in place: make the renames durable, then mark the journal.
  if (auto s = flushFolders(client, clientFolders); !s) return rollback(s.error());
  if (auto s = flushFolders(stage, backupFolders); !s) return rollback(s.error());
  journal.State = std::string(kInstalled);
  marked = true;
  if (auto s = journalStep(stage, journal); !s) return rollback(s.error());

  keepStage = std::any_of(changes.begin(), changes.end(),
                          [&](std::size_t i) { return journal.Files[i].Existed; });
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
