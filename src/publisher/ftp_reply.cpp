#include "publisher/ftp_reply.h"

#include <limits>

namespace kelvo::publisher::ftp {

namespace {

bool digit(char c) {
  return c >= '0' && c <= '9';
}

// A line that starts with a reply code: three digits, the first 1 to 5.
bool codeLine(std::string_view line) {
  return line.size() >= 3 && line[0] >= '1' && line[0] <= '5' && digit(line[1]) && digit(line[2]);
}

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
  if (pending() + bytes.size() > kMaxReplyBytes + kMaxLine) {
    failed_ = true;
    return fail(oversized());
  }
  buf_.append(bytes);
  return {};
}

Result<std::optional<Reply>> ReplyParser::next() {
  if (failed_) return fail(malformedReply());
  Reply reply;
  std::size_t p = pos_;
  std::size_t lines = 0;
  bool multi = false;
  for (;;) {
    std::size_t nl = buf_.find('\n', p);
    if (nl == std::string::npos) {
      if (buf_.size() - p > kMaxLine || buf_.size() - pos_ > kMaxReplyBytes) {
        failed_ = true;
        return fail(oversized());
      }
      return std::optional<Reply>();
    }
    std::string_view line(buf_.data() + p, nl - p);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() > kMaxLine || ++lines > kMaxReplyLines || nl + 1 - pos_ > kMaxReplyBytes) {
      failed_ = true;
      return fail(oversized());
    }
    p = nl + 1;
    if (lines == 1) {
      if (!codeLine(line) || (line.size() > 3 && line[3] != ' ' && line[3] != '-')) {
        failed_ = true;
        return fail(malformedReply());
      }
      reply.code = codeOf(line);
      multi = line.size() > 3 && line[3] == '-';
      reply.text.assign(line.substr(std::min<std::size_t>(line.size(), 4)));
      if (!multi) break;
      continue;
    }
    // Inside a multi-line reply, only "<same code> " ends it; other lines
    // are text (a leading code with "-" is dropped).
    bool sameCode = codeLine(line) && codeOf(line) == reply.code;
    if (sameCode && (line.size() == 3 || line[3] == ' ')) {
      reply.text += '\n';
      reply.text.append(line.substr(std::min<std::size_t>(line.size(), 4)));
      break;
    }
    reply.text += '\n';
    reply.text.append(sameCode && line[3] == '-' ? line.substr(4) : line);
  }
  pos_ = p;
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  return std::optional<Reply>(std::move(reply));
}

namespace {

std::optional<std::uint64_t> number(std::string_view s, std::uint64_t max) {
  if (s.empty() || s.size() > 20) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (!digit(c)) return std::nullopt;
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
  if (close == std::string_view::npos || close - open < 6) return std::nullopt;
  std::string_view in = text.substr(open + 1, close - open - 1);
  // "<d><d><d>port<d>" with one delimiter character used four times.
  char d = in[0];
  if (in.size() < 5 || in[1] != d || in[2] != d || in.back() != d) return std::nullopt;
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
    auto v = number(text.substr(i, j - i), 255);
    if (!v) return std::nullopt;
    parts[k] = *v;
    if (k < 5) {
      if (j >= text.size() || text[j] != ',') return std::nullopt;
      i = j + 1;
    }
  }
  auto port = parts[4] * 256 + parts[5];
  if (port == 0) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

std::optional<std::int64_t> parseSize(std::string_view text) {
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
      if (i + 1 < text.size() && text[i + 1] == '"') {
        out += '"';
        ++i;
        continue;
      }
      if (out.empty() || out[0] != '/') return std::nullopt;
      return out;
    }
    if (text[i] == '\n' || text[i] == '\r' || text[i] == '\0') return std::nullopt;
    out += text[i];
  }
  return std::nullopt;
}

}  // namespace kelvo::publisher::ftp
