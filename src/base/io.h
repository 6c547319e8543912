// Byte streams: readers and writers with errors as values, files, and copy.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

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

class FileReader : public Reader {
 public:
  static Result<FileReader> open(const std::string& path);
  FileReader(FileReader&& o) noexcept;
  FileReader& operator=(FileReader&& o) noexcept;
  ~FileReader() override;
  Result<std::size_t> read(std::span<char> buf) override;
  int fd() const { return fd_; }

 private:
  FileReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

class FileWriter : public ClosableWriter {
 public:
  enum class Mode { Truncate, Exclusive };
  static Result<FileWriter> create(const std::string& path, Mode mode = Mode::Truncate,
                                   unsigned perms = 0644);
  FileWriter(FileWriter&& o) noexcept;
  FileWriter& operator=(FileWriter&& o) noexcept;
  ~FileWriter() override;  // closes without reporting; call close() to see errors
  Status write(std::string_view data) override;
  Status sync();
  Status close() override;
  const std::string& path() const { return path_; }

 private:
  FileWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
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

// Copies at most `limit` bytes (all when negative) from r to w through buf;
// returns the number of bytes copied.
Result<std::int64_t> copyN(Reader& r, Writer& w, std::int64_t limit, std::span<char> buf);

}  // namespace kelvo
