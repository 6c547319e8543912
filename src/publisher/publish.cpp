/*
 * Prepare checks a built package in the local output folder against its signed manifest and turns
 * it into an ordered plan of uploads; Publish carries that plan out over a Remote. Each file is
 * read through a chain of readers that limits, hashes and counts it, travels under a temporary
 * name, and gets its final name only after its length, digest and remote size agree. Archives the
 * hosting already holds can be skipped, judged by one listing per folder. The first failed upload
 * ends the publication, and cancellation is reported ahead of the error it caused.
 */
#include "publisher/publish.h"

#include <openssl/rand.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>

#include "base/sha256.h"
#include "platform/files.h"
#include "publisher/settings.h"
#include "updater/pack.h"
#include "updater/rules.h"
#include "updater/signature.h"

namespace kelvo::publisher {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMsgNoOutput = "Выберите папку результата с готовым пакетом";
constexpr std::string_view kMsgOutside = "Файл пакета находится вне папки результата";
constexpr std::string_view kMsgNotRegular = "Ожидался обычный файл пакета";
// Error::wrap puts the wrapped error in place of %w, wherever it stands, and the text arguments in
// place of %s.
constexpr std::string_view kMsgBuildFirst = "Сначала соберите пакет %s: %w";
constexpr std::string_view kMsgManifestTooBig = "Слишком большой список файлов";
constexpr std::string_view kMsgLocalSignature = "Подпись локального пакета: %w";
constexpr std::string_view kMsgArchiveFolder = "Архив должен находиться в objects/";
constexpr std::string_view kMsgArchiveDamaged = "Архив повреждён; пересоберите пакет: %s";
constexpr std::string_view kMsgEmptyPlan = "Пустой пакет для публикации";
constexpr std::string_view kMsgMkdir = "Не удалось создать удалённую папку: %w";
constexpr std::string_view kMsgLocalChanged = "Локальный файл изменился во время выгрузки";
constexpr std::string_view kMsgRemoteSize = "Удалённый размер файла не совпадает";
constexpr std::string_view kMsgUploadFailed = "Не удалось выгрузить %s: %w";
constexpr std::string_view kPhaseUploading = "uploading";
constexpr std::string_view kMsgUploading = "Выгрузка на хостинг";
constexpr std::string_view kMsgUploaded = "Пакет выгружен на хостинг";
constexpr std::string_view kMsgAlreadyThere =
    "Архивов уже на хостинге: %d из %d, не отправлено повторно %s";
constexpr std::string_view kMsgNoListing =
    "Не удалось прочитать список файлов на хостинге (%w); архивы папки %s отправляются заново";
// The shortest gap between throttled reports; reports sent directly ignore it.
constexpr auto kProgressEvery = std::chrono::milliseconds(150);

std::string trimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  // For "  a b " the first kept index is 2 and the last 4, so 4 - 2 + 1 = 3 characters are copied.
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

// Keeps a missing file distinguishable from other failures through its code.
Error fsError(const std::error_code& ec, const fs::path& p) {
  return Error(p.string() + ": " + ec.message(),
               ec == std::errc::no_such_file_or_directory ? Code::NotFound : Code::None);
}

// The one rule for package files: a valid relative path whose resolved
// location stays inside the (resolved) output folder and is a regular file.
Result<std::string> locate(const fs::path& base, const std::string& rel) {
  // The text of the path is checked before the disk is touched; the checks below then deal with
  // where links really lead.
  TRY(ValidRelative(rel));
  std::error_code ec;
  fs::path joined = base / fs::path(rel).make_preferred();
  // Resolves symbolic links and fails if the file doesn't exist. `base` must already be canonical,
  // or the comparison below would set a resolved path against an unresolved one.
  fs::path real = fs::canonical(joined, ec);
  if (ec) return fail(fsError(ec, joined));
  fs::path inside = real.lexically_relative(base);
  // With base /out, /out/p/a becomes "p/a", while /other/a becomes "../other/a" and is refused. An
  // empty result means no relative path exists, as between two Windows drives.
  if (inside.empty() || *inside.begin() == "..") return fail(Error(std::string(kMsgOutside)));
  auto st = fs::status(real, ec);
  if (ec) return fail(fsError(ec, real));
  if (!fs::is_regular_file(st)) return fail(Error(std::string(kMsgNotRegular)));
  return real.string();
}

// Reads at most `limit` + 1 bytes, so that an oversized file is told apart.
Result<std::string> readBounded(const std::string& path, std::int64_t limit) {
  FileReader f = TRY(FileReader::open(path));
  std::string out;
  std::string buf(kStreamBufferSize, '\0');
  while (static_cast<std::int64_t>(out.size()) <= limit) {
    // With a limit of 10 and 10 bytes read, one more byte is asked for; if it arrives the result
    // is 11 long, which the caller sees as too big.
    std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(
        static_cast<std::int64_t>(buf.size()), limit + 1 - static_cast<std::int64_t>(out.size())));
    std::size_t n = TRY(f.read(std::span<char>(buf.data(), want)));
    if (n == 0) break;
    out.append(buf.data(), n);
  }
  return out;
}

Asset memoryAsset(std::string remote, std::string bytes) {
  Asset a;
  a.Remote = std::move(remote);
  // The digest and the length are taken before the bytes are moved away. Publish later sends from
  // Data when it is set and opens Local otherwise.
  a.Hash = Sha256::hexOf(bytes);
  a.Size = static_cast<std::int64_t>(bytes.size());
  a.Data = std::move(bytes);
  return a;
}

// Joins and cleans a remote path ("/" separators, no "." or "..", no
// doubled or trailing "/").
std::string joinRemote(const std::string& root, const std::string& rel) {
  // The views point into `all`, which must stay unchanged until the result is built.
  std::vector<std::string_view> parts;
  std::string all = root + "/" + rel;
  std::string_view s(all);
  std::size_t i = 0;
  while (i <= s.size()) {
    std::size_t j = s.find('/', i);
    if (j == std::string_view::npos) j = s.size();
    std::string_view piece = s.substr(i, j - i);
    if (piece == "..") {
      // A ".." with nothing left to remove is dropped, so the path can't climb above "/".
      if (!parts.empty()) parts.pop_back();
    } else if (!piece.empty() && piece != ".") {
      parts.push_back(piece);
    }
    i = j + 1;
  }
  std::string out;
  for (auto p : parts) {
    out += '/';
    out.append(p);
  }
  // Root "/www/" and "p/a" give "/www/p/a"; when no part remains the result is "/".
  return out.empty() ? "/" : out;
}

// "/www/p/a" gives "/www/p"; "/a" and a name without a slash give "/".
std::string dirOf(const std::string& p) {
  auto slash = p.rfind('/');
  if (slash == 0 || slash == std::string::npos) return "/";
  return p.substr(0, slash);
}

// Reports the end of the data once n bytes have passed, even if the source has more.
class LimitedReader : public Reader {
 public:
  LimitedReader(Reader& r, std::int64_t n) : r_(r), left_(n) {}
  Result<std::size_t> read(std::span<char> buf) override {
    if (left_ <= 0) return std::size_t{0};
    if (static_cast<std::int64_t>(buf.size()) > left_)
      buf = buf.first(static_cast<std::size_t>(left_));
    std::size_t n = TRY(r_.read(buf));
    left_ -= static_cast<std::int64_t>(n);
    return n;
  }

 private:
  Reader& r_;
  std::int64_t left_;
};

// Hashes the bytes on their way to the upload, so the digest covers what was sent and not an
// earlier state of the file.
class HashingReader : public Reader {
 public:
  explicit HashingReader(Reader& r) : r_(r) {}
  Result<std::size_t> read(std::span<char> buf) override {
    std::size_t n = TRY(r_.read(buf));
    hash.update(std::string_view(buf.data(), n));
    return n;
  }
  // Complete only when the transfer has ended; Publish reads it after Put returns.
  Sha256 hash;

 private:
  Reader& r_;
};

Result<std::string> randomHex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  // RAND_bytes reports success with 1 only; without the test a failure would yield a predictable
  // name.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1)
    return fail(Error("Не удалось получить случайные данные"));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // The bytes are taken as unsigned so that the shift gives an index from 0 to 15; a negative char
  // would index before the table.
  for (unsigned char c : raw) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// Files travel under "<final name>.kelvo-<24 hex digits>.part".
constexpr std::string_view kTempMark = ".kelvo-";
constexpr std::string_view kTempEnd = ".part";
constexpr std::size_t kTempRandomBytes = 12;

Result<std::string> tempNameFor(const std::string& target) {
  // The temporary file lies beside its target, so the final rename stays within one folder, and
  // each upload gets a fresh random name.
  return target + std::string(kTempMark) + TRY(randomHex(kTempRandomBytes)) + std::string(kTempEnd);
}

// Whether a name in a folder is such a temporary file.
bool isTempName(std::string_view name) {
  constexpr std::size_t digits = 2 * kTempRandomBytes;
  if (!name.ends_with(kTempEnd)) return false;
  name.remove_suffix(kTempEnd.size());
  // At least one character of the final name must precede the mark; a name made of the mark, 24
  // digits and the ending alone is left in place.
  if (name.size() <= kTempMark.size() + digits) return false;
  std::string_view hex = name.substr(name.size() - digits);
  if (hex.find_first_not_of("0123456789abcdef") != std::string_view::npos) return false;
  return name.substr(name.size() - digits - kTempMark.size(), kTempMark.size()) == kTempMark;
}

using Listing = std::map<std::string, RemoteEntry, std::less<>>;

// The one listing of a folder, taken when the publication first writes to
// it. The temporary files that a cut publication left there are removed
// (its session died before it could remove them, and they would stay
// downloadable); the rest tells which files the hosting already holds.
// Only cancellation fails it: a folder that cannot be listed is taken for
// empty, and its files are all sent.
Result<Listing> readFolder(const Ctx& ctx, Remote& remote, const std::string& folder,
                           std::optional<Error>& problem) {
  Listing out;
  auto entries = remote.List(folder);
  if (!entries) {
    // A cancelled listing also arrives here as an error, so cancellation is ruled out before the
    // folder is treated as unreadable.
    TRY(ctx.check());
    problem = entries.error();
    return out;
  }
  for (RemoteEntry& e : *entries) {
    if (isTempName(e.Name)) {
      (void)remote.Remove(folder == "/" ? "/" + e.Name : folder + "/" + e.Name);
      // Remove's result is dropped, so cancellation during it has to be asked for separately.
      TRY(ctx.check());
      continue;
    }
    // The key is a separate copy because the entry itself is moved into the map. If a name is
    // listed twice, the later entry wins.
    std::string name = e.Name;
    out.insert_or_assign(std::move(name), std::move(e));
  }
  TRY(ctx.check());
  return out;
}

std::string baseName(const std::string& p) {
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// The manifest's name of an archive: its server path without the client.
std::string archiveOf(const std::string& remote) {
  // "p/objects/x.zst" gives "objects/x.zst", undoing the prefix that Prepare puts in front.
  auto slash = remote.find('/');
  return slash == std::string::npos ? remote : remote.substr(slash + 1);
}

// An archive's name is its digest and the codec's extension.
bool namedByDigest(const std::string& archive, const std::string& hash) {
  // Such a name is what lets Publish treat an equal name and length as equal content; archives
  // named otherwise are sent again each time.
  std::string name = baseName(archive);
  return name == hash + ".zst" || name == hash + ".gz";
}

// Sizes for the console: "12 КБ", "3.4 МБ", "1.25 ГБ".
std::string bytesText(std::int64_t n) {
  constexpr double kKiB = 1024.0, kMiB = kKiB * 1024, kGiB = kMiB * 1024;
  char buf[32];
  const double v = static_cast<double>(n);
  if (v >= kGiB)
    std::snprintf(buf, sizeof buf, "%.2f ГБ", v / kGiB);
  else if (v >= kMiB)
    std::snprintf(buf, sizeof buf, "%.1f МБ", v / kMiB);
  else
    std::snprintf(buf, sizeof buf, "%lld КБ", static_cast<long long>((n + 1023) / 1024));
  return buf;
}

}  // namespace

Result<std::size_t> meter::read(std::span<char> buf) {
  // Checked before each read, so a long upload can be cancelled between two buffers.
  TRY(ctx_.check());
  auto n = r_.read(buf);
  if (!n) return n;
  count_ += static_cast<std::int64_t>(*n);
  if (onBytes_) onBytes_(static_cast<std::int64_t>(*n));
  return n;
}

// Works on local files only and sends nothing. The existing manifest is verified with publicKey,
// then given its public address and signed anew with privateKey.
Result<Plan> Prepare(const Ctx& ctx, const std::string& output, const std::string& profile,
                     const std::string& kind, const AdminSettings* admin,
                     const std::string& publicURL, const std::string& publicKey,
                     const std::string& privateKey, const PrepareOptions& options) {
  if (trimSpace(output).empty()) return fail(Error(std::string(kMsgNoOutput)));
  TRY(checkProfileAndKind(profile, kind));
  std::string root = TRY(PublicRoot(publicURL));
  std::error_code ec;
  // Resolved once here because locate() compares against a canonical base.
  fs::path base = fs::canonical(fs::absolute(fs::path(output), ec), ec);
  if (ec) return fail(fsError(ec, output));

  Plan plan;
  const std::string manifestPath = profile + "/" + kind + ".manifest.json";
  auto located = locate(base, manifestPath);
  if (!located) return fail(Error::wrap(kMsgBuildFirst, located.error(), manifestPath));
  std::string envelope = TRY(readBounded(*located, kMaxManifestBytes));
  // readBounded stops one byte past the limit, so a longer result means the file was too big.
  if (static_cast<std::int64_t>(envelope.size()) > kMaxManifestBytes)
    return fail(Error(std::string(kMsgManifestTooBig)));
  Manifest m;
  // The signature is checked before the fields of `m` are examined or used.
  if (auto v = Verify(std::move(envelope), publicKey, m); !v)
    return fail(Error::wrap(kMsgLocalSignature, v.error()));
  TRY(ValidateLocalManifest(m, profile, kind));

  std::set<std::string> taken;
  for (const File& f : m.Files) {
    TRY(ctx.check());
    if (!f.Archive.starts_with("objects/")) return fail(Error(std::string(kMsgArchiveFolder)));
    std::string server = profile + "/" + f.Archive;
    // A shared archive is planned, uploaded and counted in the total once.
    if (!taken.insert(server).second) continue;  // entries may share one archive
    // The package of a client is its own folder under the output folder,
    // laid out as on the server.
    std::string local = TRY(locate(base, server));
    FileDigest d;
    // With this option the expected digest is copied from the manifest, so the comparison below
    // really tests the length alone, and Publish compares the content. Otherwise the archive is
    // read in full here and again when it is sent.
    if (options.CheckArchivesWhenSent) {
      // The length now, the content while it is sent.
      auto size = fs::file_size(local, ec);
      if (ec) return fail(fsError(ec, local));
      d.SHA256 = f.ArchiveSHA256;
      d.Size = static_cast<std::int64_t>(size);
    } else {
      d = TRY(DigestContext(ctx, local));
    }
    if (d.SHA256 != f.ArchiveSHA256 || d.Size != f.ArchiveSize)
      return fail(Error(strf(kMsgArchiveDamaged, f.Archive)));
    Asset a;
    a.Archive = namedByDigest(f.Archive, d.SHA256);
    // Tells Publish how to word a digest mismatch: a file verified here has changed since, an
    // unverified one may have been damaged all along.
    a.Verified = !options.CheckArchivesWhenSent;
    a.Local = std::move(local);
    a.Remote = std::move(server);
    // The digest is moved out last, after namedByDigest() has used it.
    a.Hash = std::move(d.SHA256);
    a.Size = d.Size;
    plan.Files.push_back(std::move(a));
  }

  // The base plus an archive's "objects/..." path gives the same layout as the Remote paths above.
  // Changing it invalidates the old signature, hence the new one.
  m.Bases = List<std::string>{root + "/" + profile + "/"};
  std::string signedManifest = TRY(Sign(m, privateKey));
  plan.Files.push_back(memoryAsset(manifestPath, std::move(signedManifest)));
  plan.Manifest = std::move(m);

  if (admin) {
    kelvo::Config cfg = admin->Config;  // a copy, with its own profile list
    for (Profile& p : cfg.Profiles) {
      // A profile that isn't in the list leaves the addresses as they were, without an error.
      if (p.ID != profile) continue;
      (kind == "patch" ? p.PatchURL : p.FullURL) = root + "/" + manifestPath;
    }
    TRY(ValidateConfig(cfg));
    std::string signedConfig = TRY(Sign(cfg, privateKey));
    // The configuration goes last because it points clients at the manifest, which must be in
    // place by then.
    plan.Files.push_back(memoryAsset("launcher.json", std::move(signedConfig)));
    plan.Config = std::move(cfg);
    plan.ConfigURL = root + "/launcher.json";
  }
  for (const Asset& a : plan.Files)
    plan.Total += a.Size;
  return plan;
}

Status Publish(const Ctx& ctx, Remote& remote, const std::string& remoteRoot,
               const ProgressFn& progress, const Plan& plan, const PublishOptions& options) {
  const std::string root = TRY(RemoteRoot(remoteRoot));
  if (plan.Files.empty()) return fail(Error(std::string(kMsgEmptyPlan)));
  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  std::int64_t sent = 0;     // bytes read and sent
  // Kept apart from `sent`: both fill the progress bar, but only bytes really transferred count
  // towards the speed.
  std::int64_t skipped = 0;  // bytes of the archives the hosting already held
  std::int64_t archives = 0, archivesThere = 0;
  std::optional<Clock::time_point> lastReport;
  const auto files = static_cast<std::int64_t>(plan.Files.size());

  auto report = [&](std::string_view phase, std::string_view message, const std::string& file,
                    std::int64_t done, bool withSpeed) {
    if (!progress) return;
    Progress p;
    p.Phase = std::string(phase);
    p.Message = std::string(message);
    p.File = file;
    p.Done = done;
    p.Total = files;
    // Archives that stay as they are count as done, so the bar ends full.
    p.Bytes = sent + skipped;
    p.TotalBytes = plan.Total;
    if (withSpeed) {
      double secs = std::chrono::duration<double>(Clock::now() - started).count();
      // The time is taken as at least one second, so 300000 bytes sent in 0.1 s show as 300000 per
      // second and not ten times that.
      p.Speed = static_cast<std::int64_t>(static_cast<double>(sent) / std::max(1.0, secs));
    }
    progress(p);
  };
  auto throttled = [&](const std::string& file, std::int64_t done) {
    auto now = Clock::now();
    // The first call reports at once because lastReport is still empty.
    if (!lastReport || now - *lastReport > kProgressEvery) {
      report(kPhaseUploading, kMsgUploading, file, done, true);
      lastReport = now;
    }
  };

  // Each folder is made and listed once, when the first file goes there.
  std::map<std::string, Listing> folders;
  for (std::size_t i = 0; i < plan.Files.size(); ++i) {
    const Asset& a = plan.Files[i];
    const auto done = static_cast<std::int64_t>(i);
    TRY(ctx.check());
    // The plan's paths are checked again here, so Publish doesn't depend on who built the plan.
    TRY(ValidRelative(a.Remote));
    const std::string target = joinRemote(root, a.Remote);
    const std::string folder = dirOf(target);
    auto listed = folders.find(folder);
    if (listed == folders.end()) {
      if (auto made = remote.MkdirAll(folder); !made) {
        if (auto c = ctx.err()) return fail(*c);
        return fail(Error::wrap(kMsgMkdir, made.error()));
      }
      std::optional<Error> problem;
      Listing listing = TRY(readFolder(ctx, remote, folder, problem));
      // An unreadable folder matters to the user only when skipping was asked for. Its empty
      // listing is stored too, so the message appears once per folder.
      if (problem && options.OnlyNewArchives)
        report(kPhaseUploading, Error::wrap(kMsgNoListing, *problem, folder).message(), a.Remote,
               done, true);
      listed = folders.emplace(folder, std::move(listing)).first;
    }
    if (a.Archive) ++archives;
    if (options.OnlyNewArchives && a.Archive) {
      // The listing is keyed by bare names. An entry whose size is unknown never equals a.Size, so
      // that archive is sent again.
      auto there = listed->second.find(baseName(target));
      if (there != listed->second.end() && there->second.Regular &&
          there->second.Size == a.Size) {
        ++archivesThere;
        skipped += a.Size;
        throttled(a.Remote, done + 1);
        continue;
      }
    }
    // Both readers live outside the branches because `source` points into one of them for the
    // whole upload.
    std::optional<FileReader> file;
    std::optional<StringReader> memory;
    Reader* source;
    if (a.Data) {
      memory.emplace(*a.Data);
      source = &*memory;
    } else {
      file.emplace(TRY(FileReader::open(a.Local)));
      source = &*file;
    }
    const std::string temp = TRY(tempNameFor(target));
    report(kPhaseUploading, kMsgUploading, a.Remote, done, true);

    // One byte beyond the planned size is let through: a file of 100 bytes that has grown to 150
    // yields 101 and fails the count below, without the rest being sent.
    LimitedReader limited(*source, a.Size + 1);
    HashingReader hashed(limited);
    // Outermost in the chain: Put reads from the meter, which reads through the hash and then the
    // limit. Bytes of an upload that later fails stay in `sent`.
    meter m(ctx, hashed, [&](std::int64_t n) {
      sent += n;
      throttled(a.Remote, done);
    });
    Status result = remote.Put(temp, m);
    file.reset();
    // Put may succeed just as the publication is cancelled; this keeps the file from being renamed
    // then.
    if (result) result = ctx.check();
    bool damaged = false;
    // The count catches a shorter or longer file, the digest one changed at the same length.
    if (result && (m.count() != a.Size || hashed.hash.hex() != a.Hash)) {
      damaged = !a.Verified;
      result = fail(Error(std::string(kMsgLocalChanged)));
    }
    if (result) {
      // The server's own count is asked for while the file still has its temporary name, so a
      // short upload never takes the target's place.
      auto size = remote.Size(temp);
      if (!size)
        result = fail(size.error());
      else if (*size != a.Size)
        result = fail(Error(std::string(kMsgRemoteSize)));
    }
    // Until this call the old file under the target name has not been touched.
    if (result) result = remote.Rename(temp, target);
    if (!result) {
      (void)remote.Remove(temp);
      // The temporary file's removal may have failed unnoticed; the next publication to list this
      // folder tries again.
      if (auto c = ctx.err()) return fail(*c);
      // An archive first read here differs from the manifest: the same
      // finding as a check before the transfer would have made.
      if (damaged) return fail(Error(strf(kMsgArchiveDamaged, archiveOf(a.Remote))));
      return fail(Error::wrap(kMsgUploadFailed, result.error(), a.Remote));
    }
    // Sent directly and not throttled, so a finished file is reported even when it was small and
    // quick.
    report(kPhaseUploading, kMsgUploading, a.Remote, done + 1, true);
  }
  // The message gives archives already there, archives in all, and the bytes that were spared.
  if (archivesThere > 0)
    report(kPhaseUploading, strf(kMsgAlreadyThere, archivesThere, archives, bytesText(skipped)), "",
           files, true);
  report("complete", kMsgUploaded, "", files, false);
  return {};
}

}  // namespace kelvo::publisher
