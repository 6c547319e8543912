// Archives whose download was cut short, kept between runs so that the next
// attempt asks only for the rest. Each one lives in a folder of partial
// downloads (in the launcher's data folder, never in a client folder) as
// three entries named after the archive's cache name: "<name>.part" with the
// bytes received so far, "<name>.part.json" with the address and the
// server's validators they were received with, and "<name>.lock", held by the
// run that is working on it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "platform/files.h"
#include "platform/folder.h"
#include "platform/lock.h"

namespace kelvo {

class PartialDownload {
 public:
  // Takes the partial download of the archive `name` (`size` bytes) from
  // `url`; nothing when another run holds it.
  static Result<std::optional<PartialDownload>> open(const platform::Folder& folder,
                                                     std::string name, std::string url,
                                                     std::int64_t size);

  PartialDownload(PartialDownload&&) noexcept = default;
  PartialDownload& operator=(PartialDownload&&) noexcept = default;

  // Bytes kept that a request may go on from: 0 unless they were received
  // from this address with a validator to ask with, and are no more than the
  // archive's size.
  std::int64_t kept() const { return kept_; }
  // The If-Range value for the kept bytes: the strong ETag, else the date.
  const std::string& validator() const { return validator_; }

  // Empties the partial and records the validators of the answer whose body
  // follows; the file is opened for it.
  Result<FileWriter> restart(const std::string& etag, const std::string& lastModified);
  // Opens the partial to add the rest after the kept bytes.
  Result<FileWriter> append();
  // Writes the kept bytes to `to`; stops on the context.
  Status readKept(const Ctx& ctx, Writer& to) const;
  // Moves the finished archive to `toName` in `to` (copying it when the
  // folders are on different file systems) and removes what is left.
  Status finish(const platform::Folder& to, std::string_view toName);
  // Removes the bytes and their record; nothing is kept to go on from.
  void discard();

  // Removes every partial download in `folder` that no run holds.
  static void removeUnheld(const platform::Folder& folder);

 private:
  PartialDownload(const platform::Folder& folder, platform::FileLock lock)
      : folder_(&folder), lock_(std::move(lock)) {}
  std::string dataName() const { return name_ + ".part"; }
  std::string recordName() const { return name_ + ".part.json"; }

  const platform::Folder* folder_;
  platform::FileLock lock_;
  std::string name_;
  std::string url_;
  std::int64_t size_ = 0;
  std::int64_t kept_ = 0;
  std::string validator_;
};

}  // namespace kelvo
