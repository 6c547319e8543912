// The FTP and explicit FTPS client: one control connection per session and
// one passive data connection per upload.

#include <array>

#include "platform/files.h"
#include "publisher/ftp_reply.h"
#include "publisher/remotes.h"
#include "publisher/settings.h"
#include "publisher/tls.h"

namespace kelvo::publisher {

namespace {

constexpr std::string_view kMsgLogin =
    "FTP: вход не выполнен; проверьте логин, пароль и разрешённый протокол";

Error closedError() {
  return Error("FTP: соединение закрыто");
}

Error replyError(std::string_view command, const ftp::Reply& r) {
  std::string text = r.text.substr(0, r.text.find('\n'));
  if (text.size() > 200) text.resize(200);
  return Error("FTP: " + std::string(command) + ": " + std::to_string(r.code) + " " + text);
}

class ftpRemote : public Remote {
 public:
  ftpRemote(const Ctx& ctx, Timeouts t, std::shared_ptr<TlsConfig> tls)
      : ctx_(ctx), t_(t), tls_(std::move(tls)) {}
  ~ftpRemote() override { drop(); }

  Status open(const UploadServer& s);

  Status CheckDir(const std::string& path) override {
    TRY(expect(TRY(command("CWD " + path)), 250, "CWD"));
    return {};
  }

  Status Close() override {
    if (!control_) return {};
    auto r = command("QUIT");
    drop();
    if (!r) return fail(r.error());
    return {};
  }

  Status MkdirAll(const std::string& path) override {
    ftp::Reply pwd = TRY(command("PWD"));
    TRY(expect(pwd, 257, "PWD"));
    auto start = ftp::parsePwd(pwd.text);
    if (!start) return fail(Error("FTP: сервер не назвал текущую папку"));
    Status result = makeDirs(path);
    // The session goes back to the folder it was in, whatever happened.
    if (control_) (void)command("CWD " + *start);
    return result;
  }

  Status Put(const std::string& path, Reader& r) override;

  Status Remove(const std::string& path) override {
    return expect(TRY(command("DELE " + path)), 250, "DELE");
  }

  Status Rename(const std::string& from, const std::string& to) override {
    Status renamed = renameOnce(from, to);
    if (renamed || !refused_) return renamed;
    // Many servers (Windows ones among them) refuse to rename onto an
    // existing name. The old file is removed and the rename tried again;
    // without an old file to remove, the first refusal stands.
    auto removed = command("DELE " + to);
    if (!removed) return fail(removed.error());
    if (removed->code != 250) return renamed;
    return renameOnce(from, to);
  }

  Result<std::vector<RemoteEntry>> List(const std::string& dir) override;

  Result<std::int64_t> Size(const std::string& path) override {
    ftp::Reply r = TRY(command("SIZE " + path));
    TRY(expect(r, 213, "SIZE"));
    auto n = ftp::parseSize(r.text);
    if (!n) return fail(Error("FTP: сервер прислал неверный размер файла"));
    return *n;
  }

 private:
  Status makeDirs(const std::string& path) {
    std::string prefix;
    std::size_t i = 0;
    while (i < path.size()) {
      std::size_t j = path.find('/', i);
      if (j == std::string::npos) j = path.size();
      if (j > i) {
        prefix += "/" + path.substr(i, j - i);
        ftp::Reply mkd = TRY(command("MKD " + prefix));
        if (mkd.code != 257) {
          // An existing folder is one that can be entered.
          TRY(expect(TRY(command("CWD " + prefix)), 250, "CWD"));
        }
      }
      i = j + 1;
    }
    return {};
  }

  void drop() { control_.reset(); }

  // RNFR and RNTO; `refused_` tells a refusing reply to RNTO from other
  // failures.
  Status renameOnce(const std::string& from, const std::string& to) {
    refused_ = false;
    TRY(expect(TRY(command("RNFR " + from)), 350, "RNFR"));
    ftp::Reply r = TRY(command("RNTO " + to));
    if (r.code == 250) return {};
    refused_ = r.code >= 400;
    return fail(replyError("RNTO", r));
  }

  // A data connection for `line` (STOR, MLSD, LIST): opened, the command sent,
  // its go-ahead read and, over TLS, the connection secured.
  Result<std::unique_ptr<Stream>> startTransfer(const std::string& line, std::string_view what);

  Status expect(const ftp::Reply& r, int code, std::string_view what) {
    if (r.code != code) return fail(replyError(what, r));
    return {};
  }

  Status send(std::string_view line) {
    if (!control_) return fail(closedError());
    // A path or name with a line break would smuggle in another command.
    if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
      return fail(Error("FTP: недопустимые символы в имени"));
    std::string out(line);
    out += "\r\n";
    return control_->write(out);
  }

  // The next final reply (preliminary 1xx replies are returned too, so that
  // transfers can see them).
  Result<ftp::Reply> readReply() {
    if (!control_) return fail(closedError());
    for (;;) {
      auto r = parser_.next();
      if (!r) return fail(r.error());
      if (*r) return std::move(**r);
      char buf[4096];
      std::size_t n = TRY(control_->read(buf, sizeof buf));
      if (n == 0) return fail(control_->conn().explain(Error("FTP: сервер закрыл соединение")));
      TRY(parser_.feed(std::string_view(buf, n)));
    }
  }

  Result<ftp::Reply> readFinal() {
    for (;;) {
      ftp::Reply r = TRY(readReply());
      if (!r.preliminary()) return r;
    }
  }

  Result<ftp::Reply> command(std::string_view line) {
    TRY(send(line));
    for (;;) {
      ftp::Reply r = TRY(readReply());
      if (!r.preliminary()) return r;
    }
  }

  Result<std::unique_ptr<Stream>> openData();
  Status login(const UploadServer& s);
  // The reply that follows a closed data connection, waited for with the
  // closing-reply limit.
  Result<ftp::Reply> closingReply() {
    control_->conn().setIdle(t_.closingReply);
    auto r = readFinal();
    if (control_) control_->conn().setIdle(t_.idle);
    return r;
  }

  friend Result<std::unique_ptr<Remote>> connectFTP(const Ctx&, std::shared_ptr<TlsConfig>,
                                                    const UploadServer&, const Timeouts&);
  Ctx ctx_;
  Timeouts t_;
  std::shared_ptr<TlsConfig> tls_;  // null for plain FTP
  std::unique_ptr<Stream> control_;
  ftp::ReplyParser parser_;
  bool epsvFailed_ = false;
  bool refused_ = false;
  bool mlsd_ = false;  // the server offers machine listings
};

Result<std::unique_ptr<Stream>> ftpRemote::openData() {
  std::optional<std::uint16_t> port;
  if (!epsvFailed_) {
    ftp::Reply r = TRY(command("EPSV"));
    if (r.code == 229) port = ftp::parseEpsv(r.text);
    if (!port) epsvFailed_ = true;
  }
  if (!port) {
    ftp::Reply r = TRY(command("PASV"));
    TRY(expect(r, 227, "PASV"));
    port = ftp::parsePasv(r.text);
    if (!port) return fail(Error("FTP: сервер прислал неверный ответ на PASV"));
  }
  // Data goes to the host of the control connection, whatever address the
  // reply named: a server must not be able to point the upload elsewhere.
  const std::string& host = control_->conn().raw().peerHost();
  std::string addr = host.find(':') != std::string::npos ? "[" + host + "]:" + std::to_string(*port)
                                                         : host + ":" + std::to_string(*port);
  auto conn = TRY(dialContext(ctx_, "tcp", addr, t_));
  return std::unique_ptr<Stream>(new PlainStream(std::move(conn)));
}

Result<std::unique_ptr<Stream>> ftpRemote::startTransfer(const std::string& line,
                                                         std::string_view what) {
  std::unique_ptr<Stream> data = TRY(openData());
  TRY(send(line));
  ftp::Reply first = TRY(readReply());
  if (!first.preliminary()) return fail(replyError(what, first));
  if (tls_) {
    // The handshake follows the server's go-ahead; it resumes the control
    // connection's session, which servers may require.
    auto plain = static_cast<PlainStream*>(data.get())->release();
    auto secured = TlsStream::handshake(std::move(plain), tls_, true);
    if (!secured) {
      // The server still answers the command; reading it keeps the control
      // connection in step for what follows.
      if (!ctx_.done()) (void)closingReply();
      return fail(secured.error());
    }
    data = std::move(*secured);
  }
  return data;
}

Result<std::vector<RemoteEntry>> ftpRemote::List(const std::string& dir) {
  const std::string_view verb = mlsd_ ? "MLSD" : "LIST";
  std::unique_ptr<Stream> data = TRY(startTransfer(std::string(verb) + " " + dir, verb));
  std::string listing;
  char buf[16384];
  Status got;
  for (;;) {
    auto n = data->read(buf, sizeof buf);
    if (!n) {
      got = fail(n.error());
      break;
    }
    if (*n == 0) break;
    // A folder of a publication never comes close.
    if (listing.size() + *n > (64u << 20)) {
      got = fail(Error("FTP: слишком длинный список файлов"));
      break;
    }
    listing.append(buf, *n);
  }
  if (got) got = data->finish();
  data.reset();
  if (auto c = ctx_.err()) return fail(*c);
  ftp::Reply done = TRY(closingReply());
  TRY(got);
  if (done.code != 226 && done.code != 250) return fail(replyError(verb, done));
  // Lines the client cannot read are left out: nothing is known of them.
  std::vector<RemoteEntry> entries;
  std::size_t i = 0;
  while (i < listing.size()) {
    std::size_t j = listing.find('\n', i);
    if (j == std::string::npos) j = listing.size();
    std::string_view line(listing.data() + i, j - i);
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto e = mlsd_ ? ftp::parseMlsdLine(line) : ftp::parseListLine(line);
    if (e) entries.push_back(std::move(*e));
    i = j + 1;
  }
  return entries;
}

Status ftpRemote::Put(const std::string& path, Reader& r) {
  std::unique_ptr<Stream> data = TRY(startTransfer("STOR " + path, "STOR"));
  std::string buf(kStreamBufferSize, '\0');
  Status copy;
  for (;;) {
    auto n = r.read(std::span<char>(buf.data(), buf.size()));
    if (!n) {
      copy = fail(n.error());
      break;
    }
    if (*n == 0) break;
    if (auto w = data->write(std::string_view(buf.data(), *n)); !w) {
      copy = fail(w.error());
      break;
    }
  }
  if (!copy) {
    // An aborted upload: the data connection is cut, not ended, so the
    // server cannot take the part for the whole; its reply is still read to
    // keep the control connection in step.
    data->conn().close();
    data.reset();
    if (auto c = ctx_.err()) return fail(*c);
    (void)closingReply();
    return copy;
  }
  Status fin = data->finish();
  data.reset();
  ftp::Reply done = TRY(closingReply());
  if (!fin) return fin;
  if (done.code != 226 && done.code != 250) return fail(replyError("STOR", done));
  return {};
}

}  // namespace

Result<std::unique_ptr<Remote>> connectFTP(const Ctx& ctx, std::shared_ptr<TlsConfig> tls,
                                           const UploadServer& s, const Timeouts& t) {
  bool secure = s.Protocol == "ftps";
  auto remote = std::make_unique<ftpRemote>(ctx, t, secure ? std::move(tls) : nullptr);
  TRY(remote->open(s));
  return std::unique_ptr<Remote>(std::move(remote));
}

Status ftpRemote::open(const UploadServer& s) {
  auto conn = TRY(dialContext(ctx_, "tcp", address(s), t_));
  control_ = std::make_unique<PlainStream>(std::move(conn));
  ftp::Reply hello = TRY(readFinal());
  if (hello.code != 220) return fail(replyError("приветствие", hello));
  if (tls_) {
    ftp::Reply auth = TRY(command("AUTH TLS"));
    if (auth.code != 234) {
      (void)command("QUIT");
      drop();
      return fail(
          Error("FTPS: сервер не поддерживает AUTH TLS (" + std::to_string(auth.code) + ")"));
    }
    // Anything the server sent before the handshake would be read as if it
    // came over TLS.
    if (parser_.pending() != 0) return fail(ftp::malformedReply());
    auto plain = static_cast<PlainStream*>(control_.get())->release();
    control_ = TRY(TlsStream::handshake(std::move(plain), tls_, false));
  }
  if (auto st = login(s); !st) {
    if (auto c = ctx_.err()) return fail(*c);
    if (control_) (void)command("QUIT");
    drop();
    return fail(Error(std::string(kMsgLogin)));
  }
  return {};
}

Status ftpRemote::login(const UploadServer& s) {
  ftp::Reply user = TRY(command("USER " + s.Username));
  if (user.code == 331) {
    ftp::Reply pass = TRY(command("PASS " + s.Password));
    if (pass.code != 230 && pass.code != 202) return fail(replyError("PASS", pass));
  } else if (user.code != 230) {
    return fail(replyError("USER", user));
  }
  bool utf8 = false;
  ftp::Reply feat = TRY(command("FEAT"));
  if (feat.code == 211) {
    std::size_t i = 0;
    while (i <= feat.text.size()) {
      std::size_t j = feat.text.find('\n', i);
      if (j == std::string::npos) j = feat.text.size();
      std::string_view line(feat.text.data() + i, j - i);
      while (line.starts_with(' '))
        line.remove_prefix(1);
      if (line.size() >= 4 && (line.substr(0, 4) == "UTF8" || line.substr(0, 4) == "utf8") &&
          (line.size() == 4 || line[4] == ' '))
        utf8 = true;
      i = j + 1;
    }
    mlsd_ = ftp::offersMlsd(feat.text);
  }
  TRY(expect(TRY(command("TYPE I")), 200, "TYPE"));
  if (utf8) (void)TRY(command("OPTS UTF8 ON"));
  if (tls_) {
    // Without protected data connections the files would travel in clear
    // text on a profile that asked for TLS.
    TRY(expect(TRY(command("PBSZ 0")), 200, "PBSZ"));
    TRY(expect(TRY(command("PROT P")), 200, "PROT"));
  }
  return {};
}

}  // namespace kelvo::publisher
