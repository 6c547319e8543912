#include <array>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/targets.h"
#include "shell/pages.h"

namespace kelvo::fuzz {

// Addresses the page asks the window for: a page can build any address, so
// none may name something outside the page tree.
int pageAddressTarget(const std::uint8_t* data, std::size_t size) {
  std::string_view address(reinterpret_cast<const char*>(data), size);
  std::string path = shell::pagePath(address);
  if (!path.empty()) {
    if (path.front() == '/' || path.find('\0') != std::string::npos ||
        path.find('\\') != std::string::npos)
      std::abort();
    for (std::size_t start = 0; start <= path.size();) {
      std::size_t end = path.find('/', start);
      if (end == std::string::npos) end = path.size();
      std::string_view part(path.data() + start, end - start);
      if (part == ".." || part == ".") std::abort();
      start = end + 1;
    }
  }
  static const std::array<shell::EmbeddedFile, 3> table{{
      {"assets/logo.png", "png"},
      {"index.html", "<!doctype html>"},
      {"lang/ru.json", "{}"},
  }};
  auto answer = shell::answerPage(table, {"State", "Cancel"}, address);
  if (answer.status == 200 && answer.bytes().empty() && !answer.isGenerated) std::abort();
  return 0;
}

}  // namespace kelvo::fuzz
