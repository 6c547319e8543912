#include <cstdlib>
#include <string_view>

#include "fuzz/targets.h"
#include "harness/request.h"

namespace kelvo::fuzz {

// The harness's request head: any local program can connect to it.
int harnessRequestTarget(const std::uint8_t* data, std::size_t size) {
  std::string_view head(reinterpret_cast<const char*>(data), size);
  auto req = harness::parseRequestHead(head);
  if (!req) return 0;
  if (req->length > harness::kMaxRequestBody) std::abort();
  if (req->path.find_first_of("?#") != std::string::npos) std::abort();
  if (req->method.empty() || req->method.find(' ') != std::string::npos) std::abort();
  return 0;
}

}  // namespace kelvo::fuzz
