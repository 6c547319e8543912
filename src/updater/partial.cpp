/*
 * Keeps the received bytes of an archive on disk, so a later run can ask the server for the rest
 * only. open() takes the lock, then trusts the bytes only if the JSON record beside them matches
 * the requested address and size and yields a validator. From there the caller either goes on with
 * readKept() and append(), or starts over with restart(); finish() moves the complete data file
 * into place. The lock stays in the object, so one run at a time works on a name.
 */
#include "updater/partial.h"

#include <algorithm>
#include <vector>

#include "base/io.h"
#include "base/json.h"

namespace kelvo {

namespace {

// The header spells ".part" and ".part.json" again in dataName() and recordName(); change both
// places together, or removeUnheld() will miss the files.
constexpr std::string_view kData = ".part";
constexpr std::string_view kRecord = ".part.json";
constexpr std::string_view kLock = ".lock";
constexpr std::string_view kCopyPrefix = ".download-";

// What the kept bytes were received with.
struct PartialRecord {
  std::string URL;
  std::string ETag;
  std::string LastModified;
  // Size of the whole archive, not of the bytes received so far.
  std::int64_t Size = 0;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("url", &PartialRecord::URL),
                      json::field("etag", &PartialRecord::ETag),
                      json::field("lastModified", &PartialRecord::LastModified),
                      json::field("size", &PartialRecord::Size)};
  }
};

// A validator goes back into a request header: printable ASCII only.
bool plainValidator(std::string_view v) {
  return v.size() <= 1024 && std::ranges::all_of(v, [](char c) { return c >= 0x20 && c <= 0x7e; });
}

// If-Range takes a strong validator: a weak ETag never matches there, so
// the date stands in for it.
std::string rangeValidator(const PartialRecord& r) {
  // With ETag W/"a1" and a date, the date is returned; with neither usable, the empty result makes
  // open() keep nothing.
  if (!r.ETag.empty() && !r.ETag.starts_with("W/") && plainValidator(r.ETag)) return r.ETag;
  if (!r.LastModified.empty() && plainValidator(r.LastModified)) return r.LastModified;
  return "";
}

}  // namespace

Result<std::optional<PartialDownload>> PartialDownload::open(const platform::Folder& folder,
                                                             std::string name, std::string url,
                                                             std::int64_t size) {
  auto lock = platform::FileLock::acquire(folder, name + std::string(kLock), 0600);
  if (!lock) {
    // A lock held elsewhere is an empty optional, not an error; other lock failures are reported.
    if (lock.error().busy()) return std::optional<PartialDownload>{};
    return fail(lock.error().error(folder.pathOf(name + std::string(kLock))));
  }
  PartialDownload p(folder, std::move(*lock));
  p.name_ = std::move(name);
  p.url_ = std::move(url);
  p.size_ = size;
  auto data = folder.info(p.dataName());
  // For a 1000-byte archive, 400 or 1000 bytes on disk can be kept, while 0 or 1001 cannot.
  if (data && data->kind == platform::FileInfo::Kind::Regular && data->size > 0 &&
      data->size <= size) {
    PartialRecord r;
    auto text = ReadFile(folder.pathOf(p.recordName()));
    if (text && json::parse(*text, r) && r.URL == p.url_ && r.Size == size) {
      p.validator_ = rangeValidator(r);
      if (!p.validator_.empty()) p.kept_ = data->size;
    }
  }
  return std::optional<PartialDownload>(std::move(p));
}

Result<FileWriter> PartialDownload::restart(const std::string& etag,
                                            const std::string& lastModified) {
  kept_ = 0;
  // Emptied before the new validators are recorded: bytes of the old
  // version are never taken for the new one's.
  auto file = TRY(FileWriter::createIn(*folder_, dataName(), FileWriter::Mode::Truncate, 0600));
  PartialRecord r{.URL = url_, .ETag = etag, .LastModified = lastModified, .Size = size_};
  validator_ = rangeValidator(r);
  // Written before any body bytes, so an interrupted transfer already has its record. If this
  // write fails, an old record is left beside an empty data file, which open() rejects.
  TRY(WriteAtomic(folder_->pathOf(recordName()), json::compact(r)));
  return file;
}

Result<FileWriter> PartialDownload::append() {
  // kept_ does not grow with what is appended; the next open() measures the file again.
  return FileWriter::createIn(*folder_, dataName(), FileWriter::Mode::Append, 0600);
}

Status PartialDownload::readKept(const Ctx& ctx, Writer& to) const {
  auto file = TRY(FileReader::openIn(*folder_, dataName()));
  auto guarded = contextReader(ctx, file);
  std::vector<char> buf(kStreamBufferSize);
  auto n = TRY(copyN(guarded, to, kept_, buf));
  // Fewer bytes mean the file shrank after open() measured it.
  if (n != kept_)
    return fail(Error("partial download shorter than recorded: " + folder_->pathOf(dataName())));
  return {};
}

Status PartialDownload::finish(const platform::Folder& to, std::string_view toName) {
  if (!folder_->rename(dataName(), to, toName)) {
    // Another file system (the cache of a run without the persistent cache
    // lives in the client folder): copy, then rename there.
    std::string tmp = std::string(kCopyPrefix) + randomDecimal();
    auto copied = [&]() -> Status {
      auto src = TRY(FileReader::openIn(*folder_, dataName()));
      auto dst = TRY(FileWriter::createIn(to, tmp, FileWriter::Mode::Exclusive, 0600));
      std::vector<char> buf(kStreamBufferSize);
      TRY(copyN(src, dst, size_ + 1, buf));
      // Closed before the rename, so a late write error stops toName from being replaced.
      TRY(dst.close());
      return to.rename(tmp, to, toName);
    }();
    if (!copied) {
      (void)to.remove(tmp);
      // Returning before discard() keeps the partial for another attempt.
      return copied;
    }
  }
  discard();
  return {};
}

void PartialDownload::discard() {
  (void)folder_->remove(dataName());
  (void)folder_->remove(recordName());
  kept_ = 0;
  validator_.clear();
}

void PartialDownload::removeUnheld(const platform::Folder& folder) {
  auto names = folder.list();
  if (!names) return;
  for (const auto& entry : *names) {
    // "a.part.json" does not end in ".part", so both suffixes lead back to the name "a".
    std::string_view suffix = entry.ends_with(kData)     ? kData
                              : entry.ends_with(kRecord) ? kRecord
                                                         : std::string_view();
    if (suffix.empty()) continue;
    std::string name = entry.substr(0, entry.size() - suffix.size());
    // Held through both removals, so no run can open this partial meanwhile; a name whose lock
    // cannot be taken is skipped.
    auto lock = platform::FileLock::acquire(folder, name + std::string(kLock), 0600);
    if (!lock) continue;
    (void)folder.remove(name + std::string(kData));
    (void)folder.remove(name + std::string(kRecord));
  }
}

}  // namespace kelvo
