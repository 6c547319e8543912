#include "updater/check.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "base/sha256.h"
#include "updater/ordered_work.h"
#include "updater/rules.h"

namespace kelvo {

namespace {

using Clock = std::chrono::steady_clock;
namespace pf = platform;

// Consecutive files are taken together: they mostly share a folder, whose
// handle the taker then opens once.
constexpr std::size_t kChunk = 4;
constexpr int kMaxHelpers = 15;

struct Slot {
  CheckedFile result;
  std::optional<Error> error;
};

// One thread's reading state: the folder of the files it is at, its hash
// and its buffer, reused from file to file.
struct FileChecker {
  const pf::Folder& client;
  std::string dir;
  bool haveDir = false;
  std::optional<pf::Folder> folder;  // empty: the folder is missing
  Sha256 hash;
  std::vector<char> buf = std::vector<char>(kStreamBufferSize);

  // The folder `rel` of the client; false with `err` set when reaching it
  // failed other than by its absence.
  bool reach(std::string_view rel, std::string_view shown, std::optional<Error>& err) {
    if (haveDir && rel == dir) return true;
    dir.assign(rel);
    haveDir = true;
    folder.reset();
    pf::Blocked why = pf::Blocked::None;
    auto f = client.folder(rel, pf::Folder::Create::No, 0755, &why);
    if (f) {
      folder = std::move(*f);
    } else if (why == pf::Blocked::Link) {
      err = Error(strf(kLinkInClient, shown));
      haveDir = false;
      return false;
    } else if (why != pf::Blocked::Missing && why != pf::Blocked::NotFolder) {
      err = f.error();
      haveDir = false;
      return false;
    }
    return true;
  }

  // What stands at `name` when it could not be opened as a regular file.
  void explain(std::string_view name, const File& e, Error openError, Slot& s) {
    auto again = folder->info(name);
    if (!again) {
      s.error = again.error();
    } else if (again->kind == pf::FileInfo::Kind::Link) {
      s.error = Error(strf(kLinkInClient, e.Path));
    } else if (again->exists() && again->kind != pf::FileInfo::Kind::Regular) {
      s.error = Error(strf(kNotFile, e.Path));
    } else if (again->exists()) {
      s.error = std::move(openError);
    }
    // Gone since: simply missing.
  }

  // Whether the file the index lists as `e` stands exactly as recorded
  // (for a kept file: that a regular file stands there).
  bool standsAsRecorded(const IndexEntry& e) {
    if (!ValidRelative(e.path)) return false;
    auto [rel, name] = split(e.path);
    std::optional<Error> err;
    if (!reach(rel, e.path, err) || !folder) return false;
    auto st = folder->info(name);
    if (!st || st->kind != pf::FileInfo::Kind::Regular) return false;
    return e.preserve || e.state.same(*st);
  }

  static std::pair<std::string_view, std::string_view> split(std::string_view path) {
    auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return {{}, path};
    return {path.substr(0, slash), path.substr(slash + 1)};
  }

  void check(const Ctx& ctx, const File& e, std::size_t at, const FileIndex* trusted,
             std::int64_t startNs, Slot& s) {
    if (auto bad = ValidRelative(e.Path); !bad) {
      s.error = bad.error();
      return;
    }
    auto [rel, name] = split(e.Path);
    if (!reach(rel, e.Path, s.error)) return;
    if (!folder) return;  // a missing folder: the update makes it

    const std::optional<IndexedFile> known =
        trusted ? trusted->find(e.Path, at) : std::nullopt;
    if (e.Preserve || (known && digestIs(known->sha256, e.SHA256))) {
      // A look without reading: enough for a kept file, and for one whose
      // identity and state are those confirmed before.
      auto st = folder->info(name);
      if (!st) {
        s.error = st.error();
        return;
      }
      if (st->kind == pf::FileInfo::Kind::Link) {
        s.error = Error(strf(kLinkInClient, e.Path));
        return;
      }
      if (!st->exists()) return;
      if (st->kind != pf::FileInfo::Kind::Regular) {
        s.error = Error(strf(kNotFile, e.Path));
        return;
      }
      s.result.exists = true;
      if (e.Preserve) {
        s.result.current = true;
        return;
      }
      if (known->same(*st)) {
        s.result.current = true;
        s.result.learnt = true;
        s.result.state = *known;
        return;
      }
      // Changed since: read below.
    }

    pf::FileInfo seen;
    auto fd = folder->openRead(name, seen);
    if (!fd) {
      explain(name, e, fd.error(), s);
      if (!s.error) s.result.exists = false;
      return;
    }
    s.result.exists = true;
    if (seen.size != e.Size) return;
    std::int64_t total = 0;
    for (;;) {
      if (ctx.done()) {
        s.error = ctx.err().value_or(errCanceled());
        return;
      }
      auto n = pf::readSome(*fd, buf, folder->pathOf(name));
      if (!n) {
        s.error = n.error();
        return;
      }
      if (*n == 0) break;
      hash.update(std::string_view(buf.data(), *n));
      total += static_cast<std::int64_t>(*n);
    }
    hash.finish(s.result.state.sha256);
    if (total != e.Size || !digestIs(s.result.state.sha256, e.SHA256)) return;
    s.result.current = true;
    // Recorded only when nothing touched the file while it was read and its
    // times are older than the file system clock's resolution.
    auto after = pf::infoOf(*fd, e.Path);
    if (after && *after == seen && settledState(seen, startNs)) {
      s.result.learnt = true;
      s.result.state.device = seen.device;
      s.result.state.inode = seen.inode;
      s.result.state.size = seen.size;
      s.result.state.modifiedNs = seen.modifiedNs;
      s.result.state.changedNs = seen.changedNs;
    }
  }
};

}  // namespace

Result<std::vector<CheckedFile>> CheckClient(const Ctx& ctx, const platform::Folder& client,
                                             const Manifest& m, const CheckOptions& opt,
                                             const std::function<void(const Progress&)>& notify) {
  const std::size_t total = m.Files.size();
  std::vector<Slot> slots(total);
  const std::int64_t startNs = realTimeNs();
  const int helpers =
      helperThreads(opt.helpers < 0 ? 0 : opt.helpers + 1, total, kChunk, kMaxHelpers);

  std::vector<CheckedFile> out(total);
  auto lastReport = Clock::time_point{};
  TRY(workInOrder(
      total, helpers, kChunk, {}, [&] { return FileChecker{client}; },
      [&](FileChecker& r, std::size_t i) {
        Slot& s = slots[i];
        if (ctx.done())
          s.error = ctx.err().value_or(errCanceled());
        else
          r.check(ctx, m.Files[i], i, opt.trusted, startNs, s);
      },
      // The calling thread settles the files in list order.
      [&](std::size_t i) -> Status {
        Slot& s = slots[i];
        if (s.error) return fail(std::move(*s.error));
        // Cancelled after the helpers were through: stop all the same.
        TRY(ctx.check());
        auto now = Clock::now();
        if (i == 0 || i + 1 == total || now - lastReport >= std::chrono::milliseconds(100)) {
          lastReport = now;
          notify({.Phase = "checking",
                  .Message = "Проверка SHA-256",
                  .File = m.Files[i].Path,
                  .Done = static_cast<std::int64_t>(i + 1),
                  .Total = static_cast<std::int64_t>(total)});
        }
        out[i] = s.result;
        return {};
      }));
  return out;
}

Result<bool> StandsAsConfirmed(const Ctx& ctx, const platform::Folder& client,
                               const FileIndex& index) {
  const std::size_t total = index.count();
  // Looks are cheap: many to a chunk.
  constexpr std::size_t kLookChunk = 64;
  std::unique_ptr<std::uint8_t[]> same(new std::uint8_t[total]());
  const int helpers = helperThreads(0, total, kLookChunk, kMaxHelpers);
  bool mismatch = false;
  auto s = workInOrder(
      total, helpers, kLookChunk, {}, [&] { return FileChecker{client}; },
      [&](FileChecker& r, std::size_t i) { same[i] = r.standsAsRecorded(index.entry(i)) ? 1 : 0; },
      [&](std::size_t i) -> Status {
        if (!same[i]) {
          mismatch = true;  // no need to look further
          return fail("");
        }
        if (i % kLookChunk == 0) TRY(ctx.check());
        return {};
      });
  if (s) return true;
  if (mismatch) return false;
  return fail(std::move(s.error()));
}

}  // namespace kelvo
