#include "updater/pack.h"

#include "platform/files.h"
#include "platform/folder.h"
#include "platform/platform.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

#include "base/base64.h"
#include "base/io.h"
#include "base/json.h"
#include "base/sha256.h"
#include "base/utf8.h"
#include "updater/compression.h"
#include "updater/ordered_work.h"
#include "updater/rules.h"
#include "updater/signature.h"

namespace kelvo {

// Logs, dumps, screenshots and the launcher's own files never belong in a
// package, whatever the request lists.
const List<std::string>& alwaysExcluded() {
  static const List<std::string> patterns = {"*.log",
                                             "*.tmp",
                                             "*.bak",
                                             "*.dmp",
                                             "screenshots/*",
                                             ".kelvo-*",
                                             "kelvo-bootstrap.json",
                                             "Kelvo Updater.exe",
                                             "Kelvo Admin.exe"};
  return patterns;
}

namespace {

constexpr std::size_t kManifestLimit = 32 << 20;
constexpr std::size_t kPrivateKeySize = 64;
constexpr std::size_t kPublicKeySize = 32;

constexpr std::string_view kCompressing = "Сжатие файлов";
constexpr std::string_view kReused = "Архив проверен, повторное сжатие не требуется";
constexpr std::string_view kChanged = "Файл изменён во время упаковки: %s";

std::function<void(std::string_view)>& afterDigestHook() {
  static std::function<void(std::string_view)> hook;
  return hook;
}

std::string_view presetName(std::string_view preset) {
  return preset.empty() ? std::string_view("gzip-1") : preset;
}

void report(const ProgressFn& progress, std::string_view phase, std::string message,
            const std::string& file, std::int64_t done, std::int64_t total) {
  if (!progress) return;
  progress(Progress{.Phase = std::string(phase),
                    .Message = std::move(message),
                    .File = file,
                    .Done = done,
                    .Total = total});
}

Result<std::string> realPath(const std::string& path) {
  std::error_code ec;
  auto p = std::filesystem::canonical(path, ec);
  if (ec) return fail(sysError("realpath", path, ec.value()));
  return p.string();
}

// The entry names of a folder in ascending byte order.
Result<std::vector<std::string>> sortedNames(const std::string& dir) {
  std::vector<std::string> names = TRY(platform::listFolder(dir));
  std::sort(names.begin(), names.end());
  return names;
}

struct Listed {
  std::string path;
  std::int64_t size = 0;  // as the walk saw it: only decides the order of work
};

// The files to pack, depth first in byte order of names. Links are never
// followed: an excluded one is skipped like any excluded entry, any other
// stops the run.
Result<std::vector<Listed>> collectFiles(const Ctx& ctx, const std::string& root,
                                         const List<std::string>& exclude) {
  std::vector<Listed> files;
  std::vector<std::string> pending;  // relative paths still to visit, next one last
  auto enqueue = [&](const std::string& dir, const std::string& prefix) -> Status {
    std::vector<std::string> names = TRY(sortedNames(dir));
    for (auto it = names.rbegin(); it != names.rend(); ++it)
      pending.push_back(prefix + *it);
    return {};
  };
  TRY(enqueue(root, ""));
  while (!pending.empty()) {
    std::string rel = std::move(pending.back());
    pending.pop_back();
    std::string abs = JoinPath(root, rel);
    platform::FileInfo st = TRY(platform::fileInfo(abs, platform::Links::Stat));
    if (!st.exists()) return fail(sysError("lstat", abs, ENOENT));
    TRY(ctx.check());
    if (Matches(rel, exclude)) continue;
    if (st.kind == platform::FileInfo::Kind::Link)
      return fail("Ссылки в пакете не поддерживаются: %s", rel);
    if (st.kind == platform::FileInfo::Kind::Folder) {
      TRY(enqueue(abs, rel + "/"));
      continue;
    }
    TRY(ValidRelative(rel));
    // The manifest is JSON text: a name that is not UTF-8 could not be
    // written back as the same name.
    if (!validUtf8(rel)) return fail(kBadPath, rel);
    // Pipes, sockets and devices have no content to pack, and opening a
    // pipe would block.
    if (st.kind != platform::FileInfo::Kind::Regular)
      return fail("Неподдерживаемый тип файла: %s", rel);
    files.push_back({.path = std::move(rel), .size = st.size});
  }
  return files;
}

// Files at least this large are started before the others, so that the run
// does not end with one thread compressing a large file while the rest wait.
constexpr std::int64_t kEarly = 8 << 20;

void toHex(const unsigned char (&raw)[32], std::string& out) {
  constexpr char digits[] = "0123456789abcdef";
  out.resize(64);
  for (std::size_t i = 0; i < 32; ++i) {
    out[2 * i] = digits[raw[i] >> 4];
    out[2 * i + 1] = digits[raw[i] & 15];
  }
}

// What a file looked like when it was opened; any difference afterwards
// means it was written to meanwhile.
bool sameState(const platform::FileInfo& a, const platform::FileInfo& b) {
  return a.kind == b.kind && a.size == b.size && a.modifiedNs == b.modifiedNs;
}

// Deletes a temporary object on every way out unless it was kept.
struct TempFile {
  std::string path;
  ~TempFile() {
    if (!path.empty()) (void)platform::removeFile(path);
  }
  void keep() { path.clear(); }
};

// Receives the compressor's output: the temporary object and the object hash.
class ObjectSink : public Writer {
 public:
  ObjectSink(FileWriter& file, Sha256& hash) : file_(file), hash_(hash) {}
  Status write(std::string_view data) override {
    hash_.update(data);
    size_ += static_cast<std::int64_t>(data.size());
    return file_.write(data);
  }
  std::int64_t size() const { return size_; }

 private:
  FileWriter& file_;
  Sha256& hash_;
  std::int64_t size_ = 0;
};

// What the threads of one run share. Only `wroteObjects` changes while the
// files are packed.
struct PackRun {
  const Ctx& ctx;
  const PackRequest& req;
  const CompressionPreset& preset;
  const std::string& source;
  const platform::Folder& sourceDir;
  const platform::Folder& packageDir;
  const std::string& packageFolder;
  const std::string& objectsFolder;
  const std::unordered_map<std::string, File>& previous;
  // The sizes of the previous entries: a file of any other size cannot be
  // reused, so it is not hashed before it is compressed.
  std::unordered_set<std::int64_t> previousSizes;
  std::atomic<bool> wroteObjects{false};
};

// The folder of the last file one thread worked on, opened once for its
// neighbours.
struct CachedFolder {
  std::string rel;
  bool valid = false;
  std::optional<platform::Folder> folder;  // empty: missing
  platform::Blocked why = platform::Blocked::None;
};

// One thread's state, reused from file to file: the open folder, the hashes,
// the read buffer and the texts it fills.
class PackWorker {
 public:
  explicit PackWorker(PackRun& run) : run_(run) {}

  // Packs the file `rel` into `entry`; true when a previous object was
  // reused.
  Result<bool> pack(const std::string& rel, File& entry) {
    auto slash = rel.rfind('/');
    std::string_view dir =
        slash == std::string::npos ? std::string_view() : std::string_view(rel).substr(0, slash);
    std::string_view name = slash == std::string::npos ? std::string_view(rel)
                                                       : std::string_view(rel).substr(slash + 1);
    abs_.assign(run_.source);
    abs_ += '/';
    abs_ += rel;

    const platform::Folder* folder = TRY(reach(source_, run_.sourceDir, dir, rel));
    if (!folder) return fail(sysError("lstat", abs_, ENOENT));
    platform::FileInfo seen;
    auto fd = folder->openRead(name, seen);
    if (!fd) return fail(explain(*folder, name, rel, std::move(fd.error())));

    // The content hash decides the reuse; without a previous entry of this
    // size there is nothing to decide, and compressing hashes the content.
    const bool hashed = run_.previousSizes.contains(seen.size);
    std::int64_t count = 0;
    if (hashed) count = TRY(hashAll(*fd, abs_, content_, digest_));
    if (const auto& hook = afterDigestHook()) hook(rel);
    if (hashed) {
      if (const File* prev = TRY(reusable(count))) {
        entry = *prev;
        entry.Path = rel;
        entry.Preserve = Matches(rel, run_.req.Preserve);
        return true;
      }
      // Read again from the start: the hashed descriptor is at its end.
      platform::FileInfo again;
      fd = folder->openRead(name, again);
      if (!fd) return fail(explain(*folder, name, rel, std::move(fd.error())));
      if (again.inode != seen.inode || again.device != seen.device || !sameState(again, seen))
        return fail(kChanged, rel);
    }
    TRY(compress(*folder, name, rel, *fd, seen, hashed ? &count : nullptr, entry));
    return false;
  }

 private:
  // The folder `dir` below `base`, reached without following links; null
  // when it is missing.
  Result<const platform::Folder*> reach(CachedFolder& c, const platform::Folder& base,
                                        std::string_view dir, std::string_view rel) {
    if (!c.valid || c.rel != dir) {
      c.rel.assign(dir);
      c.valid = true;
      c.folder.reset();
      c.why = platform::Blocked::None;
      auto f = base.folder(dir, platform::Folder::Create::No, 0755, &c.why);
      if (f) {
        c.folder = std::move(*f);
      } else if (c.why != platform::Blocked::Missing) {
        c.valid = false;
        // Replaced by a link or a file since the walk.
        if (c.why == platform::Blocked::Link || c.why == platform::Blocked::NotFolder)
          return fail(kChanged, rel);
        return fail(f.error());
      }
    }
    return c.folder ? &*c.folder : nullptr;
  }

  // What stands at `name` when it could not be opened as a regular file.
  Error explain(const platform::Folder& folder, std::string_view name, std::string_view rel,
                Error openError) const {
    auto st = folder.info(name);
    if (!st) return st.error();
    if (!st->exists()) return sysError("lstat", abs_, ENOENT);
    if (st->kind != platform::FileInfo::Kind::Regular) return Error(strf(kChanged, rel));
    return openError;
  }

  // Hashes the rest of `fd`; its byte count.
  Result<std::int64_t> hashAll(const FileHandle& fd, std::string_view path, Sha256& hash,
                               unsigned char (&out)[32]) {
    std::int64_t total = 0;
    for (;;) {
      if (run_.ctx.done()) return fail(run_.ctx.err().value_or(errCanceled()));
      std::size_t n =
          TRY(platform::readSome(fd, std::span<char>(buffer_.get(), kStreamBufferSize), path));
      if (n == 0) break;
      hash.update(std::string_view(buffer_.get(), n));
      total += static_cast<std::int64_t>(n);
    }
    hash.finish(out);
    return total;
  }

  // The previous entry for the content just hashed when its object is
  // still intact; null otherwise.
  Result<const File*> reusable(std::int64_t count) {
    toHex(digest_, hex_);
    auto it = run_.previous.find(hex_);
    if (it == run_.previous.end() || it->second.Size != count) return nullptr;
    const File& prev = it->second;
    auto slash = prev.Archive.rfind('/');
    std::string_view dir = slash == std::string::npos
                               ? std::string_view()
                               : std::string_view(prev.Archive).substr(0, slash);
    std::string_view name = slash == std::string::npos
                                ? std::string_view(prev.Archive)
                                : std::string_view(prev.Archive).substr(slash + 1);
    auto folder = reach(objects_, run_.packageDir, dir, prev.Archive);
    if (!folder || !*folder) return nullptr;
    platform::FileInfo seen;
    auto fd = (*folder)->openRead(name, seen);
    if (!fd || seen.size != prev.ArchiveSize) return nullptr;
    unsigned char objectDigest[32];
    auto n = hashAll(*fd, prev.Archive, object_, objectDigest);
    if (!n) {
      if (run_.ctx.done()) return fail(std::move(n.error()));
      return nullptr;
    }
    if (*n != prev.ArchiveSize || !digestIs(objectDigest, prev.ArchiveSHA256)) return nullptr;
    return &prev;
  }

  // Compresses the file open as `fd` into a new object. `hashedCount` is
  // the byte count of the hash taken before, when there was one: the bytes
  // compressed must then be the bytes hashed.
  Status compress(const platform::Folder& folder, std::string_view name, const std::string& rel,
                  const FileHandle& fd, const platform::FileInfo& before,
                  const std::int64_t* hashedCount, File& entry) {
    TempFile temp{JoinPath(run_.objectsFolder, ".packing-" + randomDecimal())};
    auto created = FileWriter::create(temp.path, FileWriter::Mode::Exclusive, 0644);
    if (!created) {
      temp.keep();  // not ours: creating it failed
      return fail(created.error());
    }
    FileWriter file = std::move(*created);

    ObjectSink sink(file, object_);
    auto compressor = TRY(compressionWriter(sink, run_.req.Compression));
    std::int64_t count = 0;
    for (;;) {
      if (run_.ctx.done()) return fail(run_.ctx.err().value_or(errCanceled()));
      std::size_t n =
          TRY(platform::readSome(fd, std::span<char>(buffer_.get(), kStreamBufferSize), abs_));
      if (n == 0) break;
      std::string_view chunk(buffer_.get(), n);
      content_.update(chunk);
      count += static_cast<std::int64_t>(n);
      TRY(compressor->write(chunk));
    }
    TRY(compressor->close());
    TRY(file.close());

    unsigned char compressed[32];
    content_.finish(compressed);
    unsigned char objectDigest[32];
    object_.finish(objectDigest);
    // Still the same file at the same path, with the bytes that were hashed.
    auto after = platform::infoOf(fd, abs_);
    auto atPath = folder.info(name);
    bool changed = !after || !sameState(*after, before) || !atPath || !sameState(*atPath, before) ||
                   atPath->inode != before.inode || count != before.size;
    if (hashedCount)
      changed = changed || count != *hashedCount ||
                std::memcmp(compressed, digest_, sizeof compressed) != 0;
    if (changed) return fail(kChanged, rel);

    toHex(objectDigest, hex_);
    std::string archive = "objects/" + hex_ + std::string(run_.preset.extension);
    TRY(platform::renamePath(temp.path, JoinPath(run_.packageFolder, archive)));
    temp.keep();
    run_.wroteObjects.store(true, std::memory_order_relaxed);
    toHex(compressed, entry.SHA256);
    entry.Compression = std::string(run_.preset.entryCompression);
    entry.Path = rel;
    entry.Size = count;
    entry.Archive = std::move(archive);
    entry.ArchiveSize = sink.size();
    entry.ArchiveSHA256 = hex_;
    entry.Preserve = Matches(rel, run_.req.Preserve);
    return {};
  }

  PackRun& run_;
  CachedFolder source_;
  CachedFolder objects_;
  std::string abs_;  // the file's path, for messages
  std::string hex_;
  Sha256 content_;
  Sha256 object_;
  unsigned char digest_[32] = {};
  std::unique_ptr<char[]> buffer_ = std::make_unique_for_overwrite<char[]>(kStreamBufferSize);
};

Result<std::string> readLimited(const std::string& path, std::size_t limit) {
  FileReader r = TRY(FileReader::open(path));
  std::string out;
  while (out.size() <= limit) {
    std::size_t have = out.size();
    out.resize(std::min(have + kStreamBufferSize, limit + 1));
    auto n = r.read(std::span<char>(out.data() + have, out.size() - have));
    if (!n) return fail(n.error());
    out.resize(have + *n);
    if (*n == 0) break;
  }
  return out;
}

}  // namespace

Status checkProfileAndKind(std::string_view profile, std::string_view kind) {
  if (profile != "interlude" && profile != "classic") return fail("Выберите клиент");
  if (kind != "patch" && kind != "full") return fail("Выберите патч или полный клиент");
  return {};
}

void setAfterDigestHook(std::function<void(std::string_view path)> hook) {
  afterDigestHook() = std::move(hook);
}

Result<std::string> Pack(const Ctx& ctx, std::string_view privateKey, const ProgressFn& progress,
                         const PackRequest& req, int workers) {
  const CompressionPreset preset = TRY(findPreset(req.Compression));
  TRY(checkProfileAndKind(req.Profile, req.Kind));
  if (req.Source.empty() || req.Output.empty())
    return fail("Укажите исходную папку и папку результата");

  const std::string source = TRY(realPath(req.Source));
  // The package folder is what the hosting will serve: readable by others
  // (the umask still applies).
  TRY(MakeFolders(req.Output, 0755));
  const std::string packageFolder = TRY(realPath(req.Output));
  // Both paths are absolute and resolved, so this cannot fail here.
  std::string rel =
      std::filesystem::path(packageFolder).lexically_relative(source).generic_string();
  if (rel != ".." && !rel.starts_with("../"))
    return fail("Папка результата должна находиться вне исходного клиента");
  for (const std::string& base : req.Bases)
    TRY(CheckURL(base));

  List<std::string> exclude = alwaysExcluded();
  exclude.insert(exclude.end(), req.Exclude.begin(), req.Exclude.end());
  const std::vector<Listed> files = TRY(collectFiles(ctx, source, exclude));
  if (files.empty()) return fail("Нет файлов для упаковки");

  std::unordered_map<std::string, File> previous;
  if (req.ReuseArchives) previous = previousObjects(packageFolder, privateKey, req);
  const std::string objectsFolder = JoinPath(packageFolder, "objects");
  if (Status made = platform::makeFolder(objectsFolder, 0755);
      !made && !made.error().is(Code::Exists))
    return fail(made.error());
  const platform::Folder sourceDir = TRY(platform::Folder::open(source));
  const platform::Folder packageDir = TRY(platform::Folder::open(packageFolder));
  PackRun run{.ctx = ctx,
              .req = req,
              .preset = preset,
              .source = source,
              .sourceDir = sourceDir,
              .packageDir = packageDir,
              .packageFolder = packageFolder,
              .objectsFolder = objectsFolder,
              .previous = previous};
  for (const auto& [hash, entry] : previous)
    run.previousSizes.insert(entry.Size);

  Manifest m;
  m.CompressionPreset = std::string(preset.name);
  m.Schema = preset.schema;
  m.Profile = req.Profile;
  m.Kind = req.Kind;
  m.Version = req.Version;
  m.Bases = req.Bases;
  // Each thread fills the entries of the files it packs; what is settled
  // in list order is the progress and the first failure.
  m.Files.resize(files.size());
  enum Outcome : std::uint8_t { NotStarted, Compressed, Reused, Failed };
  std::vector<std::uint8_t> outcome(files.size(), NotStarted);
  std::vector<std::unique_ptr<Error>> errors(files.size());

  std::vector<std::uint32_t> order;
  if (std::any_of(files.begin(), files.end(), [](const Listed& f) { return f.size >= kEarly; })) {
    order.reserve(files.size());
    for (std::size_t i = 0; i < files.size(); ++i)
      if (files[i].size >= kEarly) order.push_back(static_cast<std::uint32_t>(i));
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
      return files[a].size > files[b].size;
    });
    for (std::size_t i = 0; i < files.size(); ++i)
      if (files[i].size < kEarly) order.push_back(static_cast<std::uint32_t>(i));
  }

  const auto total = static_cast<std::int64_t>(files.size());
  // The first record goes out before any file is touched.
  TRY(ctx.check());
  report(progress, "packing", std::string(kCompressing), files[0].path, 0, total);
  TRY(workInOrder(
      files.size(), helperThreads(workers, files.size(), 1), 1, order,
      [&] { return PackWorker(run); },
      [&](PackWorker& w, std::size_t i) {
        if (ctx.done()) return;
        auto r = w.pack(files[i].path, m.Files[i]);
        if (!r) {
          errors[i] = std::make_unique<Error>(std::move(r.error()));
          outcome[i] = Failed;
        } else {
          outcome[i] = *r ? Reused : Compressed;
        }
      },
      // A file's records go out once it is done, as if the files had been
      // packed one after the other: its first record when it was started at
      // all, then the failure, the cancellation or the reuse.
      [&](std::size_t i) -> Status {
        const std::string& path = files[i].path;
        const auto done = static_cast<std::int64_t>(i);
        if (i > 0 && outcome[i] != NotStarted)
          report(progress, "packing", std::string(kCompressing), path, done, total);
        TRY(ctx.check());
        if (errors[i]) return fail(std::move(*errors[i]));
        if (outcome[i] == NotStarted) return fail(errCanceled());
        if (outcome[i] == Reused)
          report(progress, "packing", std::string(kReused), path, done + 1, total);
        return {};
      }));

  // Never sign a package that the update run would refuse (two paths that
  // differ only in letter case, too many files).
  TRY(ValidateLocalManifest(m, req.Profile, req.Kind));
  TRY(ctx.check());
  // The new objects and their renames are made durable before a manifest
  // refers to them: one flush for the whole run instead of one per object.
  if (run.wroteObjects.load()) (void)platform::flushFileSystem(objectsFolder);
  std::string envelope = TRY(Sign(m, privateKey));
  std::string manifestPath = JoinPath(packageFolder, req.Kind + ".manifest.json");
  TRY(WriteAtomic(manifestPath, envelope, Visibility::Public));
  report(progress, "complete", "Пакет готов: " + manifestPath, "", total, total);
  return manifestPath;
}

std::unordered_map<std::string, File> previousObjects(const std::string& packageFolder,
                                                      std::string_view privateKey,
                                                      const PackRequest& req) {
  std::unordered_map<std::string, File> out;
  if (req.Kind != "patch" && req.Kind != "full") return out;
  auto key = base64Decode(privateKey);
  if (!key) return out;
  struct Wipe {
    std::string& s;
    ~Wipe() { OPENSSL_cleanse(s.data(), s.size()); }
  } wipe{*key};
  if (key->size() != kPrivateKeySize) return out;
  const std::string publicKey =
      base64Encode(std::string_view(*key).substr(kPrivateKeySize - kPublicKeySize));

  auto bytes = readLimited(JoinPath(packageFolder, req.Kind + ".manifest.json"), kManifestLimit);
  if (!bytes || bytes->size() > kManifestLimit) return out;
  Manifest m;
  if (!Verify(std::move(*bytes), publicKey, m) || !ValidateLocalManifest(m, req.Profile, req.Kind))
    return out;
  if (presetName(m.CompressionPreset) != presetName(req.Compression)) return out;
  for (File& f : m.Files) {
    std::string hash = f.SHA256;
    out.insert_or_assign(std::move(hash), std::move(f));
  }
  return out;
}

}  // namespace kelvo
