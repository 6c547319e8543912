// Object codecs: gzip and Zstandard readers for downloaded objects and the
// packer's deterministic compressors.
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"
#include "base/io.h"

namespace kelvo {

struct CompressionPreset {
  std::string_view name;              // as stored in manifests ("gzip-1" for the empty preset)
  bool zstd;                          // codec: Zstandard or gzip
  int level;                          // encoder level
  std::string_view extension;         // ".zst" or ".gz"
  int schema;                         // manifest schema the objects need
  std::string_view entryCompression;  // File.Compression of the entries
};

// The preset of a pack request; "Неизвестный режим сжатия" for any other name.
Result<CompressionPreset> findPreset(std::string_view name);

// A reader of the decompressed bytes of `compressed` for a codec name of a
// manifest entry (empty or "gzip", "zstd"). Destroying it releases the
// decoder but leaves `compressed` open.
Result<std::unique_ptr<Reader>> archiveReader(Reader& compressed, std::string_view codec);

// A compressing writer into `out` for a preset; close() ends the stream but
// does not close `out`. Equal input and preset give equal bytes.
Result<std::unique_ptr<ClosableWriter>> compressionWriter(Writer& out, std::string_view preset);

}  // namespace kelvo
