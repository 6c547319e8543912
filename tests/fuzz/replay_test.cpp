// Replays the committed fuzz corpus through every target.
#include <gtest/gtest.h>

#include "fuzz/replay.h"
#include "fuzz/targets.h"

namespace kelvo::fuzz {
namespace {

TEST(FuzzCorpus, Json) {
  replay("json", jsonTarget);
}

}  // namespace
}  // namespace kelvo::fuzz
