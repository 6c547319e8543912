/*
 * Checks that archiveReader gives back the bytes compressionWriter was fed, and that damaged or
 * unsupported input ends in an error instead of short output. The helpers carry the data: sample
 * makes it, compress pushes it in chunks into an in-memory StringWriter, and decompress pulls it
 * back through a StringReader in small reads. The damage tests start from a good archive, alter a
 * copy and expect reading it to fail. One archive is made with libzstd directly, so that the test
 * sets the parameters itself.
 */
#include "updater/compression.h"

#include <zstd.h>

#include <gtest/gtest.h>

#include <random>

namespace kelvo {
namespace {

// The same n and seed give the same bytes on each run, since the standard fixes the sequence of
// std::mt19937. Blocks of 4096 alternate, patterned first: sample(5000) is 4096 patterned bytes
// and then 904 random ones.
std::string sample(std::size_t n, unsigned seed = 1) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  // Half random, half repetitive, so both literal and match paths run.
  for (std::size_t i = 0; i < n; ++i)
    s[i] = (i / 4096) % 2 ? static_cast<char>(gen()) : static_cast<char>('a' + i % 7);
  return s;
}

std::string compress(std::string_view data, std::string_view preset, std::size_t chunk = 7000) {
  StringWriter out;
  auto w = compressionWriter(out, preset);
  EXPECT_TRUE(w) << preset;
  for (std::size_t i = 0; i < data.size(); i += chunk)
    EXPECT_TRUE((*w)->write(data.substr(i, chunk)));
  // close must come before out.out is taken, because it finishes the archive. For empty data the
  // loop above runs zero times and this is the only call on the writer.
  EXPECT_TRUE((*w)->close());
  return out.out;
}

// Reads everything with a small buffer to exercise partial reads.
Result<std::string> decompress(std::string_view data, std::string_view codec,
                               std::size_t bufSize = 1000) {
  StringReader src(data);
  auto r = TRY(archiveReader(src, codec));
  std::string out;
  std::vector<char> buf(bufSize);
  for (;;) {
    std::size_t n = TRY(r->read(buf));
    // A read of 0 bytes is the end of the data. An error leaves through TRY instead, so a caller
    // does not get the part decoded before the damage.
    if (n == 0) return out;
    out.append(buf.data(), n);
  }
}

TEST(Compression, EveryPresetRoundTripsDeterministically) {
  const std::string data = sample(300000);
  const char* presets[] = {"",          "gzip-1",        "gzip-6",     "gzip-9",
                           "zstd-fast", "zstd-balanced", "zstd-small", "zstd-max"};
  for (const char* preset : presets) {
    auto p = findPreset(preset).value();
    std::string a = compress(data, preset);
    // The 300000 bytes go in as 43 writes the first time and as 5 the second.
    EXPECT_EQ(a, compress(data, preset, 65536)) << preset;  // independent of write sizes
    EXPECT_LT(a.size(), data.size());
    auto back = decompress(a, p.entryCompression);
    ASSERT_TRUE(back) << preset << ": " << back.error().message();
    EXPECT_EQ(*back, data) << preset;
    // An empty input still makes a valid, non-empty object.
    std::string empty = compress("", preset);
    EXPECT_FALSE(empty.empty());
    EXPECT_EQ(decompress(empty, p.entryCompression).value(), "");
  }
  EXPECT_EQ(findPreset("").value().name, "gzip-1");
  EXPECT_EQ(findPreset("zstd-small").value().schema, 2);
  // Names must match exactly: a codec without a level, another letter case or a level outside the
  // list is refused.
  for (const char* bad : {"gzip", "zstd", "ZSTD-fast", "gzip-5"}) {
    ASSERT_FALSE(findPreset(bad));
    EXPECT_EQ(findPreset(bad).error().message(), "Неизвестный режим сжатия");
    StringWriter out;
    EXPECT_FALSE(compressionWriter(out, bad));
  }
}

TEST(Compression, GzipMembersAndDamage) {
  std::string a = sample(5000, 2), b = sample(70000, 3);
  std::string joined = compress(a, "gzip-6") + compress(b, "gzip-1");
  EXPECT_EQ(decompress(joined, "gzip").value(), a + b);
  EXPECT_EQ(decompress(joined, "", 1 << 20).value(), a + b);

  std::string one = compress(a, "gzip-6");
  std::string badCrc = one;
  // A gzip member ends with four CRC bytes and then four length bytes. Size minus 6 falls in the
  // first group and size minus 2 in the second, so each copy breaks one check alone.
  badCrc[badCrc.size() - 6] ^= 1;  // CRC-32 of the trailer
  std::string badLen = one;
  badLen[badLen.size() - 2] ^= 1;  // length of the trailer
  std::string badHeader = one;
  badHeader[0] = 'x';
  struct Case {
    const char* name;
    std::string data;
  } cases[] = {{"crc", badCrc},       {"length", badLen},
               {"header", badHeader}, {"truncated", one.substr(0, one.size() - 3)},
               {"empty", ""},         {"garbage after member", one + "xyz"}};
  for (const auto& c : cases) {
    auto r = decompress(c.data, "");
    EXPECT_FALSE(r) << c.name;
  }
  // A bad header fails on the first read, before any output.
  StringReader src(badHeader);
  // Opening succeeds even with the broken header, as value() needs; the error waits for the read.
  auto r = archiveReader(src, "gzip").value();
  std::vector<char> buf(100);
  EXPECT_FALSE(r->read(buf));
}

TEST(Compression, ZstdLimitsAndDamage) {
  std::string data = sample(200000, 4);
  std::string z = compress(data, "zstd-balanced");
  std::string badSum = z;
  badSum[badSum.size() - 1] ^= 1;  // content checksum
  EXPECT_FALSE(decompress(badSum, "zstd"));
  EXPECT_FALSE(decompress(z.substr(0, z.size() / 2), "zstd"));
  EXPECT_FALSE(decompress("", "zstd"));
  EXPECT_FALSE(decompress("not zstd at all", "zstd"));
  // Two frames read as one stream.
  EXPECT_EQ(decompress(z + compress("tail", "zstd-fast"), "zstd").value(), data + "tail");

  // A frame that declares a 128 MiB window is refused.
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, 27);
  std::string big(ZSTD_compressBound(data.size()) + 64, '\0');
  ZSTD_outBuffer out{big.data(), big.size(), 0};
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  // A return of 0 means the frame is complete and flushed; the output buffer is sized by
  // ZSTD_compressBound so that one call is enough.
  ASSERT_EQ(ZSTD_compressStream2(cctx, &out, &in, ZSTD_e_end), 0u);
  ZSTD_freeCCtx(cctx);
  big.resize(out.pos);
  auto r = decompress(big, "zstd");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("zstd"), std::string::npos);
}

TEST(Compression, UnknownCodec) {
  StringReader src("x");
  auto r = archiveReader(src, "lz4");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Неподдерживаемый формат архива; обновите лаунчер");
}

}  // namespace
}  // namespace kelvo
