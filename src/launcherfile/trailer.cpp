#include "launcherfile/trailer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>

#include "base/base64.h"
#include "base/io.h"
#include "base/json.h"
#include "base/sha256.h"
#include "updater/rules.h"

namespace kelvo::launcherfile {

namespace {

const Error& errDamaged() {
  static const Error e("Повреждены встроенные настройки EXE");
  return e;
}

std::string digestOf(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.raw();
}

Status preadAll(int fd, char* p, std::size_t n, off_t at, const std::string& path) {
  while (n > 0) {
    ssize_t r = ::pread(fd, p, n, at);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return fail(sysError("read", path, errno));
    // The file shrank since its size was taken.
    if (r == 0) return fail(errDamaged());
    p += r;
    n -= static_cast<std::size_t>(r);
    at += r;
  }
  return {};
}

Status copyTemplate(std::istream& in, FileWriter& out) {
  // A stream that failed before we started (a template that did not open)
  // would otherwise pass as an empty template.
  if (!in) return fail("Не удалось прочитать шаблон EXE");
  auto buf = std::make_unique_for_overwrite<char[]>(256 * 1024);
  for (;;) {
    try {
      in.read(buf.get(), 256 * 1024);
    } catch (const std::exception&) {  // a stream the caller set to throw
      return fail("Не удалось прочитать шаблон EXE");
    }
    std::streamsize n = in.gcount();
    if (n > 0) TRY(out.write(std::string_view(buf.get(), static_cast<std::size_t>(n))));
    if (in.bad()) return fail("Не удалось прочитать шаблон EXE");
    if (!in) return {};  // end of the template
  }
}

}  // namespace

const Error& errNoSettings() {
  static const Error e("В EXE нет встроенных настроек", Code::NoSettings);
  return e;
}

Status Validate(std::string_view configUrl, std::string_view publicKey) {
  TRY(CheckURL(configUrl));
  auto key = base64Decode(publicKey);
  if (!key || key->size() != 32) return fail("Некорректный открытый ключ издателя");
  return {};
}

ReadResult Read(const std::string& path) {
  auto failed = [](Error e) { return ReadResult{{}, fail(std::move(e))}; };

  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failed(sysError("open", path, errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  struct stat st {};
  if (::fstat(fd, &st) != 0) return failed(sysError("stat", path, errno));
  if (st.st_size < static_cast<off_t>(kTrailerSize)) return failed(errNoSettings());

  char trailer[kTrailerSize];
  off_t trailerAt = st.st_size - static_cast<off_t>(kTrailerSize);
  if (auto s = preadAll(fd, trailer, kTrailerSize, trailerAt, path); !s) return failed(s.error());
  if (std::string_view(trailer + 36, kMagic.size()) != kMagic) return failed(errNoSettings());

  auto* b = reinterpret_cast<const unsigned char*>(trailer);
  std::uint32_t n = std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 |
                    std::uint32_t{b[3]} << 24;
  // Bounded before anything is allocated for it.
  if (n == 0 || n > kMaxRecord || static_cast<off_t>(n) > trailerAt) return failed(errDamaged());

  std::string text(n, '\0');
  if (auto s = preadAll(fd, text.data(), n, trailerAt - static_cast<off_t>(n), path); !s)
    return failed(s.error());
  if (digestOf(text) != std::string_view(trailer + 4, 32))
    return failed(Error("Встроенные настройки EXE не прошли проверку целостности"));

  Bootstrap record;
  if (auto s = json::parse(text, record); !s) return failed(s.error());
  Status valid = Validate(record.ConfigURL, record.PublicKey);
  return ReadResult{std::move(record), std::move(valid)};
}

Status Write(const std::string& path, std::istream& templ, std::string_view configUrl,
             std::string_view publicKey) {
  TRY(Validate(configUrl, publicKey));
  std::string text = json::compact(Bootstrap{std::string(configUrl), std::string(publicKey)});
  if (text.size() > kMaxRecord) return fail("Слишком большой адрес конфигурации");

  std::string parent = std::filesystem::path(path).parent_path().string();
  if (!parent.empty()) TRY(MakeFolders(parent, 0755));

  auto file = FileWriter::create(path, FileWriter::Mode::Exclusive, 0755);
  if (!file) {
    if (file.error().is(Code::Exists))
      return fail("Файл уже существует: %s. Выберите другую папку", path);
    return fail(file.error());
  }

  auto fill = [&]() -> Status {
    TRY(copyTemplate(templ, *file));
    TRY(file->write(text));
    auto n = static_cast<std::uint32_t>(text.size());
    std::string digest = digestOf(text);
    char trailer[kTrailerSize];
    for (int i = 0; i < 4; ++i)
      trailer[i] = static_cast<char>(n >> (8 * i));
    std::memcpy(trailer + 4, digest.data(), digest.size());
    std::memcpy(trailer + 36, kMagic.data(), kMagic.size());
    TRY(file->write(std::string_view(trailer, kTrailerSize)));
    TRY(file->sync());
    return {};
  };
  Status done = fill();
  Status closed = file->close();
  if (done && !closed) done = closed;
  if (!done) ::unlink(path.c_str());
  return done;
}

}  // namespace kelvo::launcherfile
