/*
 * Writes and reads the footer that marks a template appended to an executable. The reader works
 * backwards from the end of the file: footer, magic, length, then the template bytes and their
 * digest. A missing magic means nothing is carried; after a match, every mismatch is an error.
 */
#include "app/carried_template.h"

#include <cstring>
#include <fstream>

#include "base/sha256.h"

namespace kelvo {

namespace {
constexpr char kDamaged[] = "Шаблон EXE внутри Kelvo Admin повреждён: %s";
}  // namespace

std::string templateFooter(std::uint64_t length, std::string_view rawSha256) {
  std::string out;
  // Lowest byte first: a length of 258 is written as 02 01 and six zero bytes.
  for (int i = 0; i < 8; ++i)
    out.push_back(char((length >> (8 * i)) & 0xff));
  out.append(rawSha256);
  out.append(kTemplateMagic);
  return out;
}

Result<std::optional<std::string>> readCarriedTemplate(const std::string& carrier) {
  std::ifstream in(carrier, std::ios::binary);
  if (!in) return fail(kDamaged, carrier);
  in.seekg(0, std::ios::end);
  std::int64_t size = in.tellg();
  if (size < std::int64_t(kTemplateFooterSize)) return std::optional<std::string>{};
  std::string footer(kTemplateFooterSize, '\0');
  in.seekg(size - std::int64_t(kTemplateFooterSize));
  if (!in.read(footer.data(), std::streamsize(footer.size()))) return fail(kDamaged, carrier);
  if (std::string_view(footer).substr(40) != kTemplateMagic) return std::optional<std::string>{};
  std::uint64_t length = 0;
  for (int i = 7; i >= 0; --i)
    length = (length << 8) | std::uint8_t(footer[i]);
  // The file holds at least a footer here, so the subtraction cannot wrap, and the length is
  // bounded before memory is allocated for it.
  if (length == 0 || length > kMaxTemplateSize ||
      length > std::uint64_t(size) - kTemplateFooterSize)
    return fail(kDamaged, carrier);
  std::string bytes(length, '\0');
  in.seekg(size - std::int64_t(kTemplateFooterSize) - std::int64_t(length));
  if (!in.read(bytes.data(), std::streamsize(length))) return fail(kDamaged, carrier);
  Sha256 h;
  h.update(bytes);
  if (h.raw() != footer.substr(8, 32)) return fail(kDamaged, carrier);
  return std::optional<std::string>(std::move(bytes));
}

}  // namespace kelvo
