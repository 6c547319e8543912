// Byte streams: readers and writers with errors as values, readers that stop
// with their operation, and copy. Files are in platform/files.h.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace kelvo {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to buf.size() bytes; 0 means the end of the stream.
  virtual Result<std::size_t> read(std::span<char> buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data, or fails.
  virtual Status write(std::string_view data) = 0;
};

// A writer whose stream must be ended explicitly (compressors, files).
class ClosableWriter : public Writer {
 public:
  virtual Status close() = 0;
};

class StringReader : public Reader {
 public:
  explicit StringReader(std::string_view s) : s_(s) {}
  Result<std::size_t> read(std::span<char> buf) override;

 private:
  std::string_view s_;
};

class StringWriter : public Writer {
 public:
  Status write(std::string_view data) override {
    out.append(data);
    return {};
  }
  std::string out;
};

// A reader that stops once its operation is cancelled: every read first asks
// the context and, when it has ended, fails with its error and reads nothing.
class ContextReader : public Reader {
 public:
  // Reads up to n bytes into buf and returns how many; 0 at the end.
  using ReadFn = std::function<Result<std::size_t>(char* buf, std::size_t n)>;

  ContextReader(Ctx ctx, ReadFn inner) : ctx_(std::move(ctx)), inner_(std::move(inner)) {}

  Result<std::size_t> read(char* buf, std::size_t n) {
    TRY(ctx_.check());
    return inner_(buf, n);
  }
  Result<std::size_t> read(std::span<char> buf) override { return read(buf.data(), buf.size()); }

 private:
  Ctx ctx_;
  ReadFn inner_;
};

inline ContextReader contextReader(const Ctx& ctx, ContextReader::ReadFn inner) {
  return ContextReader(ctx, std::move(inner));
}

// Wraps a stream that must outlive the returned reader.
inline ContextReader contextReader(const Ctx& ctx, Reader& inner) {
  return ContextReader(
      ctx, [&inner](char* buf, std::size_t n) { return inner.read(std::span<char>(buf, n)); });
}

// Copies at most `limit` bytes (all when negative) from r to w through buf;
// returns the number of bytes copied.
Result<std::int64_t> copyN(Reader& r, Writer& w, std::int64_t limit, std::span<char> buf);

}  // namespace kelvo
