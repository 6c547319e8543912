/*
 * Checks and normalises hosting profiles before a connection, and converts their passwords between
 * clear and stored form. connectSFTP dials what address builds from the profile, while RemoteRoot
 * and PublicRoot bring a folder and its URL to a form without a trailing slash that paths can be
 * appended to. SaveSecrets works on the whole list and calls ProtectPassword for newly typed
 * passwords. The functions share no state, and each failed check returns at once with its own
 * message.
 */
#include "publisher/settings.h"

#include <algorithm>

#include "base/base64.h"
#include "base/text.h"
#include "platform/platform.h"
#include "updater/rules.h"

namespace kelvo::publisher {

namespace {

constexpr std::string_view kMsgProtocol = "Выберите FTP, FTPS или SFTP";
constexpr std::string_view kMsgHost = "Укажите хост без протокола, пути и порта";
constexpr std::string_view kMsgPort = "Порт должен быть от 1 до 65535";
constexpr std::string_view kMsgUser = "Укажите имя пользователя";
constexpr std::string_view kMsgPassword = "Пароль содержит неподдерживаемые символы";
constexpr std::string_view kMsgFingerprint = "Получите и проверьте SHA-256 отпечаток SFTP-сервера";
constexpr std::string_view kMsgRemoteAbsolute =
    "Удалённая папка должна начинаться с /, например /public_html/updates";
constexpr std::string_view kMsgRemoteDots = "Удалённая папка не должна содержать . или ..";
constexpr std::string_view kMsgPublicParts =
    "Публичный адрес папки указывается без пароля, параметров и #";
constexpr std::string_view kMsgTooMany = "Допускается до 20 профилей хостинга";
constexpr std::string_view kMsgBadID = "Некорректный ID профиля хостинга";
constexpr std::string_view kMsgProtectFailed = "Не удалось сохранить пароль в Windows: %w";

bool hasAny(std::string_view s, std::string_view chars) {
  return s.find_first_of(chars) != std::string_view::npos;
}

// The explicit length keeps the NUL in the set; built from the bare literal, the view would end
// before it.
constexpr std::string_view kLineBreaksNul{"\r\n\0", 3};

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

// Strips brackets from both ends only: "[::1]" becomes "::1", and a host of nothing but brackets
// becomes empty.
std::string bareHost(std::string_view host) {
  auto b = host.find_first_not_of("[]");
  if (b == std::string_view::npos) return {};
  return std::string(host.substr(b, host.find_last_not_of("[]") - b + 1));
}

Status ValidateConnection(const UploadServer& s) {
  if (s.Protocol != "ftp" && s.Protocol != "ftps" && s.Protocol != "sftp")
    return fail(Error(std::string(kMsgProtocol)));
  if (trimSpace(s.Host).empty() || hasAny(s.Host, "/\\@\r\n\t "))
    return fail(Error(std::string(kMsgHost)));
  // A colon is accepted only inside an IPv6 literal, so "example.com:21" fails here and the port
  // stays in its own field.
  if (s.Host.find(':') != std::string::npos && !validIPv6(bareHost(s.Host)))
    return fail(Error(std::string(kMsgHost)));
  if (s.Port < 1 || s.Port > 65535) return fail(Error(std::string(kMsgPort)));
  // FTP commands end at a line break, and connectSFTP passes the password as a C string that a NUL
  // would cut short.
  if (s.Username.empty() || hasAny(s.Username, kLineBreaksNul))
    return fail(Error(std::string(kMsgUser)));
  if (hasAny(s.Password, kLineBreaksNul)) return fail(Error(std::string(kMsgPassword)));
  // Only the prefix is checked here; connectSFTP compares the whole value. ProbeFingerprint, which
  // has no fingerprint yet, sets "ftp" to pass this rule.
  if (s.Protocol == "sftp" && !s.Fingerprint.starts_with("SHA256:"))
    return fail(Error(std::string(kMsgFingerprint)));
  return {};
}

Result<std::string> RemoteRoot(std::string_view path) {
  if (path.empty() || path[0] != '/' || hasAny(path, std::string_view("\\\r\n\0", 4)))
    return fail(Error(std::string(kMsgRemoteAbsolute)));
  std::string out;
  std::size_t i = 0;
  // With "/a//b/" the pieces are "", "a", "", "b" and "", and the result is "/a/b". The last pass
  // starts at path.size(), where substr is still valid, and then i moves past the end.
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view piece = path.substr(i, j - i);
    if (piece == "." || piece == "..") return fail(Error(std::string(kMsgRemoteDots)));
    if (!piece.empty()) {
      out += '/';
      out += piece;
    }
    i = j + 1;
  }
  // A path made only of slashes yields no pieces and means the root.
  if (out.empty()) out = "/";
  return out;
}

Result<std::string> PublicRoot(std::string_view url) {
  TRY(CheckURL(url));
  // File addresses are this text, "/" and a path: a "?" or "#" would turn
  // that path into a query or a fragment, even when nothing follows it.
  // User information is refused by CheckURL already.
  if (url.find_first_of("?#") != std::string_view::npos)
    return fail(Error(std::string(kMsgPublicParts)));
  std::string out(url);
  while (!out.empty() && out.back() == '/')
    out.pop_back();
  return out;
}

std::string address(const UploadServer& s) {
  std::string host = bareHost(s.Host);
  // Without brackets the port could not be told from the address: "::1" with port 22 gives
  // "[::1]:22".
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(s.Port);
  return host + ":" + std::to_string(s.Port);
}

Result<std::string> ProtectPassword(std::string_view clear) {
  // No blob is made for an empty password, so an empty stored form means that none is set;
  // SaveSecrets derives HasPassword from this.
  if (clear.empty()) return std::string();
  std::string blob = TRY(platform::protectData(clear));
  return base64Encode(blob);
}

Result<std::string> UnprotectPassword(std::string_view stored) {
  if (stored.empty()) return std::string();
  std::string blob = TRY(base64Decode(stored));
  if (blob.empty()) return std::string();
  return platform::unprotectData(blob);
}

Result<UploadSettings> SaveSecrets(const UploadSettings& next, const UploadSettings& previous) {
  if (next.Servers.size() > kMaxProfiles) return fail(Error(std::string(kMsgTooMany)));
  UploadSettings out = next;
  out.Servers = List<UploadServer>();
  // Keeps an empty list distinct from a null one, which the loop alone would not do.
  if (!next.Servers.null()) out.Servers.setPresent();
  for (std::size_t i = 0; i < next.Servers.size(); ++i) {
    UploadServer p = next.Servers[i];
    // Looks only at entries before i, so the second of two equal IDs is the one that fails the
    // whole save.
    bool duplicate = std::any_of(next.Servers.begin(), next.Servers.begin() + static_cast<long>(i),
                                 [&](const UploadServer& e) { return e.ID == p.ID; });
    if (p.ID.empty() || duplicate) return fail(Error(std::string(kMsgBadID)));
    // A protected value arriving in next is dropped; it can come only from a newly typed password
    // or from previous.
    p.ProtectedPassword.clear();
    // ClearPassword wins over a typed password: with both set, neither branch runs and nothing is
    // stored.
    if (!p.Password.empty() && !p.ClearPassword) {
      auto stored = ProtectPassword(p.Password);
      if (!stored) return fail(Error::wrap(kMsgProtectFailed, stored.error()));
      p.ProtectedPassword = std::move(*stored);
    } else if (!p.ClearPassword) {
      for (const UploadServer& old : previous.Servers) {
        // The old password is kept only for the same account on the same server. Changing the port
        // from 21 to 2121, for example, drops it, so it is not carried over to a different
        // endpoint.
        if (old.ID == p.ID && equalFold(old.Host, p.Host) && old.Port == p.Port &&
            old.Protocol == p.Protocol && old.Username == p.Username) {
          p.ProtectedPassword = old.ProtectedPassword;
          break;
        }
      }
    }
    // The clear text and the one-time clear request must not reach the returned settings.
    p.Password.clear();
    p.ClearPassword = false;
    p.HasPassword = !p.ProtectedPassword.empty();
    out.Servers.push_back(std::move(p));
  }
  return out;
}

}  // namespace kelvo::publisher
