/*
 * Checks how version texts are parsed and compared, how an executable file is copied over another,
 * and how a version is read out of PE and ELF files. The PE tests need no sample file: `buildPe`
 * assembles a minimal one from `PeOptions`, whose defaults are valid and whose fields each spoil
 * or vary one detail. The result goes to disk in a temporary folder and through
 * `executableVersion`, and `errorOf` turns the outcome into one string to compare. The copy tests
 * look at both source and target afterwards, since a refused or failed copy must leave existing
 * files as they were.
 */
#include "updater/version.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/files.h"
#include "support/temp_dir.h"

namespace kelvo {
namespace {

using testing::slurp;
using testing::TempDir;

// Given when no version block can be reached, whether the file is no executable at all or its
// structure is damaged.
const char kNoVersion[] = "EXE не содержит версии сборки Kelvo";
// Given when the block is found but its signature value is wrong.
const char kBadVersion[] = "Некорректная версия EXE";

// --- version texts ---------------------------------------------------------

TEST(VersionParts, Table) {
  struct Case {
    const char* text;
    bool valid;
    // Left out in the invalid rows, where they become zero and are not compared.
    std::int64_t major, minor, patch;
  };
  // A text needs exactly three numbers. Leading zeros and one sign are accepted, but the value may
  // not be negative: "-0.0.0" passes and "1.-2.3" does not. The largest signed 64-bit number is
  // accepted and one more is refused instead of wrapping round. Spaces, hex and a leading "v" are
  // refused.
  const Case cases[] = {
      {"1.2.3", true, 1, 2, 3},
      {"0.1.16", true, 0, 1, 16},
      {"01.2.3", true, 1, 2, 3},
      {"0.01.17", true, 0, 1, 17},
      {"+1.2.3", true, 1, 2, 3},
      {"-0.0.0", true, 0, 0, 0},
      {"9223372036854775807.0.0", true, INT64_MAX, 0, 0},
      {"9223372036854775808.0.0", false},
      {"1.2", false},
      {"1.2.3.4", false},
      {"1.2.3.", false},
      {".1.2", false},
      {"1..3", false},
      {"", false},
      {"..", false},
      {"1.-2.3", false},
      {"1.2.x", false},
      {"1.2.3a", false},
      {"1.+.3", false},
      {"1.2.++3", false},
      {" 1.2.3", false},
      {"1.2.3 ", false},
      {"1. 2.3", false},
      {"1.2.0x3", false},
      {"v1.2.3", false},
  };
  for (const Case& c : cases) {
    VersionParts v = versionParts(c.text);
    EXPECT_EQ(v.valid, c.valid) << c.text;
    // Also asks `v.valid`, so a row that was wrongly refused is reported once and not again for
    // its three numbers.
    if (c.valid && v.valid) {
      EXPECT_EQ(v.major, c.major) << c.text;
      EXPECT_EQ(v.minor, c.minor) << c.text;
      EXPECT_EQ(v.patch, c.patch) << c.text;
    }
  }
}

TEST(VersionNewer, Table) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  };
  // Parts are compared as numbers from the left, so "1.2.10" beats "1.2.9" although it sorts lower
  // as text, and "0.01.16" equals "0.1.16". If either side is not a valid version the answer is
  // false, even for "1.2.4" against "1.2".
  const Case cases[] = {
      {"1.2.4", "1.2.3", true},    {"1.2.3", "1.2.4", false},
      {"1.2.3", "1.2.3", false},   {"1.3.0", "1.2.99", true},
      {"2.0.0", "1.99.99", true},  {"1.2.10", "1.2.9", true},
      {"0.01.17", "0.1.16", true}, {"0.01.16", "0.1.16", false},
      {"+1.2.3", "1.2.2", true},   {"1.2.3.4", "1.2.3", false},
      {"1.2.4", "1.2", false},     {"x", "1.2.3", false},
      {"1.2.3", "", false},        {"", "", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(newer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

// --- copyFile --------------------------------------------------------------

TEST(CopyFile, CopiesIntoNewFoldersAndReplacesTarget) {
  TempDir dir;
  // The length is given because the literal contains a zero byte, at which the one-argument
  // constructor would stop: 6 + 1 + 4 + 1 = 12.
  std::string bytes("binary\0data\xff", 12);
  for (int i = 0; i < 20000; ++i)
    bytes += static_cast<char>(i * 7);
  std::string source = dir.write("src/app.exe", bytes);
  // Neither "out" nor "deep" exists yet, so the copy has to create both.
  std::string target = dir.file("out/deep/copy.exe");
  ASSERT_TRUE(copyFile(source, target));
  EXPECT_EQ(slurp(target), bytes);

  // An existing, longer target is replaced whole.
  dir.write("out/small.exe", std::string(100000, 'z'));
  // Five bytes over 100000: if the old content were merely overwritten from the start, a tail of
  // 'z' would remain.
  std::string small = dir.write("src/small.exe", "short");
  ASSERT_TRUE(copyFile(small, dir.file("out/small.exe")));
  EXPECT_EQ(slurp(dir.file("out/small.exe")), "short");
  EXPECT_EQ(slurp(source), bytes);
}

TEST(CopyFile, MissingSourceFailsWithoutCreatingTarget) {
  TempDir dir;
  auto r = copyFile(dir.file("absent.exe"), dir.file("out/copy.exe"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(Code::NotFound)) << r.error().message();
  EXPECT_FALSE(std::filesystem::exists(dir.file("out/copy.exe")));
}

TEST(CopyFile, RefusesTheSameFileInAnySpelling) {
  TempDir dir;
  std::string source = dir.write("Kelvo.exe", "keep me");
  std::filesystem::create_symlink(source, dir.file("link.exe"));
  // A relative link is resolved from the folder that holds it, not from the working directory of
  // the test.
  std::filesystem::create_symlink("Kelvo.exe", dir.file("relative-link.exe"));
  // A hard link has no path to follow; only the identity of the file itself shows that both names
  // are the same.
  std::filesystem::create_hard_link(source, dir.file("second-name.exe"));
  std::filesystem::create_directory_symlink(dir.path(), dir.file("alias"));
  // On a case-sensitive file system "KELVO.EXE" names no existing file, so the refusal has to come
  // from comparing names without regard to case. "sub" does not exist either, so "sub/.." must be
  // removed from the path as text.
  const std::string targets[] = {
      source,
      dir.file("KELVO.EXE"),
      dir.file("sub/../Kelvo.exe"),
      dir.file("./kelvo.exe"),
      dir.file("link.exe"),
      dir.file("relative-link.exe"),
      dir.file("second-name.exe"),
      dir.file("alias/Kelvo.exe"),
  };
  for (const std::string& t : targets) {
    auto r = copyFile(source, t);
    ASSERT_FALSE(r) << t;
    EXPECT_EQ(r.error().message(), "Исходный файл и результат совпадают") << t;
    // Read again after each attempt, because opening the target for writing before the comparison
    // would already have emptied the source.
    EXPECT_EQ(slurp(source), "keep me") << t;
  }
  // The other direction: a link as the source, the file itself as the target.
  auto r = copyFile(dir.file("link.exe"), source);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Исходный файл и результат совпадают");
  EXPECT_EQ(slurp(source), "keep me");
  // Names in other scripts fold the same way.
  for (auto [name, spelling] : {std::pair<const char*, const char*>{"Ωμέγα.exe", "ΩΜΈΓΑ.EXE"},
                                {"Клиент.exe", "кЛИЕНТ.exe"}}) {
    // Folding that knows ASCII alone would take these spellings for different files. The Greek
    // name also has an accented letter whose two cases must match.
    std::string other = dir.write(name, "keep me too");
    auto folded = copyFile(other, dir.file(spelling));
    ASSERT_FALSE(folded) << spelling;
    EXPECT_EQ(folded.error().message(), "Исходный файл и результат совпадают") << spelling;
    EXPECT_EQ(slurp(other), "keep me too") << spelling;
  }
}

TEST(CopyFile, ReplacesTheTargetWholeNeverWritingThroughIt) {
  TempDir dir;
  std::string source = dir.write("new.exe", "new build");

  // A link at the target is replaced by the copy; what it pointed at stays.
  std::string elsewhere = dir.write("elsewhere.exe", "someone else's file");
  std::filesystem::create_directories(dir.file("out"));
  std::filesystem::create_symlink(elsewhere, dir.file("out/linked.exe"));
  ASSERT_TRUE(copyFile(source, dir.file("out/linked.exe")));
  // Shows that the link itself was replaced. Writing through it would have kept the link and
  // changed `elsewhere.exe`.
  EXPECT_FALSE(std::filesystem::is_symlink(dir.file("out/linked.exe")));
  EXPECT_EQ(slurp(dir.file("out/linked.exe")), "new build");
  EXPECT_EQ(slurp(elsewhere), "someone else's file");

  // A replaced file keeps its permission bits.
  std::string runnable = dir.write("out/runnable.exe", "old build");
  // A mode that a newly created file would not normally get, so finding it afterwards shows that
  // it was carried over.
  ASSERT_TRUE(platform::setMode(runnable, 0750));
  ASSERT_TRUE(copyFile(source, runnable));
  EXPECT_EQ(slurp(runnable), "new build");
  EXPECT_EQ(platform::fileMode(runnable).value(), 0750u);

  // A copy that fails while reading (this process's memory file cannot be
  // read from its start) leaves the target as it was and nothing beside it.
  std::string kept = dir.write("kept/app.exe", "the previous copy");
  auto failed = copyFile("/proc/self/mem", kept);
  ASSERT_FALSE(failed);
  EXPECT_EQ(slurp(kept), "the previous copy");
  // A temporary file left behind by the failed copy would show up as a second name in this list.
  EXPECT_EQ(platform::listFolder(dir.file("kept")).value(), std::vector<std::string>{"app.exe"});
}

// --- executableVersion: a PE file built byte by byte ------------------------

struct PeOptions {
  // Selects the 64-bit layout (PE32+) or the 32-bit one, which differ in the size of the optional
  // header and the place of the data directories.
  bool pe32Plus = true;
  // Two 16-bit numbers per word, high half first: 0x00010002 gives 1 and 2, 0x00030004 gives 3 and
  // 4. The first three make "1.2.3"; the fourth is not part of the text.
  std::uint32_t fileVersionMs = 0x00010002, fileVersionLs = 0x00030004;
  std::uint32_t signature = 0xFEEF04BD;
  bool withResource = true;
  std::uint32_t resourceRva = 0x1000;  // as written in the data directory
  std::uint32_t versionSize = 0;       // 0: the true size
  std::uint32_t versionDataRva = 0;    // 0: the true address
  // The true count is 2. With 1 the version entry lies past the end of the list; with 0xFFFF the
  // list claims far more entries than the section holds.
  std::uint16_t rootIdEntries = 2;
  // 16 is the resource type of version information; another value leaves the tree whole but
  // without a version.
  std::uint32_t versionType = 16;
};

// A byte buffer that can be written at any offset in any order. Gaps are filled with zeros, so
// header fields that are never set read as zero.
class Bytes {
 public:
  void put16(std::size_t at, std::uint32_t v) { put(at, v, 2); }
  void put32(std::size_t at, std::uint32_t v) { put(at, v, 4); }
  void text(std::size_t at, std::string_view s) {
    grow(at + s.size());
    s.copy(b_.data() + at, s.size());
  }
  std::string& str() { return b_; }

 private:
  // Stores the lowest byte first, as PE files do: 0x8664 with two bytes becomes 64 86. Bits above
  // `n` bytes are dropped.
  void put(std::size_t at, std::uint32_t v, std::size_t n) {
    grow(at + n);
    for (std::size_t i = 0; i < n; ++i)
      b_[at + i] = static_cast<char>(v >> (8 * i));
  }
  // Only ever enlarges the buffer, so a write at a lower offset does not cut off what was written
  // further on.
  void grow(std::size_t n) {
    if (b_.size() < n) b_.resize(n, '\0');
  }
  std::string b_;
};

// DOS header, "PE\0\0", COFF header, optional header with 16 data
// directories, one ".rsrc" section at RVA 0x1000 / file offset 0x200 holding
// the tree: type 3 (a broken entry that must not be followed) and type 16 ->
// name 1 -> language 0x409 -> data entry -> VS_VERSIONINFO.
std::string buildPe(const PeOptions& o) {
  Bytes f;
  f.text(0, "MZ");
  // The field at 0x3C of the DOS header holds the offset of the "PE" signature.
  f.put32(0x3C, 0x40);
  f.text(0x40, std::string_view("PE\0\0", 4));
  // The COFF header follows the four signature bytes at 0x40 and is 20 bytes long, which puts the
  // optional header at 0x58.
  const std::size_t coff = 0x44, opt = coff + 20;
  // Fixed fields plus 16 directories of 8 bytes: 112 + 128 = 240, or 96 + 128 = 224.
  const std::uint32_t optSize = o.pe32Plus ? 240 : 224;
  f.put16(coff, o.pe32Plus ? 0x8664 : 0x14C);
  f.put16(coff + 2, 1);  // sections
  f.put16(coff + 16, optSize);
  f.put16(coff + 18, 0x22);
  f.put16(opt, o.pe32Plus ? 0x20B : 0x10B);
  const std::size_t dirs = opt + (o.pe32Plus ? 112 : 96);
  // The directory count is the last field before the directories, so it sits 4 bytes ahead of
  // them: 108 or 92.
  f.put32(opt + (o.pe32Plus ? 108 : 92), 16);
  const std::uint32_t rsrcRva = 0x1000, rsrcFile = 0x200;

  // The resource section's content, offsets relative to its start.
  Bytes r;
  // A resource directory has a 16-byte header with the count of id entries at offset 14; entries
  // of 8 bytes follow, an id and then an offset.
  r.put16(14, o.rootIdEntries);  // root: id entries
  r.put32(16, 3);
  // The top bit marks a subdirectory and the other bits are its offset, here far beyond the
  // section. Following it would read outside the data.
  r.put32(20, 0x80000000u | 0x7FFFFFF0u);
  r.put32(24, o.versionType);
  r.put32(28, 0x80000000u | 0x20);
  r.put16(0x20 + 14, 1);  // names
  r.put32(0x30, 1);
  r.put32(0x34, 0x80000000u | 0x38);
  r.put16(0x38 + 14, 1);  // languages
  r.put32(0x48, 0x409);
  // No top bit, so this points to a data entry and ends the walk.
  r.put32(0x4C, 0x50);  // data entry
  const std::uint32_t info = 0x60;
  // VS_VERSIONINFO with its key and the fixed-info block.
  std::u16string_view key = u"VS_VERSION_INFO";
  for (std::size_t i = 0; i < key.size(); ++i)
    r.put16(info + 6 + i * 2, key[i]);
  // 6 bytes of header, 30 of key, 2 of terminator and 2 of padding make 40, which keeps the fixed
  // block on a four-byte boundary.
  const std::uint32_t fixed = info + 40;
  const std::uint32_t words[13] = {o.signature,
                                   0x00010000,
                                   o.fileVersionMs,
                                   o.fileVersionLs,
                                   0x00050006,
                                   0x00070008,
                                   0x3F,
                                   0,
                                   0x00040004,
                                   1,
                                   0,
                                   0,
                                   0};
  for (std::size_t i = 0; i < 13; ++i)
    r.put32(fixed + i * 4, words[i]);
  const std::uint32_t infoSize = fixed + 52 - info;
  r.put16(info, infoSize);
  r.put16(info + 2, 52);
  // Unlike the offsets in the tree, this is an address in the loaded image: 0x1000 + 0x60 =
  // 0x1060, found in the file at 0x200 + 0x60 = 0x260.
  r.put32(0x50, o.versionDataRva ? o.versionDataRva : rsrcRva + info);
  r.put32(0x54, o.versionSize ? o.versionSize : infoSize);
  // The version block ends the section and the file.
  const auto rawSize = static_cast<std::uint32_t>(r.str().size());

  // The resource directory is number 2 in the table. When it is left out its entry stays zero,
  // though the section itself is still in the file.
  if (o.withResource) {
    f.put32(dirs + 2 * 8, o.resourceRva);
    f.put32(dirs + 2 * 8 + 4, static_cast<std::uint32_t>(r.str().size()));
  }
  const std::size_t sec = opt + optSize;
  f.text(sec, ".rsrc");
  // Virtual size, address, size in the file and offset in the file. A reader needs these four to
  // turn an image address into a file offset.
  f.put32(sec + 8, rawSize);
  f.put32(sec + 12, rsrcRva);
  f.put32(sec + 16, rawSize);
  f.put32(sec + 20, rsrcFile);
  f.put32(sec + 36, 0x40000040);
  f.text(rsrcFile, r.str());
  return f.str();
}

// The "ok: " prefix keeps a version apart from an error message, so one comparison covers both
// outcomes and prints whichever came.
std::string errorOf(const Result<std::string>& r) {
  return r ? "ok: " + *r : r.error().message();
}

TEST(ExecutableVersion, ReadsPeFileVersion) {
  TempDir dir;
  struct Case {
    bool pe32Plus;
    std::uint32_t ms, ls;
    const char* want;
  };
  // The halves must be treated as unsigned: 0xFFFF has to read as 65535, not as -1. The third row
  // has 0x0010 in the high half of the second word, which is 16.
  const Case cases[] = {
      {true, 0x00010002, 0x00030004, "1.2.3"},
      {false, 0x00010002, 0x00030004, "1.2.3"},
      {true, 0x00000001, 0x00100000, "0.1.16"},
      {true, 0xFFFFFFFF, 0xFFFFFFFF, "65535.65535.65535"},
  };
  for (const Case& c : cases) {
    PeOptions o;
    o.pe32Plus = c.pe32Plus;
    o.fileVersionMs = c.ms;
    o.fileVersionLs = c.ls;
    auto r = executableVersion(dir.write("app.exe", buildPe(o)));
    EXPECT_EQ(errorOf(r), std::string("ok: ") + c.want) << c.want << " pe32+=" << c.pe32Plus;
  }
}

TEST(ExecutableVersion, RejectsBrokenPeFiles) {
  TempDir dir;
  struct Case {
    const char* name;
    PeOptions options;
    const char* want;
  };
  // Starts from the valid defaults and applies one change, so a refusal can be traced to that
  // change.
  auto with = [](auto change) {
    PeOptions o;
    change(o);
    return o;
  };
  // Damage that keeps the block from being reached or read whole gives the "no version" message.
  // The last row alone reaches the block and finds its signature off by one, which gives the other
  // message.
  const Case cases[] = {
      {"no resource", with([](PeOptions& o) { o.withResource = false; }), kNoVersion},
      {"resource outside", with([](PeOptions& o) { o.resourceRva = 0x7FFFF000; }), kNoVersion},
      {"data outside", with([](PeOptions& o) { o.versionDataRva = 0xFFFFFF00; }), kNoVersion},
      {"size beyond section", with([](PeOptions& o) { o.versionSize = 0x10000; }), kNoVersion},
      {"size over cap", with([](PeOptions& o) { o.versionSize = 1048577; }), kNoVersion},
      {"no version type among many entries", with([](PeOptions& o) {
         o.rootIdEntries = 0xFFFF;
         o.versionType = 17;
       }),
       kNoVersion},
      {"only the broken type", with([](PeOptions& o) { o.rootIdEntries = 1; }), kNoVersion},
      {"wrong signature", with([](PeOptions& o) { o.signature = 0xFEEF04BC; }), kBadVersion},
  };
  for (const Case& c : cases) {
    auto r = executableVersion(dir.write("app.exe", buildPe(c.options)));
    EXPECT_EQ(errorOf(r), c.want) << c.name;
  }
}

TEST(ExecutableVersion, EveryTruncationHasNoVersion) {
  TempDir dir;
  std::string pe = buildPe({});
  // First shows that the whole file is readable; without this the loop would also pass on a file
  // that never had a version.
  ASSERT_TRUE(executableVersion(dir.write("full.exe", pe)));
  // The file is 0x200 + 188 = 700 bytes and ends with the version block, so even the cut to 699
  // bytes loses part of it. Shorter cuts end inside the tree, the section table or the headers,
  // and all must give the same message without a read past the end.
  for (std::size_t n = 0; n < pe.size(); ++n) {
    auto r = executableVersion(dir.write("cut.exe", pe.substr(0, n)));
    ASSERT_EQ(errorOf(r), kNoVersion) << "length " << n;
  }
}

// --- executableVersion: ELF files and errors --------------------------------

TEST(ExecutableVersion, ReadsTheBuiltLauncher) {
  auto r = executableVersion(KELVO_PLAYER_EXE);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, KELVO_EXPECTED_VERSION);
}

TEST(ExecutableVersion, FilesWithoutVersion) {
  TempDir dir;
  // The test program itself is an ELF file without the version section.
  const std::string files[] = {
      std::filesystem::read_symlink("/proc/self/exe").string(),
      dir.write("empty.exe", ""),
      dir.write("text.exe", "just some text, not an executable"),
  };
  // A file that opens but is empty, plain text or without a version is reported by message, unlike
  // one that cannot be opened.
  for (const std::string& f : files)
    EXPECT_EQ(errorOf(executableVersion(f)), kNoVersion) << f;
}

TEST(ExecutableVersion, OpenErrorIsPassedOn) {
  TempDir dir;
  auto r = executableVersion(dir.file("absent.exe"));
  ASSERT_FALSE(r);
  // The code of the failed open comes through and is not replaced by the "no version" message.
  EXPECT_TRUE(r.error().is(Code::NotFound)) << r.error().message();
}

}  // namespace
}  // namespace kelvo
