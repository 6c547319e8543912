// Replays a committed fuzz corpus through its target: every input must run
// without a crash or a sanitizer report.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace kelvo::fuzz {

inline void replay(const char* name, int (*target)(const std::uint8_t*, std::size_t)) {
  auto dir = std::filesystem::path(KELVO_TEST_DATA) / "fuzz" / "corpus" / name;
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(entry.path().string());
    target(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    ++count;
  }
  EXPECT_GT(count, 0) << "empty corpus " << dir;
}

}  // namespace kelvo::fuzz
