// The harness's reading of an HTTP request head: the request line and the
// body's length. Bytes from the loopback socket are untrusted (any local
// program can connect), so every bound is checked here.
#pragma once

#include <cctype>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo::harness {

inline constexpr std::size_t kMaxRequestHead = 1 << 20;
inline constexpr std::size_t kMaxRequestBody = 64u << 20;

struct RequestHead {
  std::string method;
  std::string path;  // without query or fragment
  std::size_t length = 0;
};

// `head` is everything before the blank line that ends the head. Nothing for
// a request line without method and path, a Content-Length that is not a
// decimal number, or one over kMaxRequestBody.
inline std::optional<RequestHead> parseRequestHead(std::string_view head) {
  if (head.size() > kMaxRequestHead) return std::nullopt;
  std::string_view line = head.substr(0, head.find("\r\n"));
  std::size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos || sp1 == 0) return std::nullopt;
  std::size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return std::nullopt;
  RequestHead req;
  req.method = std::string(line.substr(0, sp1));
  req.path = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  if (auto q = req.path.find_first_of("?#"); q != std::string::npos) req.path.resize(q);

  for (std::size_t pos = head.find("\r\n"); pos != std::string_view::npos;) {
    std::size_t next = head.find("\r\n", pos + 2);
    std::string_view field = head.substr(
        pos + 2, next == std::string_view::npos ? std::string_view::npos : next - pos - 2);
    pos = next;
    constexpr std::string_view kName = "content-length:";
    if (field.size() < kName.size()) continue;
    bool match = true;
    for (std::size_t i = 0; i < kName.size() && match; ++i)
      match = std::tolower(static_cast<unsigned char>(field[i])) == kName[i];
    if (!match) continue;
    std::string_view value = field.substr(kName.size());
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
      value.remove_suffix(1);
    if (value.empty()) return std::nullopt;
    std::size_t n = 0;
    for (char c : value) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<std::size_t>(c - '0');
      if (n > kMaxRequestBody) return std::nullopt;
    }
    req.length = n;
  }
  return req;
}

}  // namespace kelvo::harness
