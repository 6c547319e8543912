/*
 * Appends the publisher's settings to a template executable and reads them back from the end of
 * the file. Write streams the template, then adds the JSON text and a trailer with its length,
 * digest and magic; Read starts at that trailer, finds the text through the length and checks the
 * digest before it parses. Both pass the address and key through Validate and hold the text to
 * kMaxRecord. Nothing may follow the trailer, since Read looks for it only in the last
 * kTrailerSize bytes.
 */
#include "launcherfile/trailer.h"

#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <vector>

#include "base/base64.h"
#include "base/io.h"
#include "base/json.h"
#include "base/sha256.h"
#include "platform/files.h"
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

// readAt may return fewer bytes than asked for, so this goes on until all n are there. Without the
// zero test a short file would keep it looping.
Status readAll(FileReader& file, char* p, std::size_t n, std::int64_t at) {
  while (n > 0) {
    std::size_t r = TRY(file.readAt(at, std::span<char>(p, n)));
    // The file shrank since its size was taken.
    if (r == 0) return fail(errDamaged());
    p += r;
    n -= r;
    at += static_cast<std::int64_t>(r);
  }
  return {};
}

constexpr std::string_view kTemplateUnreadable = "Не удалось прочитать шаблон EXE";

Status copyTemplate(std::istream& in, FileWriter& out) {
  // A stream that failed before we started (a template that did not open)
  // would otherwise pass as an empty template.
  if (!in) return fail(kTemplateUnreadable);
  auto buf = std::make_unique_for_overwrite<char[]>(kStreamBufferSize);
  for (;;) {
    try {
      in.read(buf.get(), kStreamBufferSize);
    } catch (const std::exception&) {  // a stream the caller set to throw
      return fail(kTemplateUnreadable);
    }
    // The last read normally falls short and sets the fail bit, so its bytes are written before
    // the state is tested. A 600 KiB template arrives as 256, 256 and 88 KiB; the third read
    // leaves the stream failed but not bad, which means the end.
    std::streamsize n = in.gcount();
    if (n > 0) TRY(out.write(std::string_view(buf.get(), static_cast<std::size_t>(n))));
    if (in.bad()) return fail(kTemplateUnreadable);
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

  auto file = FileReader::open(path);
  if (!file) return failed(file.error());
  auto size = file->size();
  if (!size) return failed(size.error());
  if (*size < static_cast<std::int64_t>(kTrailerSize)) return failed(errNoSettings());

  char trailer[kTrailerSize];
  // In a file of 1000 bytes the trailer starts at 948; with n = 100 the text fills bytes 848 to
  // 947.
  std::int64_t trailerAt = *size - static_cast<std::int64_t>(kTrailerSize);
  if (auto s = readAll(*file, trailer, kTrailerSize, trailerAt); !s) return failed(s.error());
  // Tested before the length: without the magic these bytes are ordinary program data, and the
  // file has no settings rather than damaged ones.
  if (std::string_view(trailer + 36, kMagic.size()) != kMagic) return failed(errNoSettings());

  // Read as unsigned, because a plain char of 0x80 or more can be negative and would spoil the
  // sum. The bytes 2C 01 00 00 give 44 + 256 = 300.
  auto* b = reinterpret_cast<const unsigned char*>(trailer);
  std::uint32_t n = std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 |
                    std::uint32_t{b[3]} << 24;
  // Bounded before anything is allocated for it.
  if (n == 0 || n > kMaxRecord || static_cast<std::int64_t>(n) > trailerAt)
    return failed(errDamaged());

  std::string text(n, '\0');
  if (auto s = readAll(*file, text.data(), n, trailerAt - static_cast<std::int64_t>(n)); !s)
    return failed(s.error());
  if (digestOf(text) != std::string_view(trailer + 4, 32))
    return failed(Error("Встроенные настройки EXE не прошли проверку целостности"));

  Bootstrap record;
  if (auto s = json::parse(text, record); !s) return failed(s.error());
  // Done before the record is moved out, since both arguments are views into its strings.
  Status valid = Validate(record.ConfigURL, record.PublicKey);
  return ReadResult{std::move(record), std::move(valid)};
}

Status Write(const std::string& path, std::istream& templ, std::string_view configUrl,
             std::string_view publicKey) {
  // Checked before the disk is touched, so a bad address or key leaves nothing to take back.
  TRY(Validate(configUrl, publicKey));
  std::string text = json::compact(Bootstrap{std::string(configUrl), std::string(publicKey)});
  if (text.size() > kMaxRecord) return fail("Слишком большой адрес конфигурации");

  // The missing folders above the file, deepest first: a failure takes away
  // again the ones this call made (any that something else filled since
  // stays).
  std::vector<std::string> missing;
  // For /a/b/c/x.exe with only /a present this collects /a/b/c, then /a/b. That order suits the
  // removal, because removeFolder takes only empty folders. The loop also ends at the root or, for
  // a relative path, at an empty parent.
  for (std::filesystem::path dir = std::filesystem::path(path).parent_path();
       !dir.empty() && dir != dir.parent_path(); dir = dir.parent_path()) {
    if (TRY(platform::fileInfo(dir.string(), platform::Links::Stat)).exists()) break;
    missing.push_back(dir.string());
  }
  auto failed = [&](std::unexpected<Error> e) -> Status {
    for (const std::string& dir : missing)
      (void)platform::removeFolder(dir);
    return e;
  };
  if (!missing.empty())
    if (Status made = MakeFolders(missing.front(), 0755); !made) return failed(fail(made.error()));

  auto file = FileWriter::create(path, FileWriter::Mode::Exclusive, 0755);
  // Only the new folders are taken back here, not path itself: under Exclusive a file found there
  // was not made by this call.
  if (!file) {
    if (file.error().is(Code::Exists))
      return failed(fail("Файл уже существует: %s. Выберите другую папку", path));
    return failed(fail(file.error()));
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
  // Closed whether or not fill succeeded, and before the file is removed. The first error is kept,
  // but a failed close alone also counts as a failure.
  Status closed = file->close();
  if (done && !closed) done = closed;
  if (!done) {
    (void)platform::removeFile(path);
    // Comes after the file is removed, because its folder has to be empty to go.
    return failed(fail(done.error()));
  }
  return {};
}

}  // namespace kelvo::launcherfile
