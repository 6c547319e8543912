// Replays the committed fuzz corpus through every target.
#include <gtest/gtest.h>

#include "fuzz/replay.h"
#include "fuzz/targets.h"

namespace kelvo::fuzz {
namespace {

TEST(FuzzCorpus, Json) {
  replay("json", jsonTarget);
}

TEST(FuzzCorpus, SignedEnvelopes) {
  replay("verify", verifyTarget);
}

TEST(FuzzCorpus, SettingsTrailer) {
  replay("trailer", trailerTarget);
}

TEST(FuzzCorpus, Archives) {
  // The first argument is a folder name under fuzz/corpus. A missing folder fails the test but
  // returns only from that replay call, so the zstd corpus still runs when the gzip one is absent.
  replay("gzip", gzipTarget);
  replay("zstd", zstdTarget);
}

TEST(FuzzCorpus, Version) {
  replay("version", versionTarget);
}

TEST(FuzzCorpus, RequestsFromLocalPrograms) {
  replay("harness_request", harnessRequestTarget);
  replay("page_address", pageAddressTarget);
}

}  // namespace
}  // namespace kelvo::fuzz
