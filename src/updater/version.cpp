/*
 * Compares three-part version texts, copies a file through a temporary neighbour, and extracts the
 * version number from a PE or ELF executable. For the last, executableVersion wraps the open file
 * in a Probe with the size taken at that moment, tries PeFile first and falls back to elfVersion.
 * Both parsers hand the 52-byte block they find to fixedInfo, which turns it into text. They
 * answer None, Bad or Ok, while a read error stays in the Probe and outranks all three.
 */
#include "updater/version.h"

#include <array>
#include <charconv>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/io.h"
#include "base/text.h"
#include "platform/files.h"
#include "updater/model.h"

namespace kelvo {

namespace {

// Writes out only on success. The digit loop is needed because from_chars accepts a minus itself:
// "--5" loses one sign here, and the remaining "-5" would otherwise parse.
bool parsePart(std::string_view s, std::int64_t& out) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A part above 9223372036854775807 comes back as an out-of-range error and is refused instead of
  // wrapping.
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  // "-0" is zero and so not negative.
  if (negative && v != 0) return false;
  out = v;
  return true;
}

// Builds a key for comparison, not a path to open. Dots are resolved by text alone, so
// "/A/b/../c/" becomes "/a/c" even if b is a link.
std::string foldedPath(const std::string& p) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(p, ec);
  if (ec) abs = p;
  std::string s = abs.lexically_normal().string();
  // The size test keeps the root "/" from turning into an empty string.
  while (s.size() > 1 && s.back() == '/')
    s.pop_back();
  return lowerText(s);
}

}  // namespace

VersionParts versionParts(std::string_view text) {
  std::array<std::int64_t, 3> n{};
  std::size_t count = 0;
  while (true) {
    std::size_t dot = text.find('.');
    if (count == n.size()) return {};
    // Without a further dot, substr takes the whole rest. An empty part, as in "1..3" or an empty
    // text, fails inside parsePart.
    if (!parsePart(text.substr(0, dot), n[count])) return {};
    ++count;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  if (count != n.size()) return {};
  return {true, n[0], n[1], n[2]};
}

// Compares numbers, not text, so "1.10.0" is newer than "1.9.0". A false result does not tell an
// older version from an unreadable one.
bool newer(std::string_view a, std::string_view b) {
  VersionParts x = versionParts(a), y = versionParts(b);
  if (!x.valid || !y.valid) return false;
  if (x.major != y.major) return x.major > y.major;
  if (x.minor != y.minor) return x.minor > y.minor;
  return x.patch > y.patch;
}

Status copyFile(const std::string& source, const std::string& target) {
  // The text catches another spelling of one path, the file identity a link
  // or a second name of the source.
  if (foldedPath(source) == foldedPath(target) || TRY(platform::sameFile(source, target)))
    return fail("Исходный файл и результат совпадают");
  // A source that cannot be opened ends the call here, before any folder or temporary file is
  // made.
  FileReader in = TRY(FileReader::open(source));
  std::string dir = std::filesystem::path(target).parent_path().string();
  if (!dir.empty()) TRY(MakeFolders(dir, 0755));
  // A bare file name has no parent. Using "." keeps the temporary file in the target's own folder.
  if (dir.empty()) dir = ".";

  // The copy is written beside the target and renamed over it, so the target
  // is never seen half written and never written through: a link there is
  // replaced, not followed. A replaced file keeps its permission bits.
  const std::string temp = JoinPath(dir, ".kelvo-copy-" + randomDecimal());
  FileWriter out = TRY(FileWriter::create(temp, FileWriter::Mode::Exclusive, 0644));
  std::vector<char> buf(kStreamBufferSize);
  // The temporary file exists from here on, so errors are gathered in done; a TRY would return
  // past the removal below.
  Status done;
  if (auto copied = copyN(in, out, -1, buf); !copied) done = std::unexpected(copied.error());
  if (done) done = out.sync();
  // Closes even after a failed copy, but its status counts only if nothing failed before, so the
  // first error is the one reported.
  Status closed = out.close();
  if (done) done = closed;
  // Done before the rename, so the file does not appear under the target name with the wrong bits.
  // If the mode cannot be read, as for a target that does not exist yet, the mode from creation
  // stays.
  if (auto kept = platform::fileMode(target); done && kept) done = platform::setMode(temp, *kept);
  if (done) done = platform::renamePath(temp, target);
  if (!done) {
    (void)platform::removeFile(temp);
    return done;
  }
  // Follows the rename because it is the folder's changed entry that has to reach the disk.
  platform::syncFolder(dir);
  return {};
}

// ---------------------------------------------------------------------------
// Version inside an executable.

namespace {

// The same signature and size that version_info.cpp writes: 13 words of 4 bytes.
constexpr std::uint32_t kFixedInfoSignature = 0xFEEF04BD;
constexpr std::size_t kFixedInfoSize = 52;

const char kNoVersion[] = "EXE не содержит версии сборки Kelvo";
const char kBadVersion[] = "Некорректная версия EXE";

// Works byte by byte, so neither the host's byte order nor the alignment of p matters: 4D 5A gives
// 0x5A4D.
std::uint16_t le16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(le16(p)) | (static_cast<std::uint32_t>(le16(p + 2)) << 16);
}

// Random access to a file in which every read outside the file simply fails;
// an I/O error is kept so it can be passed on instead of "no version".
class Probe {
 public:
  // Keeps a reference, so the reader must outlive the Probe. The size is fixed here and bounds
  // later reads.
  Probe(FileReader& file, std::uint64_t size) : file_(file), size_(size) {}

  std::uint64_t size() const { return size_; }
  const std::optional<Error>& ioError() const { return ioError_; }

  // Reads exactly n bytes at off, or fails.
  bool read(std::uint64_t off, std::size_t n, unsigned char* out) {
    // Subtracts instead of adding off and n, which could wrap: with size 100, off 90 and n 20 the
    // test is 20 > 10. After one I/O error each further read fails too.
    if (ioError_ || off > size_ || n > size_ - off) return false;
    std::size_t done = 0;
    while (done < n) {
      auto r = file_.readAt(static_cast<std::int64_t>(off + done),
                            std::span<char>(reinterpret_cast<char*>(out) + done, n - done));
      if (!r) {
        ioError_ = std::move(r).error();
        return false;
      }
      // Without this exit the loop would not end. It is not kept as an I/O error.
      if (*r == 0) return false;  // the file shrank
      done += *r;
    }
    return true;
  }
  bool readBytes(std::uint64_t off, std::size_t n, std::vector<unsigned char>& out) {
    // Checked before resize, so a count read from the file cannot demand more memory than the file
    // is long.
    if (off > size_ || n > size_ - off) return false;
    out.resize(n);
    return read(off, n, out.data());
  }
  bool u16(std::uint64_t off, std::uint16_t& v) {
    unsigned char b[2];
    if (!read(off, 2, b)) return false;
    v = le16(b);
    return true;
  }
  bool u32(std::uint64_t off, std::uint32_t& v) {
    unsigned char b[4];
    if (!read(off, 4, b)) return false;
    v = le32(b);
    return true;
  }

 private:
  FileReader& file_;
  std::uint64_t size_;
  std::optional<Error> ioError_;
};

// The outcome of looking for the fixed-info block.
enum class Found { None, Bad, Ok };

Found fixedInfo(const unsigned char* p, std::size_t n, std::string& version) {
  if (n < kFixedInfoSize || le32(p) != kFixedInfoSignature) return Found::Bad;
  // Each word packs two numbers, the first in the upper half: ms 0x00010002 and ls 0x00030004 give
  // "1.2.3", and the 4 is dropped.
  std::uint32_t ms = le32(p + 8), ls = le32(p + 12);
  version =
      std::to_string(ms >> 16) + "." + std::to_string(ms & 0xFFFF) + "." + std::to_string(ls >> 16);
  return Found::Ok;
}

// PE/COFF layout.
constexpr std::uint32_t kPeSignature = 0x00004550;  // "PE\0\0"
constexpr std::size_t kCoffHeaderSize = 20;
constexpr std::size_t kSectionHeaderSize = 40;
constexpr std::uint16_t kMagicPe32 = 0x10B;
constexpr std::uint16_t kMagicPe32Plus = 0x20B;
constexpr std::uint32_t kResourceDirectory = 2;
constexpr std::uint32_t kTypeVersion = 16;
// Set in the second word of a directory entry that leads to another directory; the other 31 bits
// are an offset from the start of the resources.
constexpr std::uint32_t kSubdirectoryBit = 0x80000000;

// The field order matters: version() fills these by position from bytes 12, 8, 16 and 20 of a
// section header.
struct Section {
  std::uint32_t virtualAddress, virtualSize, rawSize, rawOffset;
};

// Follows the headers to the version resource. sections_ has to be filled before the first
// readRva, and version() appends without clearing, so one object serves one call.
class PeFile {
 public:
  explicit PeFile(Probe& f) : f_(f) {}

  Found version(std::string& out) {
    std::uint16_t mz = 0;
    std::uint32_t peOffset = 0, sig = 0;
    if (!f_.u16(0, mz) || mz != 0x5A4D || !f_.u32(0x3C, peOffset)) return Found::None;
    if (!f_.u32(peOffset, sig) || sig != kPeSignature) return Found::None;
    // Widened to 64 bits, so that sums with a peOffset near 4 GiB do not wrap.
    std::uint64_t coff = std::uint64_t{peOffset} + 4;
    std::uint16_t sectionCount = 0, optionalSize = 0, magic = 0;
    if (!f_.u16(coff + 2, sectionCount) || !f_.u16(coff + 16, optionalSize)) return Found::None;
    std::uint64_t optional = coff + kCoffHeaderSize;
    if (!f_.u16(optional, magic)) return Found::None;
    std::uint32_t countField, dirs;
    if (magic == kMagicPe32) {
      countField = 92;
      dirs = 96;
    } else if (magic == kMagicPe32Plus) {
      countField = 108;
      dirs = 112;
    } else {
      return Found::None;
    }
    std::uint32_t dirCount = 0, rsrcRva = 0, rsrcSize = 0;
    // An entry is 8 bytes, address then size. The resource entry is therefore at 96 + 16 = 112 for
    // PE32 and 112 + 16 = 128 for PE32+.
    std::uint32_t rsrcEntry = dirs + kResourceDirectory * 8;
    if (optionalSize < rsrcEntry + 8 || !f_.u32(optional + countField, dirCount) ||
        dirCount <= kResourceDirectory || !f_.u32(optional + rsrcEntry, rsrcRva) ||
        !f_.u32(optional + rsrcEntry + 4, rsrcSize) || rsrcRva == 0 || rsrcSize == 0)
      return Found::None;

    // The section table begins where the optional header ends by its own stated size, not by a
    // fixed one.
    std::uint64_t table = optional + optionalSize;
    std::vector<unsigned char> raw;
    if (!f_.readBytes(table, std::size_t{sectionCount} * kSectionHeaderSize, raw))
      return Found::None;
    for (std::size_t i = 0; i < sectionCount; ++i) {
      const unsigned char* s = raw.data() + i * kSectionHeaderSize;
      sections_.push_back({le32(s + 12), le32(s + 8), le32(s + 16), le32(s + 20)});
    }

    // Type 16, then the first name, then the first language.
    std::uint32_t node = 0;
    if (!findEntry(rsrcRva, 0, kTypeVersion, node) || !(node & kSubdirectoryBit))
      return Found::None;
    if (!firstEntry(rsrcRva, node & ~kSubdirectoryBit, node) || !(node & kSubdirectoryBit))
      return Found::None;
    if (!firstEntry(rsrcRva, node & ~kSubdirectoryBit, node) || (node & kSubdirectoryBit))
      return Found::None;

    unsigned char entry[16];
    // At the last level node is an offset within the resources. The address stored in the entry is
    // a full RVA instead, hence the offset 0 in the second read.
    if (!readRva(rsrcRva, node, sizeof entry, entry)) return Found::None;
    std::uint32_t dataRva = le32(entry), dataSize = le32(entry + 4);
    // Checked before the buffer is allocated, since the size comes from the file.
    if (dataSize == 0 || dataSize > kMaxVersionResource) return Found::None;
    std::vector<unsigned char> data(dataSize);
    if (!readRva(dataRva, 0, dataSize, data.data())) return Found::None;
    return versionInfo(data, out);
  }

 private:
  // Maps an RVA plus an offset to a file offset with n bytes of raw data
  // behind it, and reads them.
  bool readRva(std::uint32_t rva, std::uint32_t off, std::size_t n, unsigned char* out) {
    // With a section at 0x3000 whose raw data starts at 0x1200, rva 0x3000 plus off 0x10 is read
    // at file offset 0x1210.
    std::uint64_t at = std::uint64_t{rva} + off;
    for (const Section& s : sections_) {
      if (at < s.virtualAddress) continue;
      std::uint64_t delta = at - s.virtualAddress;
      if (delta >= s.rawSize) continue;
      // A read must end in the section it starts in; it is not continued into the next.
      if (n > s.rawSize - delta) return false;
      return f_.read(std::uint64_t{s.rawOffset} + delta, n, out);
    }
    return false;
  }

  // Reads a resource directory's entry count.
  bool entries(std::uint32_t base, std::uint32_t dir, std::uint32_t& count) {
    unsigned char head[16];
    if (!readRva(base, dir, sizeof head, head)) return false;
    count = std::uint32_t{le16(head + 12)} + le16(head + 14);
    return true;
  }

  // Entries are 8 bytes after a 16-byte header, so number 2 is at dir + 32. Named entries have the
  // top bit set in their first word and cannot match a small id.
  bool findEntry(std::uint32_t base, std::uint32_t dir, std::uint32_t id, std::uint32_t& node) {
    std::uint32_t count = 0;
    if (!entries(base, dir, count)) return false;
    for (std::uint32_t i = 0; i < count; ++i) {
      unsigned char e[8];
      if (!readRva(base, dir + 16 + i * 8, sizeof e, e)) return false;
      if (le32(e) == id) {
        node = le32(e + 4);
        return true;
      }
    }
    return false;
  }

  bool firstEntry(std::uint32_t base, std::uint32_t dir, std::uint32_t& node) {
    std::uint32_t count = 0;
    unsigned char e[8];
    if (!entries(base, dir, count) || count == 0 || !readRva(base, dir + 16, sizeof e, e))
      return false;
    node = le32(e + 4);
    return true;
  }

  // VS_VERSIONINFO: length, value length, type, the UTF-16 key
  // "VS_VERSION_INFO", padding to 32 bits, then VS_FIXEDFILEINFO.
  static Found versionInfo(const std::vector<unsigned char>& d, std::string& out) {
    static constexpr std::u16string_view kKey = u"VS_VERSION_INFO";
    // The key is 15 characters and a terminator, 32 bytes, so keyEnd is 38 and valueAt rounds up
    // to 40.
    constexpr std::size_t keyAt = 6, keyEnd = keyAt + (kKey.size() + 1) * 2;
    constexpr std::size_t valueAt = (keyEnd + 3) & ~std::size_t{3};
    if (d.size() < keyEnd) return Found::None;
    std::size_t length = le16(d.data());
    if (length < keyEnd || length > d.size()) return Found::None;
    // The bound includes the terminator, so a longer key with the same beginning is refused.
    for (std::size_t i = 0; i <= kKey.size(); ++i) {
      char16_t want = i < kKey.size() ? kKey[i] : u'\0';
      if (le16(d.data() + keyAt + i * 2) != want) return Found::None;
    }
    std::size_t valueLength = le16(d.data() + 2);
    // The key has matched, so an unusable value now means Bad, not None. Testing valueAt first
    // keeps the subtraction from wrapping.
    if (valueLength == 0 || valueAt > length || valueLength > length - valueAt) return Found::Bad;
    return fixedInfo(d.data() + valueAt, valueLength, out);
  }

  Probe& f_;
  std::vector<Section> sections_;
};

// ELF: the fixed-info block is the whole content of ".kelvo_version".
Found elfVersion(Probe& f, std::string& out) {
  unsigned char id[16];
  if (!f.read(0, sizeof id, id) || id[0] != 0x7F || id[1] != 'E' || id[2] != 'L' || id[3] != 'F')
    return Found::None;
  bool wide = id[4] == 2, big = id[5] == 2;
  if ((id[4] != 1 && id[4] != 2) || (id[5] != 1 && id[5] != 2)) return Found::None;
  // Reads n bytes in the file's own order. Big-endian 01 02 takes p[1] first, then p[0] shifted by
  // 8, giving 0x0102.
  auto num = [big](const unsigned char* p, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i)
      v |= std::uint64_t{p[big ? n - 1 - i : i]} << (8 * i);
    return v;
  };
  unsigned char h[64];
  if (!f.read(0, wide ? 64 : 52, h)) return Found::None;
  std::uint64_t shoff = wide ? num(h + 0x28, 8) : num(h + 0x20, 4);
  std::size_t shentsize = num(h + (wide ? 0x3A : 0x2E), 2);
  std::size_t shnum = num(h + (wide ? 0x3C : 0x30), 2);
  std::size_t shstrndx = num(h + (wide ? 0x3E : 0x32), 2);
  std::size_t minEntry = wide ? 64 : 40;
  // The last test also refuses a file without sections. An entry may be longer than minEntry:
  // shentsize is the stride, and only the known fields are read.
  if (shoff == 0 || shentsize < minEntry || shstrndx >= shnum) return Found::None;

  struct Sec {
    std::uint32_t name, type;
    std::uint64_t offset, size;
  };
  auto section = [&](std::size_t i, Sec& s) {
    unsigned char e[64];
    if (shoff > f.size() || i * shentsize > f.size() - shoff ||
        !f.read(shoff + i * shentsize, minEntry, e))
      return false;
    s.name = static_cast<std::uint32_t>(num(e, 4));
    s.type = static_cast<std::uint32_t>(num(e + 4, 4));
    s.offset = wide ? num(e + 24, 8) : num(e + 16, 4);
    s.size = wide ? num(e + 32, 8) : num(e + 20, 4);
    return true;
  };
  constexpr std::uint32_t kNoBits = 8;
  Sec names{};
  if (!section(shstrndx, names) || names.type == kNoBits) return Found::None;

  static constexpr std::string_view kName = ".kelvo_version";
  for (std::size_t i = 0; i < shnum; ++i) {
    Sec s{};
    if (!section(i, s)) return Found::None;
    // The name and its terminator, 15 bytes, must fit in what is left of the name table.
    if (s.name > names.size || kName.size() + 1 > names.size - s.name) continue;
    char name[kName.size() + 1];
    if (!f.read(names.offset + s.name, sizeof name, reinterpret_cast<unsigned char*>(name)))
      continue;
    if (std::string_view(name, kName.size()) != kName || name[kName.size()] != '\0') continue;
    if (s.type == kNoBits || s.size != kFixedInfoSize) return Found::Bad;
    unsigned char block[kFixedInfoSize];
    if (!f.read(s.offset, sizeof block, block)) return Found::None;
    // The block is little-endian whatever the ELF byte order, so it goes through fixedInfo, not
    // num.
    return fixedInfo(block, sizeof block, out);
  }
  return Found::None;
}

}  // namespace

Result<std::string> executableVersion(const std::string& path) {
  FileReader file = TRY(FileReader::open(path));
  std::int64_t size = TRY(file.size());
  Probe probe(file, static_cast<std::uint64_t>(size));
  std::string version;
  Found found = PeFile(probe).version(version);
  // Only None leads on to ELF; a PE file with a Bad block keeps that answer.
  if (found == Found::None && !probe.ioError()) found = elfVersion(probe, version);
  // Tested before found, because a failed read also shows up there as None.
  if (probe.ioError()) return fail(*probe.ioError());
  switch (found) {
    case Found::Ok:
      return version;
    case Found::Bad:
      return fail(kBadVersion);
    case Found::None:
      break;
  }
  return fail(kNoVersion);
}

}  // namespace kelvo
