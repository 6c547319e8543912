/*
 * Decodes archives through pull-style readers and encodes them through push-style writers, each
 * over a stream the caller owns. The factories at the end choose the gzip or zstd class, run its
 * init, which must come before any other call, and hand it out behind its base interface. A reader
 * refills its input buffer only once the decoder has used it up; a writer passes on whatever the
 * encoder puts out at each step. Writers need a final close, since destroying one frees the
 * encoder without flushing it.
 */
#include "updater/compression.h"

#include <zlib.h>
#include <zstd.h>

#include <array>
#include <vector>

namespace kelvo {

namespace {

constexpr std::size_t kInputChunk = 64 * 1024;
constexpr int kZstdMaxWindowLog = 26;  // 64 MiB of window memory at most

// Levels matter only for writing: the readers here never consult this table.
constexpr std::array<CompressionPreset, 8> kPresets{{
    {"", false, 1, ".gz", 1, ""},
    {"gzip-1", false, 1, ".gz", 1, ""},
    {"gzip-6", false, 6, ".gz", 1, ""},
    {"gzip-9", false, 9, ".gz", 1, ""},
    {"zstd-fast", true, 1, ".zst", 2, "zstd"},
    {"zstd-balanced", true, 3, ".zst", 2, "zstd"},
    {"zstd-small", true, 7, ".zst", 2, "zstd"},
    {"zstd-max", true, 11, ".zst", 2, "zstd"},
}};

// zlib may leave `msg` null, for instance when memory runs out, so the text then comes from the
// return code.
Error gzipError(const z_stream& zs, int rc) {
  const char* what = zs.msg ? zs.msg : (rc == Z_MEM_ERROR ? "out of memory" : "stream error");
  return Error(std::string("gzip: ") + what);
}

class GzipReader : public Reader {
 public:
  explicit GzipReader(Reader& src) : src_(src), in_(kInputChunk) {}
  ~GzipReader() override {
    if (init_) inflateEnd(&zs_);
  }
  Status init() {
    // 15 is the largest window, 32 KiB; adding 16 makes zlib accept only the gzip wrapper, so raw
    // deflate or zlib data fails.
    if (inflateInit2(&zs_, 15 + 16) != Z_OK) return fail("gzip: не удалось создать декодер");
    init_ = true;
    return {};
  }

  // Returns 0 only for an empty `buf` or at the end of the data; otherwise it loops until there is
  // output or an error.
  Result<std::size_t> read(std::span<char> buf) override {
    if (buf.empty() || done_) return 0;
    zs_.next_out = reinterpret_cast<Bytef*>(buf.data());
    // zlib counts in 32 bits, so one call fills at most 1 GiB of a larger buffer.
    zs_.avail_out = static_cast<uInt>(std::min<std::size_t>(buf.size(), 1u << 30));
    for (;;) {
      if (zs_.avail_in == 0 && !eof_) {
        std::size_t n = TRY(src_.read(std::span<char>(in_.data(), in_.size())));
        if (n == 0)
          eof_ = true;
        else {
          zs_.next_in = reinterpret_cast<Bytef*>(in_.data());
          zs_.avail_in = static_cast<uInt>(n);
        }
      }
      // A member has ended, but the data may go on: two gzip files joined together decode as one
      // stream. Only the end of the source here is a proper end.
      if (betweenMembers_) {
        if (zs_.avail_in == 0) {
          if (!eof_) continue;
          done_ = true;
          return produced(buf);
        }
        // More bytes after a member: they must form another member.
        inflateReset(&zs_);
        betweenMembers_ = false;
      }
      // No input is left and the member is unfinished. Bytes already decoded go out first, and the
      // next call reports the error. An empty source fails here too.
      if (zs_.avail_in == 0 && eof_ && !outputFull_) {
        if (produced(buf) > 0) return produced(buf);
        return fail("gzip: неожиданный конец сжатых данных");
      }
      int rc = inflate(&zs_, Z_NO_FLUSH);
      outputFull_ = zs_.avail_out == 0;
      // Z_BUF_ERROR only means no progress was possible, as when the last call filled the buffer
      // exactly and nothing was held back. `outputFull_` is then false, so the next pass asks for
      // input or finds the end.
      if (rc == Z_STREAM_END)
        betweenMembers_ = true;
      else if (rc != Z_OK && rc != Z_BUF_ERROR)
        return fail(gzipError(zs_, rc));
      if (zs_.avail_out == 0) return produced(buf);
      // Hands over what is ready instead of waiting on the source for more.
      if (produced(buf) > 0 && zs_.avail_in == 0 && !betweenMembers_) return produced(buf);
    }
  }

 private:
  std::size_t produced(std::span<char> buf) const {
    return static_cast<std::size_t>(reinterpret_cast<char*>(zs_.next_out) - buf.data());
  }
  Reader& src_;
  std::vector<char> in_;
  // zlib's inner state points back at this struct, so the object must not move after init.
  z_stream zs_{};
  bool init_ = false;
  bool eof_ = false;
  bool betweenMembers_ = false;
  bool outputFull_ = false;  // the decoder may hold output without new input
  bool done_ = false;
};

class ZstdReader : public Reader {
 public:
  explicit ZstdReader(Reader& src) : src_(src), in_(ZSTD_DStreamInSize()) {}
  ~ZstdReader() override { ZSTD_freeDCtx(dctx_); }
  Status init() {
    dctx_ = ZSTD_createDCtx();
    if (!dctx_) return fail("zstd: не удалось создать декодер");
    // A frame that needs a larger window, say 2^27 bytes (128 MiB), is refused with an error while
    // decoding, so an archive cannot demand unbounded memory.
    ZSTD_DCtx_setParameter(dctx_, ZSTD_d_windowLogMax, kZstdMaxWindowLog);
    return {};
  }

  Result<std::size_t> read(std::span<char> buf) override {
    if (buf.empty() || done_) return 0;
    ZSTD_outBuffer out{buf.data(), buf.size(), 0};
    for (;;) {
      if (input_.pos == input_.size && !eof_) {
        std::size_t n = TRY(src_.read(std::span<char>(in_.data(), in_.size())));
        if (n == 0)
          eof_ = true;
        else {
          input_ = ZSTD_inBuffer{in_.data(), n, 0};
          sawInput_ = true;
        }
      }
      if (input_.pos == input_.size && eof_ && !outputFull_) {
        if (out.pos > 0) return out.pos;
        // The stream may end only after a complete frame.
        if (last_ != 0 || !sawInput_) return fail("zstd: неожиданный конец сжатых данных");
        done_ = true;
        return 0;
      }
      // Moves on to a following frame by itself, with no reset as gzip needs.
      std::size_t r = ZSTD_decompressStream(dctx_, &out, &input_);
      if (ZSTD_isError(r)) return fail(std::string("zstd: ") + ZSTD_getErrorName(r));
      last_ = r;
      outputFull_ = out.pos == out.size;
      if (out.pos == out.size) return out.pos;
      if (out.pos > 0 && input_.pos == input_.size) return out.pos;
    }
  }

 private:
  Reader& src_;
  std::vector<char> in_;
  ZSTD_inBuffer input_{nullptr, 0, 0};
  ZSTD_DCtx* dctx_ = nullptr;
  // The decoder's latest return value: 0 once a frame is fully decoded and flushed. It starts at 1
  // so that no frame counts as complete before one has been decoded.
  std::size_t last_ = 1;
  bool eof_ = false;
  bool sawInput_ = false;
  bool outputFull_ = false;
  bool done_ = false;
};

class GzipWriter : public ClosableWriter {
 public:
  explicit GzipWriter(Writer& out) : out_(out), buf_(kInputChunk) {}
  ~GzipWriter() override {
    if (init_) deflateEnd(&zs_);
  }
  Status init(int level) {
    if (deflateInit2(&zs_, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      return fail("gzip: не удалось создать кодировщик");
    init_ = true;
    return {};
  }
  // Returns once the encoder has taken all of `data`, which need not outlive the call. The encoder
  // may keep output back, so `out_` can receive nothing until a later write or close.
  Status write(std::string_view data) override {
    if (closed_) return fail("gzip: запись после закрытия");
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs_.avail_in = static_cast<uInt>(data.size());
    while (zs_.avail_in > 0)
      TRY(pump(Z_NO_FLUSH));
    return {};
  }
  // Writes the remaining data and the gzip trailer, leaving `out_` itself open. With no write
  // before it, this still produces a valid empty archive.
  Status close() override {
    if (closed_) return {};
    closed_ = true;
    zs_.avail_in = 0;
    for (;;) {
      // One pass yields at most one buffer, 64 KiB, so a longer tail takes several; Z_STREAM_END
      // marks the last.
      int rc = TRY(pump(Z_FINISH));
      if (rc == Z_STREAM_END) return {};
    }
  }

 private:
  Result<int> pump(int flush) {
    // The whole buffer is free again at each step, because the previous step wrote out all it
    // held.
    zs_.next_out = reinterpret_cast<Bytef*>(buf_.data());
    zs_.avail_out = static_cast<uInt>(buf_.size());
    int rc = deflate(&zs_, flush);
    if (rc == Z_STREAM_ERROR) return fail(gzipError(zs_, rc));
    std::size_t n = buf_.size() - zs_.avail_out;
    if (n > 0) TRY(out_.write(std::string_view(buf_.data(), n)));
    return rc;
  }
  Writer& out_;
  std::vector<char> buf_;
  z_stream zs_{};
  bool init_ = false;
  bool closed_ = false;
};

class ZstdWriter : public ClosableWriter {
 public:
  explicit ZstdWriter(Writer& out) : out_(out), buf_(ZSTD_CStreamOutSize()) {}
  ~ZstdWriter() override { ZSTD_freeCCtx(cctx_); }
  Status init(int level) {
    cctx_ = ZSTD_createCCtx();
    if (!cctx_) return fail("zstd: не удалось создать кодировщик");
    // One thread and a content checksum: the same input always gives the
    // same bytes, and readers can check the whole frame.
    ZSTD_CCtx_setParameter(cctx_, ZSTD_c_compressionLevel, level);
    ZSTD_CCtx_setParameter(cctx_, ZSTD_c_checksumFlag, 1);
    // 0 workers compresses inside the calling thread.
    ZSTD_CCtx_setParameter(cctx_, ZSTD_c_nbWorkers, 0);
    return {};
  }
  Status write(std::string_view data) override {
    if (closed_) return fail("zstd: запись после закрытия");
    ZSTD_inBuffer in{data.data(), data.size(), 0};
    while (in.pos < in.size)
      TRY(pump(in, ZSTD_e_continue));
    return {};
  }
  // Ends the frame with its checksum; without it a reader finds the data cut short.
  Status close() override {
    if (closed_) return {};
    closed_ = true;
    ZSTD_inBuffer in{nullptr, 0, 0};
    for (;;) {
      // The result is the least number of bytes still to flush, so only 0 means the frame is
      // complete.
      std::size_t left = TRY(pump(in, ZSTD_e_end));
      if (left == 0) return {};
    }
  }

 private:
  Result<std::size_t> pump(ZSTD_inBuffer& in, ZSTD_EndDirective mode) {
    ZSTD_outBuffer out{buf_.data(), buf_.size(), 0};
    // Advances `in.pos` by what was consumed, which is how write knows when to stop.
    std::size_t r = ZSTD_compressStream2(cctx_, &out, &in, mode);
    if (ZSTD_isError(r)) return fail(std::string("zstd: ") + ZSTD_getErrorName(r));
    if (out.pos > 0) TRY(out_.write(std::string_view(buf_.data(), out.pos)));
    return r;
  }
  Writer& out_;
  std::vector<char> buf_;
  ZSTD_CCtx* cctx_ = nullptr;
  bool closed_ = false;
};

}  // namespace

Result<CompressionPreset> findPreset(std::string_view name) {
  for (const auto& p : kPresets) {
    if (p.name == name) {
      // Works on a copy, as the table is constant: an empty name is answered with the preset named
      // "gzip-1".
      CompressionPreset found = p;
      if (name.empty()) found.name = "gzip-1";
      return found;
    }
  }
  return fail("Неизвестный режим сжатия");
}

// An empty codec means gzip. The reader keeps a reference to `compressed`, which must outlive it.
Result<std::unique_ptr<Reader>> archiveReader(Reader& compressed, std::string_view codec) {
  if (codec.empty() || codec == "gzip") {
    auto r = std::make_unique<GzipReader>(compressed);
    TRY(r->init());
    return std::unique_ptr<Reader>(std::move(r));
  }
  if (codec == "zstd") {
    auto r = std::make_unique<ZstdReader>(compressed);
    TRY(r->init());
    return std::unique_ptr<Reader>(std::move(r));
  }
  return fail("Неподдерживаемый формат архива; обновите лаунчер");
}

// An unknown preset fails before any encoder is made. `out` is kept by reference and must outlive
// the writer; for example, "zstd-small" gives a ZstdWriter at level 7.
Result<std::unique_ptr<ClosableWriter>> compressionWriter(Writer& out, std::string_view preset) {
  CompressionPreset p = TRY(findPreset(preset));
  if (p.zstd) {
    auto w = std::make_unique<ZstdWriter>(out);
    TRY(w->init(p.level));
    return std::unique_ptr<ClosableWriter>(std::move(w));
  }
  auto w = std::make_unique<GzipWriter>(out);
  TRY(w->init(p.level));
  return std::unique_ptr<ClosableWriter>(std::move(w));
}

}  // namespace kelvo
