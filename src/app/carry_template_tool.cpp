// Build step: appends a player template to a freshly linked administrator
// executable with the footer that readCarriedTemplate reads back.
//
//   kelvo-carry-template ADMIN_EXECUTABLE TEMPLATE_FILE
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "app/carried_template.h"
#include "base/sha256.h"
#include "launcherfile/trailer.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: kelvo-carry-template ADMIN_EXECUTABLE TEMPLATE_FILE\n");
    return 2;
  }
  std::ifstream in(argv[2], std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.eof() && in.fail()) {
    std::fprintf(stderr, "kelvo-carry-template: cannot read %s\n", argv[2]);
    return 1;
  }
  if (bytes.empty()) {
    std::fprintf(stderr, "kelvo-carry-template: %s is empty\n", argv[2]);
    return 1;
  }
  // A template that already carries settings would give player executables
  // two trailers.
  if (bytes.ends_with(kelvo::launcherfile::kMagic)) {
    std::fprintf(stderr, "kelvo-carry-template: %s carries settings, not a template\n", argv[2]);
    return 1;
  }
  kelvo::Sha256 h;
  h.update(bytes);
  std::string footer = kelvo::templateFooter(bytes.size(), h.raw());
  std::ofstream out(argv[1], std::ios::binary | std::ios::app);
  out.write(bytes.data(), std::streamsize(bytes.size()));
  out.write(footer.data(), std::streamsize(footer.size()));
  out.close();
  if (!out) {
    std::fprintf(stderr, "kelvo-carry-template: cannot append to %s\n", argv[1]);
    return 1;
  }
  return 0;
}
