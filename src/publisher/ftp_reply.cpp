/*
 * Turns the bytes of an FTP control connection into whole replies and reads ports, sizes, folders
 * and listing entries out of their text. ReplyParser keeps unread bytes between calls: the caller
 * feeds it, asks next() for a reply, and feeds again when next() returns nothing. The free
 * functions hold no state and return nothing for text they can't read, leaving the caller to fall
 * back, fail or skip the line. Numbers pass through one bounded reader, so values that are too
 * large are refused before they are narrowed.
 */
#include "publisher/ftp_reply.h"

#include <array>
#include <limits>
#include <vector>

namespace kelvo::publisher::ftp {

namespace {

bool digit(char c) {
  return c >= '0' && c <= '9';
}

// A line that starts with a reply code: three digits, the first 1 to 5.
bool codeLine(std::string_view line) {
  // The length test comes first, so the three indexed characters exist even for an empty line.
  return line.size() >= 3 && line[0] >= '1' && line[0] <= '5' && digit(line[1]) && digit(line[2]);
}

// Valid only after codeLine() has accepted the line; "229" gives 2*100 + 2*10 + 9.
int codeOf(std::string_view line) {
  return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

Error oversized() {
  return Error("FTP: слишком длинный ответ сервера");
}

}  // namespace

Error malformedReply() {
  return Error("FTP: сервер прислал неверный ответ");
}

Status ReplyParser::feed(std::string_view bytes) {
  if (failed_) return fail(malformedReply());
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  // Only unread bytes count. The room is one full reply plus one line, 65536 + 4096 = 69632 bytes,
  // and it is tested before the append, so rejected bytes never enter the buffer.
  if (pending() + bytes.size() > kMaxReplyBytes + kMaxLine) {
    failed_ = true;
    return fail(oversized());
  }
  buf_.append(bytes);
  return {};
}

// Keeps no partial result: pos_ moves only once a whole reply is found, so a half-received reply
// is read again from its first line after the next feed().
Result<std::optional<Reply>> ReplyParser::next() {
  if (failed_) return fail(malformedReply());
  Reply reply;
  std::size_t p = pos_;
  std::size_t lines = 0;
  bool multi = false;
  for (;;) {
    std::size_t nl = buf_.find('\n', p);
    if (nl == std::string::npos) {
      // The limits also apply to a line whose end hasn't arrived; waiting for the line break would
      // let it grow unchecked.
      if (buf_.size() - p > kMaxLine || buf_.size() - pos_ > kMaxReplyBytes) {
        failed_ = true;
        return fail(oversized());
      }
      return std::optional<Reply>();
    }
    std::string_view line(buf_.data() + p, nl - p);
    // A line may end in "\r\n" or a bare "\n".
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() > kMaxLine || ++lines > kMaxReplyLines || nl + 1 - pos_ > kMaxReplyBytes) {
      failed_ = true;
      return fail(oversized());
    }
    p = nl + 1;
    if (lines == 1) {
      // "220", "220 ready" and "220-ready" may open a reply; "2200" may not.
      if (!codeLine(line) || (line.size() > 3 && line[3] != ' ' && line[3] != '-')) {
        failed_ = true;
        return fail(malformedReply());
      }
      reply.code = codeOf(line);
      multi = line.size() > 3 && line[3] == '-';
      // A line of just three digits has no fourth character to skip, and substr(4) on it would
      // throw, hence the minimum.
      reply.text.assign(line.substr(std::min<std::size_t>(line.size(), 4)));
      if (!multi) break;
      continue;
    }
    // Inside a multi-line reply, only "<same code> " ends it; other lines
    // are text (a leading code with "-" is dropped).
    bool sameCode = codeLine(line) && codeOf(line) == reply.code;
    // "211-Features", " MLST", "211 End" becomes code 211 with the text "Features\n MLST\nEnd".
    if (sameCode && (line.size() == 3 || line[3] == ' ')) {
      reply.text += '\n';
      reply.text.append(line.substr(std::min<std::size_t>(line.size(), 4)));
      break;
    }
    // A line with the same code that gets here is longer than three characters, so line[3] exists.
    // A line with another code is kept whole, code included.
    reply.text += '\n';
    reply.text.append(sameCode && line[3] == '-' ? line.substr(4) : line);
  }
  // Bytes after this reply stay in the buffer, so a second reply received in the same read is
  // returned by the next call.
  pos_ = p;
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  return std::optional<Reply>(std::move(reply));
}

namespace {

std::optional<std::uint64_t> number(std::string_view s, std::uint64_t max) {
  // Twenty digits is the longest 64-bit decimal; the cap also bounds runs of leading zeros.
  if (s.empty() || s.size() > 20) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (!digit(c)) return std::nullopt;
    // Tests v * 10 + digit against max without overflowing. With max 255 and v = 25, digit 5 gives
    // (255 - 5) / 10 = 25 and passes, digit 6 gives 24 and is refused. The subtraction needs max
    // to be at least 9.
    if (v > (max - static_cast<std::uint64_t>(c - '0')) / 10) return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

}  // namespace

std::optional<std::uint16_t> parseEpsv(std::string_view text) {
  auto open = text.find('(');
  if (open == std::string_view::npos) return std::nullopt;
  auto close = text.find(')', open);
  // The shortest form, "(|||1|)", has its parentheses six apart, so the text between them is never
  // empty when in[0] is read.
  if (close == std::string_view::npos || close - open < 6) return std::nullopt;
  std::string_view in = text.substr(open + 1, close - open - 1);
  // "<d><d><d>port<d>" with one delimiter character used four times.
  char d = in[0];
  if (in.size() < 5 || in[1] != d || in[2] != d || in.back() != d) return std::nullopt;
  // Drops three delimiters in front and one behind: "|||6446|" is eight characters, leaving the
  // four of "6446".
  auto port = number(in.substr(3, in.size() - 4), 65535);
  if (!port || *port == 0) return std::nullopt;
  return static_cast<std::uint16_t>(*port);
}

std::optional<std::uint16_t> parsePasv(std::string_view text) {
  // The numbers follow the first digit after the code, with or without
  // parentheses.
  std::size_t i = 0;
  while (i < text.size() && !digit(text[i]))
    ++i;
  std::uint64_t parts[6];
  for (int k = 0; k < 6; ++k) {
    std::size_t j = i;
    while (j < text.size() && digit(text[j]))
      ++j;
    // An empty run of digits is refused by number(), which covers a missing field as well as text
    // with no digits at all.
    auto v = number(text.substr(i, j - i), 255);
    if (!v) return std::nullopt;
    parts[k] = *v;
    if (k < 5) {
      if (j >= text.size() || text[j] != ',') return std::nullopt;
      i = j + 1;
    }
  }
  // "10,0,0,5,19,137" gives 19 * 256 + 137 = 5001. With both parts at most 255 the result can't
  // exceed 65535, so the cast loses nothing.
  auto port = parts[4] * 256 + parts[5];
  if (port == 0) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

std::optional<std::int64_t> parseSize(std::string_view text) {
  // Without a separator `end` is npos and the whole text is taken as the number.
  auto end = text.find_first_of(" \r\n");
  auto v = number(text.substr(0, end),
                  static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
  if (!v) return std::nullopt;
  return static_cast<std::int64_t>(*v);
}

std::optional<std::string> parsePwd(std::string_view text) {
  auto open = text.find('"');
  if (open == std::string_view::npos) return std::nullopt;
  std::string out;
  for (std::size_t i = open + 1; i < text.size(); ++i) {
    if (text[i] == '"') {
      // A doubled quote stands for one quote in the name; a single one closes it.
      if (i + 1 < text.size() && text[i + 1] == '"') {
        out += '"';
        ++i;
        continue;
      }
      // Only an absolute folder is accepted, because MkdirAll sends it back in a CWD after the
      // current folder may have changed.
      if (out.empty() || out[0] != '/') return std::nullopt;
      return out;
    }
    if (text[i] == '\n' || text[i] == '\r' || text[i] == '\0') return std::nullopt;
    out += text[i];
  }
  return std::nullopt;
}

namespace {

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!digit(c)) return false;
  return true;
}

std::optional<std::int64_t> sizeNumber(std::string_view s) {
  auto v = number(s, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
  if (!v) return std::nullopt;
  return static_cast<std::int64_t>(*v);
}

// The words of a line with where each ends.
struct Word {
  std::string_view text;
  std::size_t end;
};

// Stops after `most` words, so the rest of a long file name isn't split. Each `end` is the offset
// just past its word, from which the callers find the name.
std::vector<Word> words(std::string_view line, std::size_t most) {
  std::vector<Word> out;
  std::size_t i = 0;
  while (i < line.size() && out.size() < most) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
      ++i;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t')
      ++j;
    if (j > i) out.push_back({line.substr(i, j - i), j});
    i = j;
  }
  return out;
}

bool monthName(std::string_view w) {
  static constexpr std::array<std::string_view, 12> kMonths{
      "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
  for (auto m : kMonths)
    if (equalFold(w, m)) return true;
  return false;
}

// "12:00" or "2023".
bool timeOrYear(std::string_view w) {
  if (w.size() == 4) return allDigits(w);
  auto colon = w.find(':');
  return colon != std::string_view::npos && colon >= 1 && colon <= 2 &&
         allDigits(w.substr(0, colon)) && w.size() - colon == 3 && allDigits(w.substr(colon + 1));
}

// The name after the date: one separating space, the rest of the line
// as is (names may hold spaces).
std::optional<std::string_view> nameAfter(std::string_view line, std::size_t end) {
  // Exactly one space is skipped; further spaces belong to the name.
  if (end >= line.size()) return std::nullopt;
  std::string_view name = line.substr(end + 1);
  if (name.empty()) return std::nullopt;
  return name;
}

std::optional<RemoteEntry> unixLine(std::string_view line) {
  // Mode, links, owner, [group,] size, month, day, time or year.
  std::vector<Word> w = words(line, 9);
  if (w.size() < 7) return std::nullopt;
  std::string_view mode = w[0].text;
  if (mode.size() < 10 || std::string_view("-dlbcpsD").find(mode[0]) == std::string_view::npos)
    return std::nullopt;
  // The month is searched for because the group column may be absent. In "-rw-r--r-- 1 ann may 12
  // Jan 01 12:00 f" the group "may" is followed by "12" but then by "Jan", which is no time, so
  // the scan goes on to "Jan" and takes 12 as the size.
  for (std::size_t k = 3; k + 2 < w.size(); ++k) {
    if (!monthName(w[k].text)) continue;
    std::string_view day = w[k + 1].text;
    if (day.size() > 2 || !allDigits(day) || !timeOrYear(w[k + 2].text)) continue;
    auto size = sizeNumber(w[k - 1].text);
    if (!size) return std::nullopt;
    auto name = nameAfter(line, w[k + 2].end);
    if (!name) return std::nullopt;
    RemoteEntry e;
    e.Regular = mode[0] == '-';
    if (mode[0] == 'l') {
      // "name -> target"
      if (auto arrow = name->find(" -> "); arrow != std::string_view::npos)
        name = name->substr(0, arrow);
    }
    // Tested after the link target is cut off, so the bare name is compared.
    if (*name == "." || *name == "..") return std::nullopt;
    e.Name = std::string(*name);
    e.Size = *size;
    return e;
  }
  return std::nullopt;
}

std::optional<RemoteEntry> dosLine(std::string_view line) {
  // Date, time, size or <DIR>, name.
  std::vector<Word> w = words(line, 3);
  if (w.size() < 3) return std::nullopt;
  std::string_view date = w[0].text, time = w[1].text;
  // The length is checked before the fixed positions are read; both "01-15-24" and "01-15-2024"
  // fit.
  if ((date.size() != 8 && date.size() != 10) || date[2] != '-' || date[5] != '-' ||
      !allDigits(date.substr(0, 2)) || !allDigits(date.substr(3, 2)) || !allDigits(date.substr(6)))
    return std::nullopt;
  if (time.size() != 7 || time[2] != ':' || !allDigits(time.substr(0, 2)) ||
      !allDigits(time.substr(3, 2)) ||
      !(equalFold(time.substr(5), "AM") || equalFold(time.substr(5), "PM")))
    return std::nullopt;
  // The name follows the size after any number of spaces.
  std::size_t i = w[2].end;
  while (i < line.size() && line[i] == ' ')
    ++i;
  if (i >= line.size()) return std::nullopt;
  RemoteEntry e;
  e.Name = std::string(line.substr(i));
  // A folder has no size column, so only its name is filled in.
  if (w[2].text == "<DIR>") return e;
  auto size = sizeNumber(w[2].text);
  if (!size) return std::nullopt;
  e.Size = *size;
  e.Regular = true;
  return e;
}

}  // namespace

bool offersMlsd(std::string_view featText) {
  std::size_t i = 0;
  while (i <= featText.size()) {
    std::size_t j = featText.find('\n', i);
    if (j == std::string_view::npos) j = featText.size();
    std::string_view line = featText.substr(i, j - i);
    while (line.starts_with(' '))
      line.remove_prefix(1);
    // The character after the word must end it, so a longer feature name that merely begins with
    // these letters doesn't count.
    if (line.size() >= 4 && (equalFold(line.substr(0, 4), "MLST") || equalFold(line.substr(0, 4), "MLSD")) &&
        (line.size() == 4 || line[4] == ' ' || line[4] == '\r'))
      return true;
    i = j + 1;
  }
  return false;
}

std::optional<RemoteEntry> parseMlsdLine(std::string_view line) {
  // The first space ends the facts and later ones belong to the name: "type=file;size=42; a b.txt"
  // names "a b.txt".
  auto space = line.find(' ');
  if (space == std::string_view::npos || space + 1 >= line.size()) return std::nullopt;
  std::string_view facts = line.substr(0, space);
  RemoteEntry e;
  e.Name = std::string(line.substr(space + 1));
  // A name with a slash would reach beyond the listed folder once joined to its path.
  if (e.Name == "." || e.Name == ".." || e.Name.find('/') != std::string::npos)
    return std::nullopt;
  std::string_view type;
  while (!facts.empty()) {
    auto semi = facts.find(';');
    std::string_view fact = facts.substr(0, semi);
    facts = semi == std::string_view::npos ? std::string_view() : facts.substr(semi + 1);
    auto eq = fact.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = fact.substr(0, eq), value = fact.substr(eq + 1);
    if (equalFold(key, "type")) type = value;
    else if (equalFold(key, "size")) e.Size = sizeNumber(value);
  }
  if (equalFold(type, "cdir") || equalFold(type, "pdir")) return std::nullopt;
  // A line without a type fact is not regular, so Publish won't take it for an archive already
  // present.
  e.Regular = equalFold(type, "file");
  return e;
}

std::optional<RemoteEntry> parseListLine(std::string_view line) {
  // The forms can't be confused: a Unix line starts with a type character, a DOS line with a
  // digit.
  if (auto e = unixLine(line)) return e;
  return dosLine(line);
}

}  // namespace kelvo::publisher::ftp
