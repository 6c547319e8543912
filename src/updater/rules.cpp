#include "updater/rules.h"

#include "base/text.h"
#include "base/utf8.h"
#include "platform/files.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace kelvo {

namespace {

constexpr std::string_view kReservedName = "Зарезервированное имя: %s";
constexpr std::string_view kBadAddress = "Некорректный адрес загрузки";
constexpr std::string_view kNeedHTTPS = "Для удалённых обновлений нужен HTTPS";

// ---- text ----

bool isSpace(char32_t c) {
  return (c >= '\t' && c <= '\r') || c == ' ' || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    Rune r = decodeRune(s, 0);
    if (!isSpace(r.cp)) break;
    s.remove_prefix(r.len);
  }
  while (!s.empty()) {
    std::size_t cut = 0;
    for (std::size_t k = 1; k <= 3 && k <= s.size() && !cut; ++k) {
      Rune r = decodeRune(s, s.size() - k);
      if (r.len == k && isSpace(r.cp)) cut = k;
    }
    if (!cut) break;
    s.remove_suffix(cut);
  }
  return s;
}

// ---- globs ----

// Every "[" must be closed; a pattern with an open class matches nothing as
// a glob. The first "]" after "[" (and an optional "^") closes the class.
bool classesClosed(std::string_view pat) {
  for (std::size_t i = 0; i < pat.size(); ++i) {
    if (pat[i] != '[') continue;
    std::size_t j = i + 1;
    if (j < pat.size() && pat[j] == '^') ++j;
    std::size_t close = pat.find(']', j);
    if (close == std::string_view::npos) return false;
    i = close;
  }
  return true;
}

// Whether c is in the class starting at pat[at] == '['; next receives the
// position after its "]". The class is known to be closed.
bool inClass(std::string_view pat, std::size_t at, char32_t c, std::size_t& next) {
  std::size_t i = at + 1;
  bool negate = pat[i] == '^';
  if (negate) ++i;
  bool found = false;
  while (pat[i] != ']') {
    Rune lo = decodeRune(pat, i);
    i += lo.len;
    char32_t hi = lo.cp;
    if (pat[i] == '-' && pat[i + 1] != ']') {
      Rune r = decodeRune(pat, i + 1);
      hi = r.cp;
      i += 1 + r.len;
    }
    if (c >= lo.cp && c <= hi) found = true;
  }
  next = i + 1;
  return found != negate;
}

// Glob match of the whole text. Every token but "*" consumes exactly one
// character, so remembering only the last star is enough: the time is at
// most the product of the lengths, never exponential.
bool glob(std::string_view pat, std::string_view s) {
  constexpr std::size_t none = std::string_view::npos;
  std::size_t p = 0, i = 0, starP = none, starI = 0;
  while (i < s.size()) {
    if (p < pat.size()) {
      if (pat[p] == '*') {
        starP = ++p;
        starI = i;
        continue;
      }
      Rune c = decodeRune(s, i);
      if (pat[p] == '?') {
        ++p;
        i += c.len;
        continue;
      }
      if (pat[p] == '[') {
        std::size_t next;
        if (inClass(pat, p, c.cp, next)) {
          p = next;
          i += c.len;
          continue;
        }
      } else {
        Rune want = decodeRune(pat, p);
        if (want.cp == c.cp) {
          p += want.len;
          i += c.len;
          continue;
        }
      }
    }
    if (starP == none) return false;
    starI += decodeRune(s, starI).len;
    p = starP;
    i = starI;
  }
  while (p < pat.size() && pat[p] == '*')
    ++p;
  return p == pat.size();
}

// A pattern with backslashes as "/", trimmed and lower-cased, and the facts
// about it that every match needs.
struct Pattern {
  std::string text;  // empty when the pattern is to be skipped
  bool closed = true;
  bool hasSlash = false;
  bool dirPrefix = false;  // ends in "/*"
};

void compilePattern(std::string_view raw, Pattern& out) {
  out.text.clear();
  appendLower(out.text, trimSpace(raw));
  std::replace(out.text.begin(), out.text.end(), '\\', '/');
  out.closed = classesClosed(out.text);
  out.hasSlash = out.text.find('/') != std::string::npos;
  out.dirPrefix = out.text.ends_with("/*");
}

// A lower-cased path against one compiled, non-empty pattern.
bool matchOne(std::string_view path, const Pattern& pat) {
  if (pat.closed) {
    if (glob(pat.text, path)) return true;
    if (!pat.hasSlash) {
      std::size_t slash = path.rfind('/');
      if (slash != std::string_view::npos && glob(pat.text, path.substr(slash + 1))) return true;
    }
  }
  // "dir/*" covers everything below dir, at any depth.
  std::string_view text = pat.text;
  return pat.dirPrefix && path.starts_with(text.substr(0, text.size() - 1));
}

template <class Patterns>
bool matchesAny(std::string_view rel, const Patterns& patterns) {
  std::string path;
  appendLower(path, rel);
  Pattern pat;
  for (std::string_view raw : patterns) {
    compilePattern(raw, pat);
    if (!pat.text.empty() && matchOne(path, pat)) return true;
  }
  return false;
}

// ---- addresses ----

bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isHex(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Host names as written: letters, digits, the few marks a registered name
// may hold, escapes, and UTF-8 for international names.
bool validRegName(std::string_view s) {
  constexpr std::string_view marks = "-._~!$&'()*+,;=%";
  return std::ranges::all_of(s, [&](char c) {
    return isAlpha(c) || isDigit(c) || marks.find(c) != std::string_view::npos ||
           static_cast<unsigned char>(c) >= 0x80;
  });
}

struct Address {
  std::string scheme;     // lower case
  std::string_view host;  // without brackets and port
};

// A deliberately strict split of an absolute address with an authority.
// Anything unusual (spaces, controls, backslashes, bad escapes, user
// information, odd hosts or ports) is refused rather than reinterpreted.
std::optional<Address> splitAddress(std::string_view u) {
  for (std::size_t i = 0; i < u.size(); ++i) {
    auto c = static_cast<unsigned char>(u[i]);
    if (c <= 0x20 || c == 0x7F || c == '\\') return std::nullopt;
    if (c == '%' && (i + 2 >= u.size() || !isHex(u[i + 1]) || !isHex(u[i + 2])))
      return std::nullopt;
  }
  if (u.empty() || !isAlpha(u[0])) return std::nullopt;
  std::size_t colon = 1;
  while (colon < u.size() && (isAlpha(u[colon]) || isDigit(u[colon]) || u[colon] == '+' ||
                              u[colon] == '-' || u[colon] == '.'))
    ++colon;
  if (colon == u.size() || u[colon] != ':') return std::nullopt;
  Address a;
  appendLower(a.scheme, u.substr(0, colon));
  std::string_view rest = u.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return std::nullopt;

  std::string_view port;
  if (authority.starts_with("[")) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    a.host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
    }
    if (!validIPv6(a.host)) return std::nullopt;
  } else {
    std::size_t last = authority.rfind(':');
    a.host = authority.substr(0, last);
    if (last != std::string_view::npos) port = authority.substr(last + 1);
    if (!validRegName(a.host)) return std::nullopt;
  }
  if (a.host.empty()) return std::nullopt;
  if (port.size() > 5 || !std::ranges::all_of(port, isDigit)) return std::nullopt;
  if (!port.empty() && std::stoi(std::string(port)) > 65535) return std::nullopt;
  return a;
}

// ---- manifests ----

constexpr std::array<std::string_view, 4> kServicePatterns = {
    ".kelvo-*", "kelvo-bootstrap.json", "Kelvo Updater.exe", "Kelvo Admin.exe"};

const std::array<Pattern, 4>& servicePatterns() {
  static const std::array<Pattern, 4> compiled = [] {
    std::array<Pattern, 4> out;
    for (std::size_t i = 0; i < out.size(); ++i)
      compilePattern(kServicePatterns[i], out[i]);
    return out;
  }();
  return compiled;
}

// Per byte of `x` (all below 0x80): the top bit set when lo < byte < hi.
constexpr std::uint64_t bytesBetween(std::uint64_t x, unsigned lo, unsigned hi) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  return (kOnes * (127 + hi) - (x & kOnes * 127)) & ~x & ((x & kOnes * 127) + kOnes * (127 - lo)) &
         kOnes * 128;
}

// Every manifest entry carries two digests: eight characters at a time.
bool isLowerHex64(std::string_view s) {
  if (s.size() != 64) return false;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  std::uint64_t ok = kHigh;
  for (std::size_t i = 0; i < 64; i += 8) {
    std::uint64_t x;
    std::memcpy(&x, s.data() + i, 8);
    ok &= ~x & (bytesBetween(x, '0' - 1, '9' + 1) | bytesBetween(x, 'a' - 1, 'f' + 1));
  }
  return ok == kHigh;
}

// Open-addressing set of lower-cased paths. Slots keep part of the hash so
// that most probes never touch the text. The text is a view into the
// manifest when the path is already in lower case, else into large blocks
// kept here, so entries cost no allocation of their own.
class PathSet {
 public:
  explicit PathSet(std::size_t n) {
    std::size_t size = 16;
    while (size < 2 * n)
      size *= 2;
    slots_.resize(size);
    paths_.reserve(n);
  }

  // False when an equal path is already present.
  bool insert(std::string_view lowered, const std::string& original) {
    std::size_t h = std::hash<std::string_view>{}(lowered);
    auto tag = static_cast<std::uint32_t>(h >> 32);
    std::size_t mask = slots_.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (slot.index == 0) {
        paths_.push_back(lowered == original ? std::string_view(original) : keep(lowered));
        slot = {tag, static_cast<std::uint32_t>(paths_.size())};
        return true;
      }
      if (slot.tag == tag && paths_[slot.index - 1] == lowered) return false;
    }
  }

 private:
  std::string_view keep(std::string_view s) {
    if (s.size() > room_) {
      std::size_t size = std::max<std::size_t>(s.size(), 64 * 1024);
      blocks_.push_back(std::make_unique<char[]>(size));
      next_ = blocks_.back().get();
      room_ = size;
    }
    std::copy(s.begin(), s.end(), next_);
    std::string_view kept(next_, s.size());
    next_ += s.size();
    room_ -= s.size();
    return kept;
  }

  struct Slot {
    std::uint32_t tag = 0;
    std::uint32_t index = 0;  // 1-based into paths_, 0 when free
  };
  std::vector<Slot> slots_;
  std::vector<std::string_view> paths_;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* next_ = nullptr;
  std::size_t room_ = 0;
};

}  // namespace

bool validIPv4(std::string_view s) {
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (s.empty() || s[0] != '.') return false;
      s.remove_prefix(1);
    }
    std::size_t n = 0;
    int v = 0;
    while (n < s.size() && n < 3 && isDigit(s[n]))
      v = v * 10 + (s[n++] - '0');
    if (n == 0 || v > 255 || (n > 1 && s[0] == '0')) return false;
    s.remove_prefix(n);
  }
  return s.empty();
}

// An IPv6 literal: eight groups of up to four hex digits, one "::" for a run
// of zero groups, optionally ending in a dotted IPv4 address. No zone.
bool validIPv6(std::string_view s) {
  int groups = 0;
  bool compressed = false;
  std::size_t i = 0;
  if (s.starts_with("::")) {
    compressed = true;
    i = 2;
  }
  while (i < s.size()) {
    std::size_t j = i;
    while (j < s.size() && isHex(s[j]))
      ++j;
    if (j < s.size() && s[j] == '.') {
      if (!validIPv4(s.substr(i))) return false;
      groups += 2;
      break;
    }
    if (j == i || j - i > 4) return false;
    ++groups;
    i = j;
    if (i == s.size()) break;
    if (s[i] != ':') return false;
    ++i;
    if (i < s.size() && s[i] == ':') {
      if (compressed) return false;
      compressed = true;
      ++i;
    } else if (i == s.size()) {
      return false;
    }
  }
  return compressed ? groups <= 7 : groups == 8;
}

Status ValidRelative(std::string_view rel) {
  // A table rather than find_first_of: this runs for every manifest entry.
  static constexpr auto forbidden = [] {
    std::array<bool, 256> t{};
    for (unsigned char c : std::string_view("\\:\0<>\"|?*", 9))
      t[c] = true;
    return t;
  }();
  if (rel.empty() || rel.size() > 230 || rel[0] == '/' ||
      std::ranges::any_of(rel, [](char c) { return forbidden[static_cast<unsigned char>(c)]; }))
    return fail(kBadPath, rel);
  for (std::size_t start = 0; start <= rel.size();) {
    std::size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    std::string_view seg = rel.substr(start, end - start);
    if (seg.empty() || seg.back() == '.' || seg.back() == ' ') return fail(kBadPath, rel);
    std::string_view stem = seg.substr(0, seg.find('.'));
    std::array<char, 4> up{};
    if (stem.size() == 3 || stem.size() == 4) {
      for (std::size_t i = 0; i < stem.size(); ++i)
        up[i] = stem[i] >= 'a' && stem[i] <= 'z' ? static_cast<char>(stem[i] - 32) : stem[i];
      std::string_view s(up.data(), stem.size());
      bool reserved =
          s == "CON" || s == "PRN" || s == "AUX" || s == "NUL" ||
          (s.size() == 4 && (s.starts_with("COM") || s.starts_with("LPT")) && isDigit(s[3]));
      if (reserved) return fail(kReservedName, rel);
    }
    start = end + 1;
  }
  return {};
}

bool Matches(std::string_view rel, const List<std::string>& patterns) {
  return matchesAny(rel, patterns);
}

bool Matches(std::string_view rel, std::initializer_list<std::string_view> patterns) {
  return matchesAny(rel, patterns);
}

Result<std::string> safeTarget(const std::string& folder, std::string_view rel) {
  TRY(ValidRelative(rel));
  if (folder.find('\0') != std::string::npos) return fail(sysError("lstat", folder, EINVAL));
  // A trailing slash would make lstat follow a link at the folder itself.
  std::string_view base = folder;
  while (base.size() > 1 && base.back() == '/')
    base.remove_suffix(1);
  std::string target(base);
  if (!target.ends_with('/')) target.push_back('/');
  std::size_t relStart = target.size();
  target.append(rel);

  std::string probe(base);
  auto top = platform::fileInfo(probe, platform::Links::Stat);
  if (!top) return fail(top.error());
  if (!top->exists()) return fail(sysError("lstat", folder, ENOENT));
  if (top->kind == platform::FileInfo::Kind::Link) return fail(kClientIsLink);

  for (std::size_t end = relStart; end < target.size();) {
    end = target.find('/', end + 1);
    if (end == std::string::npos) end = target.size();
    probe.assign(target, 0, end);
    // Missing (or under a plain file): the update creates it later.
    platform::FileInfo st = TRY(platform::fileInfo(probe, platform::Links::Stat));
    if (st.kind == platform::FileInfo::Kind::Link) return fail(kLinkInClient, rel);
  }
  return target;
}

Status CheckURL(std::string_view url) {
  auto a = splitAddress(url);
  if (!a) return fail(kBadAddress);
  if (a->scheme == "https") return {};
  if (a->scheme == "http" && (a->host == "127.0.0.1" || a->host == "localhost" || a->host == "::1"))
    return {};
  return fail(kNeedHTTPS);
}

Status ValidateConfig(const Config& cfg) {
  if (cfg.Interface) TRY(ValidateInterface(*cfg.Interface));
  if (cfg.Schema != 1 || cfg.Profiles.size() != 2)
    return fail("Нужны два профиля: interlude и classic");
  bool seen[2] = {false, false};
  for (const Profile& p : cfg.Profiles) {
    int slot = p.ID == "interlude" ? 0 : p.ID == "classic" ? 1 : -1;
    if (slot < 0 || seen[slot]) return fail("Некорректный ID клиента");
    seen[slot] = true;
    TRY(ValidRelative(p.Executable));
    if (!p.EnglishExecutable.empty()) TRY(ValidRelative(p.EnglishExecutable));
    std::string_view exe = p.Executable;
    std::size_t nameStart = exe.find_last_of("/\\");
    std::string_view name = nameStart == std::string_view::npos ? exe : exe.substr(nameStart + 1);
    std::size_t dot = name.rfind('.');
    std::string ext;
    if (dot != std::string_view::npos) appendLower(ext, name.substr(dot));
    if (ext != ".exe") return fail("Запускаемый файл должен быть EXE");
  }
  return {};
}

// The largest size a manifest entry may give (2^53 bytes): far beyond any
// real file, exact in every JSON reader, and low enough that the readers'
// limit of one byte more than the size cannot overflow.
constexpr std::int64_t kMaxEntrySize = std::int64_t{1} << 53;

Status ValidateLocalManifest(const Manifest& m, std::string_view profile, std::string_view kind) {
  if ((m.Schema != 1 && m.Schema != 2) || m.Profile != profile || m.Kind != kind)
    return fail("Список обновлений относится к другому клиенту или режиму");
  if (m.Files.empty() || m.Files.size() > 500000) return fail("Некорректное количество файлов");
  for (const std::string& base : m.Bases)
    TRY(CheckURL(base));

  const auto& service = servicePatterns();
  PathSet seen(m.Files.size());
  std::string lowered;
  for (const File& f : m.Files) {
    if (!(f.Compression.empty() || f.Compression == "gzip" ||
          (f.Compression == "zstd" && m.Schema != 1)))
      return fail("Неподдерживаемый формат пакета; обновите лаунчер");
    TRY(ValidRelative(f.Path));
    TRY(ValidRelative(f.Archive));
    if (f.Size < 0 || f.Size > kMaxEntrySize || f.ArchiveSize < 1 ||
        f.ArchiveSize > kMaxEntrySize || !isLowerHex64(f.SHA256) || !isLowerHex64(f.ArchiveSHA256))
      return fail("Некорректные размер или SHA-256");
    lowered.clear();
    appendLower(lowered, f.Path);
    if (!seen.insert(lowered, f.Path)) return fail("Повтор пути: %s", f.Path);
    if (std::ranges::any_of(service, [&](const Pattern& p) { return matchOne(lowered, p); }))
      return fail("Служебный файл нельзя включить в игровой пакет: %s", f.Path);
  }
  return {};
}

}  // namespace kelvo
