#include "updater/pack.h"

#include "platform/files.h"
#include "platform/platform.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "base/base64.h"
#include "base/io.h"
#include "base/json.h"
#include "base/sha256.h"
#include "base/utf8.h"
#include "updater/compression.h"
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

// The files to pack, depth first in byte order of names. Links are never
// followed: an excluded one is skipped like any excluded entry, any other
// stops the run.
Result<std::vector<std::string>> collectFiles(const Ctx& ctx, const std::string& root,
                                              const List<std::string>& exclude) {
  std::vector<std::string> files;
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
    files.push_back(std::move(rel));
  }
  return files;
}

// What a file looked like when it was hashed; any difference afterwards
// means it was written to meanwhile.
using Attrs = platform::FileInfo;

bool sameState(const Attrs& a, const Attrs& b) {
  return a.kind == b.kind && a.size == b.size && a.modifiedNs == b.modifiedNs;
}

Result<Attrs> fileAttrs(const std::string& path) {
  Attrs info = TRY(platform::fileInfo(path, platform::Links::Stat));
  if (!info.exists()) return fail(sysError("lstat", path, ENOENT));
  return info;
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

// State kept across the files of one run so that nothing is allocated per
// file beyond the compressor itself.
struct Packer {
  const Ctx& ctx;
  const PackRequest& req;
  const CompressionPreset& preset;
  std::string packageFolder;
  std::string objectsFolder;
  std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(kStreamBufferSize);
  Sha256 contentHash;
  Sha256 objectHash;
  bool wroteObjects = false;

  // Compresses one file into a new object; `digest` and `before` are what
  // the file looked like when it was hashed.
  Result<File> compress(const std::string& rel, const std::string& abs, const FileDigest& digest,
                        const Attrs& before) {
    TempFile temp{JoinPath(objectsFolder, ".packing-" + randomDecimal())};
    auto created = FileWriter::create(temp.path, FileWriter::Mode::Exclusive, 0644);
    if (!created) {
      temp.keep();  // not ours: creating it failed
      return fail(created.error());
    }
    FileWriter file = std::move(*created);

    FileReader input = TRY(FileReader::open(abs, FileReader::Follow::NoLinks));

    ObjectSink sink(file, objectHash);
    auto compressor = compressionWriter(sink, req.Compression);
    if (!compressor) return fail(compressor.error());
    std::int64_t count = 0;
    ContextReader source = contextReader(ctx, input);
    Status copied = [&]() -> Status {
      for (;;) {
        std::size_t n = TRY(source.read(buffer.get(), kStreamBufferSize));
        if (n == 0) return {};
        std::string_view chunk(buffer.get(), n);
        contentHash.update(chunk);
        count += static_cast<std::int64_t>(n);
        TRY((*compressor)->write(chunk));
      }
    }();
    if (!copied) return fail(copied.error());
    TRY((*compressor)->close());
    TRY(file.close());

    auto after = fileAttrs(abs);
    std::string contentHex = contentHash.hex();
    if (!after || !sameState(*after, before) || count != digest.Size || contentHex != digest.SHA256)
      return fail(kChanged, rel);

    std::string objectHex = objectHash.hex();
    std::string archive = "objects/" + objectHex + std::string(preset.extension);
    std::string target = JoinPath(packageFolder, archive);
    TRY(platform::renamePath(temp.path, target));
    temp.keep();
    wroteObjects = true;
    return File{.Compression = std::string(preset.entryCompression),
                .Path = rel,
                .Size = digest.Size,
                .SHA256 = digest.SHA256,
                .Archive = std::move(archive),
                .ArchiveSize = sink.size(),
                .ArchiveSHA256 = std::move(objectHex)};
  }

  // The previous entry for this content when its object is still intact.
  std::optional<File> reusable(const std::unordered_map<std::string, File>& previous,
                               const FileDigest& digest) {
    auto it = previous.find(digest.SHA256);
    if (it == previous.end() || it->second.Size != digest.Size) return std::nullopt;
    auto object = DigestContext(ctx, JoinPath(packageFolder, it->second.Archive));
    if (!object || object->SHA256 != it->second.ArchiveSHA256 ||
        object->Size != it->second.ArchiveSize)
      return std::nullopt;
    return it->second;
  }

  // Makes the new objects and their renames durable before a manifest refers
  // to them: one flush for the whole run instead of one per object.
  void syncObjectsFolder() const {
    if (wroteObjects) (void)platform::flushFileSystem(objectsFolder);
  }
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

namespace {
std::function<void(std::string_view)>& afterDigestHook() {
  static std::function<void(std::string_view)> hook;
  return hook;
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
                         const PackRequest& req) {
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
  const std::vector<std::string> files = TRY(collectFiles(ctx, source, exclude));
  if (files.empty()) return fail("Нет файлов для упаковки");

  std::unordered_map<std::string, File> previous;
  if (req.ReuseArchives) previous = previousObjects(packageFolder, privateKey, req);
  Packer packer{.ctx = ctx,
                .req = req,
                .preset = preset,
                .packageFolder = packageFolder,
                .objectsFolder = JoinPath(packageFolder, "objects")};
  if (Status made = platform::makeFolder(packer.objectsFolder, 0755);
      !made && !made.error().is(Code::Exists))
    return fail(made.error());

  Manifest m;
  m.CompressionPreset = std::string(preset.name);
  m.Schema = preset.schema;
  m.Profile = req.Profile;
  m.Kind = req.Kind;
  m.Version = req.Version;
  m.Bases = req.Bases;
  m.Files.reserve(files.size());

  const auto total = static_cast<std::int64_t>(files.size());
  for (std::int64_t i = 0; i < total; ++i) {
    const std::string& path = files[static_cast<std::size_t>(i)];
    TRY(ctx.check());
    report(progress, "packing", std::string(kCompressing), path, i, total);
    const std::string abs = JoinPath(source, path);
    const Attrs before = TRY(fileAttrs(abs));
    // Replaced by a link or something else since the walk.
    if (before.kind != platform::FileInfo::Kind::Regular) return fail(kChanged, path);
    const FileDigest digest = TRY(DigestContext(ctx, abs));
    if (const auto& hook = afterDigestHook()) hook(path);

    File entry;
    if (auto prev = packer.reusable(previous, digest)) {
      entry = std::move(*prev);
      entry.Path = path;
      report(progress, "packing", std::string(kReused), path, i + 1, total);
    } else {
      entry = TRY(packer.compress(path, abs, digest, before));
    }
    entry.Preserve = Matches(path, req.Preserve);
    m.Files.push_back(std::move(entry));
  }

  // Never sign a package that the update run would refuse (two paths that
  // differ only in letter case, too many files).
  TRY(ValidateLocalManifest(m, req.Profile, req.Kind));
  TRY(ctx.check());
  packer.syncObjectsFolder();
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
