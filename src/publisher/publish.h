// Publication: a package folder turned into an ordered plan of files
// (Prepare) and the plan sent through a Remote, every file under a
// temporary name first and renamed into place once checked (Publish).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "publisher/transport.h"
#include "updater/model.h"

namespace kelvo::publisher {

// One file of a plan.
struct Asset {
  std::string Local;   // a local file to send; empty when Data is set
  std::string Remote;  // relative to the profile's remote folder, "/"-separated
  std::string Hash;    // lower-case hexadecimal SHA-256 of the content
  std::int64_t Size = 0;
  std::optional<std::string> Data;  // the content, when it exists only in memory
  // A package archive named by its own digest ("objects/<Hash>.zst|.gz"):
  // a file of that name and of this size on the hosting already holds
  // these bytes.
  bool Archive = false;
  // Hash and Size were taken from the file itself before the transfer.
  // False: they are the signed manifest's, and the digest taken while the
  // file is sent is the check.
  bool Verified = true;
};

struct Plan {
  std::vector<Asset> Files;  // in upload order
  kelvo::Manifest Manifest;  // as published
  std::int64_t Total = 0;
  std::optional<kelvo::Config> Config;  // as published, when included
  std::string ConfigURL;
};

// The largest manifest file accepted (32 MiB).
inline constexpr std::int64_t kMaxManifestBytes = 32 * 1024 * 1024;

struct PrepareOptions {
  // Archives are checked against the manifest while they are sent instead
  // of being read beforehand: an archive the hosting already holds is then
  // never read at all (a publication that sends only new archives), and a
  // damaged one is found before it takes its final name on the hosting.
  // Their sizes are still checked before anything is sent.
  bool CheckArchivesWhenSent = false;
};

// Checks the packer's output for `profile` and `kind` and builds the plan:
// the archives, the manifest re-signed with the public address, and, when
// `admin` is given, launcher.json with the new package address.
Result<Plan> Prepare(const Ctx& ctx, const std::string& output, const std::string& profile,
                     const std::string& kind, const AdminSettings* admin,
                     const std::string& publicURL, const std::string& publicKey,
                     const std::string& privateKey,
                     const PrepareOptions& options = PrepareOptions());

struct PublishOptions {
  // Archives whose final name the hosting already holds with the planned
  // size are not sent again (one listing per folder tells). Documents are
  // always sent. Off: every file is sent.
  bool OnlyNewArchives = false;
};

// Sends the plan in order through `remote` under the remote folder.
// Progress, when given, is called on this thread.
Status Publish(const Ctx& ctx, Remote& remote, const std::string& remoteRoot,
               const ProgressFn& progress, const Plan& plan,
               const PublishOptions& options = PublishOptions());

// The counting reader of one transfer: fails once the operation is
// cancelled, counts what passes and reports each read's size.
class meter : public Reader {
 public:
  meter(const Ctx& ctx, Reader& r, std::function<void(std::int64_t)> onBytes)
      : ctx_(ctx), r_(r), onBytes_(std::move(onBytes)) {}
  Result<std::size_t> read(std::span<char> buf) override;
  std::int64_t count() const { return count_; }

 private:
  Ctx ctx_;
  Reader& r_;
  std::int64_t count_ = 0;
  std::function<void(std::int64_t)> onBytes_;
};

}  // namespace kelvo::publisher
