// SFTP over SSH: libssh carries the connection (key exchange, host key,
// password authentication, the channel); the SFTP version 3 requests over
// the channel are ours, so that OpenSSH's atomic rename is used when the
// server offers it and uploads keep many writes in flight.

#include <libssh/libssh.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <thread>
#include <unordered_set>

#include "platform/files.h"
#include "publisher/remotes.h"
#include "publisher/settings.h"
#include "publisher/sftp_packet.h"

namespace kelvo::publisher {

namespace {

constexpr std::string_view kMsgHostKey =
    "SFTP: отпечаток сервера изменился. Ожидается %s, получен %s";
constexpr std::string_view kMsgNotDir = "Удалённый путь не является папкой";
constexpr std::string_view kMsgNoFingerprint = "SSH: не удалось вычислить отпечаток ключа";
constexpr std::string_view kMsgUnknownReply = "SFTP: ответ на неизвестный запрос";
// One WRITE with its header fits one SSH packet of OpenSSH's usual 32 KiB
// channel packets, instead of spilling a few bytes into a second one.
constexpr std::size_t kWriteChunk = 32 * 1024 - 64;
constexpr std::size_t kWritesInFlight = 64;

// Shuts the connection down when the peer stays silent for the inactivity
// limit while one blocking step of the library runs: a step that keeps
// receiving data, or keeps having its data acknowledged, goes on however
// long it takes. Each step arms it afresh.
class Watchdog {
 public:
  Watchdog(platform::TcpConn& conn, std::chrono::milliseconds limit)
      : conn_(conn),
        limit_(limit),
        tick_(std::clamp<std::chrono::milliseconds>(limit / 20, std::chrono::milliseconds(20),
                                                    std::chrono::milliseconds(1000))) {
    thread_ = std::thread([this] { run(); });
  }
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void arm() {
    std::lock_guard lock(mu_);
    armed_ = true;
    seen_ = conn_.peerActivity();
    quietSince_ = std::chrono::steady_clock::now();
    cv_.notify_all();
  }
  void disarm() {
    std::lock_guard lock(mu_);
    armed_ = false;
  }
  bool fired() {
    std::lock_guard lock(mu_);
    return fired_;
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    while (!quit_) {
      if (!armed_) {
        cv_.wait(lock);
        continue;
      }
      auto now = std::chrono::steady_clock::now();
      if (auto seen = conn_.peerActivity(); seen != seen_) {
        seen_ = seen;
        quietSince_ = now;
      } else if (now - quietSince_ >= limit_) {
        fired_ = true;
        armed_ = false;
        conn_.shutdownBoth();
        continue;
      }
      cv_.wait_until(lock, std::min(now + tick_, quietSince_ + limit_));
    }
  }
  platform::TcpConn& conn_;
  const std::chrono::milliseconds limit_, tick_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool armed_ = false, fired_ = false, quit_ = false;
  std::uint64_t seen_ = 0;
  std::chrono::steady_clock::time_point quietSince_;
  std::thread thread_;
};

// The host key's fingerprint in OpenSSH's form.
Result<std::string> fingerprintOf(ssh_session s) {
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(s, &key) != SSH_OK || !key)
    return fail(Error("SSH: сервер не предъявил ключ"));
  unsigned char* hash = nullptr;
  size_t len = 0;
  int rc = ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &len);
  ssh_key_free(key);
  if (rc != 0) return fail(Error(std::string(kMsgNoFingerprint)));
  char* fp = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, len);
  ssh_clean_pubkey_hash(&hash);
  if (!fp) return fail(Error(std::string(kMsgNoFingerprint)));
  std::string out(fp);
  ssh_string_free_char(fp);
  return out;
}

bool sameFingerprint(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// An SSH session over our own connection; frees everything on the way out.
class SshSession {
 public:
  SshSession(std::unique_ptr<timedConn> conn, std::chrono::milliseconds idle)
      : conn_(std::move(conn)), dog_(conn_->raw(), idle) {}
  ~SshSession() { end(); }

  Status start(const std::string& host, const std::string& user) {
    ssh_ = ssh_new();
    if (!ssh_) return fail(Error("SSH: не удалось начать сеанс"));
    // The library closes the descriptor it is given whenever it sees fit
    // (a failed session closes it at once). It gets a descriptor of its
    // own, so that the connection's stays ours until we close it.
    FileHandle copy(TRY(conn_->raw().duplicate()));
    int fd = copy.get();
    if (ssh_options_set(ssh_, SSH_OPTIONS_FD, &fd) != SSH_OK) return fail(error("SSH"));
    handed_ = std::move(copy);
    // Silence is the watchdog's to judge (the inactivity limit on every
    // step); the library's own limit counts the whole handshake, so it is
    // set far beyond anything the operation waits.
    long timeout = 24 * 60 * 60;
    int no = 0;
    ssh_options_set(ssh_, SSH_OPTIONS_HOST, host.c_str());
    ssh_options_set(ssh_, SSH_OPTIONS_USER, user.c_str());
    ssh_options_set(ssh_, SSH_OPTIONS_PROCESS_CONFIG, &no);
    ssh_options_set(ssh_, SSH_OPTIONS_TIMEOUT, &timeout);
    ssh_options_set(ssh_, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
    ssh_options_set(ssh_, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
    return {};
  }

  // Key exchange only: no authentication.
  Status handshake() {
    dog_.arm();
    (void)handed_.release();  // from here on the session owns and closes it
    int rc = ssh_connect(ssh_);
    dog_.disarm();
    if (rc != SSH_OK) return fail(error("SSH"));
    return {};
  }

  // The failure of the last library call, told as what really ended it.
  Error error(std::string_view what) {
    if (auto c = conn_->ctx().err()) return *c;
    if (dog_.fired())
      return Error(std::string(what) + ": сервер не отвечает", Code::DeadlineExceeded);
    const char* text = ssh_ ? ssh_get_error(ssh_) : "";
    return Error(std::string(what) + ": " + (text && *text ? text : "соединение разорвано"));
  }

  void end() {
    if (ch_) {
      dog_.arm();
      if (!conn_->raw().isShutdown()) {
        ssh_channel_send_eof(ch_);
        ssh_channel_close(ch_);
      }
      ssh_channel_free(ch_);
      ch_ = nullptr;
    }
    if (ssh_) {
      dog_.arm();
      // The library closes its descriptor when the connection fails under
      // it, but lets go of it without closing when the session ends in
      // order. Whichever it did, the number it held is closed here only if
      // it still names this connection (a closed number may already belong
      // to a file another thread opened).
      int held = ssh_get_fd(ssh_);
      if (!conn_->raw().isShutdown()) ssh_disconnect(ssh_);
      ssh_free(ssh_);
      ssh_ = nullptr;
      if (held >= 0 && conn_->raw().isDescriptorOf(held)) FileHandle(held).reset();
    }
    // A descriptor given to a session that never connected is still ours.
    handed_.reset();
    dog_.disarm();
    conn_->close();
  }

  ssh_session ssh_ = nullptr;
  ssh_channel ch_ = nullptr;
  FileHandle handed_;
  std::unique_ptr<timedConn> conn_;
  Watchdog dog_;
};

class sftpRemote : public Remote {
 public:
  explicit sftpRemote(std::unique_ptr<SshSession> s) : s_(std::move(s)) {}
  ~sftpRemote() override = default;

  Status init() {
    TRY(send(sftp::initPacket()));
    sftp::Packet v = TRY(receive());
    if (v.type != sftp::kVersion) return fail(Error("SFTP: сервер не ответил на INIT"));
    for (const auto& [name, data] : v.extensions)
      if (name == sftp::kPosixRename) posixRename_ = true;
    return {};
  }

  bool posixRename() const { return posixRename_; }

  Status CheckDir(const std::string& path) override {
    sftp::Attrs a = TRY(stat(path));
    if (!a.isDir()) return fail(Error(std::string(kMsgNotDir)));
    return {};
  }

  Status Close() override {
    if (!s_) return {};
    bool broken = s_->conn_->raw().isShutdown();
    s_->end();
    s_.reset();
    if (broken) return fail(Error("SSH: соединение разорвано"));
    return {};
  }

  Status MkdirAll(const std::string& path) override {
    std::string prefix;
    std::size_t i = 0;
    while (i < path.size()) {
      std::size_t j = path.find('/', i);
      if (j == std::string::npos) j = path.size();
      if (j > i) {
        prefix += "/" + path.substr(i, j - i);
        auto made = simple(sftp::pathRequest(sftp::kMkdir, nextId(), prefix), "MKDIR");
        if (!made) {
          // Existing folders are fine; anything else keeps the first error.
          auto a = stat(prefix);
          if (!a) return made;
          if (!a->isDir()) return fail(Error(std::string(kMsgNotDir)));
        }
      }
      i = j + 1;
    }
    return {};
  }

  Status Put(const std::string& path, Reader& r) override;

  Status Remove(const std::string& path) override {
    return simple(sftp::pathRequest(sftp::kRemove, nextId(), path), "REMOVE");
  }

  Status Rename(const std::string& from, const std::string& to) override {
    if (posixRename_) return simple(sftp::posixRenameRequest(nextId(), from, to), "RENAME");
    return simple(sftp::renameRequest(nextId(), from, to), "RENAME");
  }

  Result<std::vector<RemoteEntry>> List(const std::string& dir) override {
    std::uint32_t openId = nextId();
    TRY(send(sftp::pathRequest(sftp::kOpendir, openId, dir)));
    sftp::Packet opened = TRY(answer(openId));
    if (opened.type != sftp::kHandle) return fail(statusError("OPENDIR", opened));
    std::vector<RemoteEntry> entries;
    Status read;
    for (;;) {
      std::uint32_t id = nextId();
      TRY(send(sftp::handleRequest(sftp::kReaddir, id, opened.handle)));
      sftp::Packet p = TRY(answer(id));
      if (p.type == sftp::kName) {
        for (auto& [name, attrs] : p.names) {
          if (name == "." || name == "..") continue;
          entries.push_back(RemoteEntry{.Name = std::move(name),
                                        .Size = attrs.size,
                                        .Regular = attrs.isRegular()});
        }
        continue;
      }
      if (p.type != sftp::kStatus || p.status != sftp::kEof) read = fail(statusError("READDIR", p));
      break;
    }
    std::uint32_t closeId = nextId();
    TRY(send(sftp::closeRequest(closeId, opened.handle)));
    (void)TRY(answer(closeId));
    TRY(read);
    return entries;
  }

  Result<std::int64_t> Size(const std::string& path) override {
    sftp::Attrs a = TRY(stat(path));
    if (!a.size) return fail(Error("SFTP: сервер не сообщил размер файла"));
    return *a.size;
  }

 private:
  std::uint32_t nextId() { return id_++; }

  Status live() {
    if (!s_) return fail(Error("SFTP: соединение закрыто"));
    return {};
  }

  Status send(std::string_view bytes) {
    TRY(live());
    while (!bytes.empty()) {
      s_->dog_.arm();
      int n = ssh_channel_write(s_->ch_, bytes.data(), static_cast<uint32_t>(bytes.size()));
      s_->dog_.disarm();
      if (n <= 0) return fail(s_->error("SFTP"));
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  Result<sftp::Packet> receive() {
    TRY(live());
    for (;;) {
      auto p = in_.next();
      if (!p) return fail(p.error());
      if (*p) return std::move(**p);
      char buf[16384];
      s_->dog_.arm();
      int n = ssh_channel_read(s_->ch_, buf, sizeof buf, 0);
      s_->dog_.disarm();
      if (n < 0) return fail(s_->error("SFTP"));
      if (n == 0) {
        if (ssh_channel_is_eof(s_->ch_) || ssh_channel_is_closed(s_->ch_))
          return fail(s_->conn_->explain(Error("SFTP: сервер закрыл канал")));
        if (s_->dog_.fired() || s_->conn_->raw().isShutdown()) return fail(s_->error("SFTP"));
        continue;
      }
      in_.feed(std::string_view(buf, static_cast<std::size_t>(n)));
    }
  }

  // The answer to request `id`.
  Result<sftp::Packet> answer(std::uint32_t id) {
    sftp::Packet p = TRY(receive());
    if (p.id != id) return fail(Error(std::string(kMsgUnknownReply)));
    return p;
  }

  static Error statusError(std::string_view what, const sftp::Packet& p) {
    if (p.type != sftp::kStatus) return Error("SFTP: " + std::string(what) + ": неожиданный ответ");
    std::string text = p.message.empty() ? "код " + std::to_string(p.status) : p.message;
    return Error("SFTP: " + std::string(what) + ": " + text,
                 p.status == sftp::kNoSuchFile ? Code::NotFound : Code::None);
  }

  // A request answered by a status.
  Status simple(const std::string& request, std::string_view what) {
    std::uint32_t id = requestId(request);
    TRY(send(request));
    sftp::Packet p = TRY(answer(id));
    if (p.type != sftp::kStatus || p.status != sftp::kOk) return fail(statusError(what, p));
    return {};
  }

  Result<sftp::Attrs> stat(const std::string& path) {
    std::uint32_t id = nextId();
    TRY(send(sftp::pathRequest(sftp::kStat, id, path)));
    sftp::Packet p = TRY(answer(id));
    if (p.type != sftp::kAttrs) return fail(statusError("STAT", p));
    return p.attrs;
  }

  static std::uint32_t requestId(const std::string& packet) {
    const auto* b = reinterpret_cast<const unsigned char*>(packet.data()) + 5;
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
           b[3];
  }

  std::unique_ptr<SshSession> s_;
  sftp::PacketReader in_;
  std::uint32_t id_ = 1;
  bool posixRename_ = false;
};

Status sftpRemote::Put(const std::string& path, Reader& r) {
  std::uint32_t openId = nextId();
  TRY(send(
      sftp::openRequest(openId, path, sftp::kOpenWrite | sftp::kOpenCreate | sftp::kOpenTruncate)));
  sftp::Packet opened = TRY(answer(openId));
  if (opened.type != sftp::kHandle) return fail(statusError("OPEN", opened));
  const std::string handle = opened.handle;

  // Several writes travel at once; the answers come back by request id.
  std::unordered_set<std::uint32_t> inFlight;
  std::string buf(kWriteChunk, '\0');
  std::uint64_t offset = 0;
  Status copy, written;
  bool end = false;
  while (true) {
    while (!end && copy && written && inFlight.size() < kWritesInFlight) {
      auto n = r.read(std::span<char>(buf.data(), buf.size()));
      if (!n) {
        copy = fail(n.error());
        break;
      }
      if (*n == 0) {
        end = true;
        break;
      }
      std::uint32_t id = nextId();
      std::string packet = sftp::writeHeader(id, handle, offset, static_cast<std::uint32_t>(*n));
      packet.append(buf.data(), *n);
      TRY(send(packet));
      inFlight.insert(id);
      offset += *n;
    }
    if (inFlight.empty()) break;
    sftp::Packet p = TRY(receive());
    if (!inFlight.erase(p.id)) return fail(Error(std::string(kMsgUnknownReply)));
    if ((p.type != sftp::kStatus || p.status != sftp::kOk) && written)
      written = fail(statusError("WRITE", p));
  }
  std::uint32_t closeId = nextId();
  TRY(send(sftp::closeRequest(closeId, handle)));
  sftp::Packet closed = TRY(answer(closeId));
  if (!copy) return copy;
  if (!written) return written;
  if (closed.type != sftp::kStatus || closed.status != sftp::kOk)
    return fail(statusError("CLOSE", closed));
  return {};
}

Result<std::unique_ptr<SshSession>> sshConnect(const Ctx& ctx, const std::string& addr,
                                               const std::string& user, const Timeouts& t) {
  auto conn = TRY(dialContext(ctx, "tcp", addr, t));
  auto [host, port] = TRY(splitAddress(addr));
  (void)port;
  auto s = std::make_unique<SshSession>(std::move(conn), t.idle);
  TRY(s->start(host, user));
  return s;
}

}  // namespace

Result<std::unique_ptr<Remote>> connectSFTP(const Ctx& ctx, const UploadServer& prof,
                                            const Timeouts& t) {
  auto s = TRY(sshConnect(ctx, address(prof), prof.Username, t));
  TRY(s->handshake());
  std::string offered = TRY(fingerprintOf(s->ssh_));
  // The password goes only to the server whose key was pinned.
  if (!sameFingerprint(offered, prof.Fingerprint))
    return fail(Error(strf(kMsgHostKey, prof.Fingerprint, offered)));
  s->dog_.arm();
  int rc = ssh_userauth_password(s->ssh_, nullptr, prof.Password.c_str());
  s->dog_.disarm();
  if (rc != SSH_AUTH_SUCCESS) {
    if (rc == SSH_AUTH_ERROR) return fail(s->error("SSH"));
    if (auto c = ctx.err()) return fail(*c);
    return fail(Error("SSH: сервер не принял логин или пароль"));
  }
  s->dog_.arm();
  s->ch_ = ssh_channel_new(s->ssh_);
  bool ok = s->ch_ && ssh_channel_open_session(s->ch_) == SSH_OK &&
            ssh_channel_request_subsystem(s->ch_, "sftp") == SSH_OK;
  s->dog_.disarm();
  if (!ok) return fail(s->error("SFTP"));
  auto remote = std::make_unique<sftpRemote>(std::move(s));
  TRY(remote->init());
  return std::unique_ptr<Remote>(std::move(remote));
}

Result<std::string> ProbeFingerprint(const Ctx& ctx, std::string_view host, std::int64_t port,
                                     const Timeouts& t) {
  UploadServer probe;
  probe.Protocol = "ftp";
  probe.Host = std::string(host);
  probe.Port = port;
  probe.Username = "probe";
  TRY(ValidateConnection(probe));
  auto s = TRY(sshConnect(ctx, address(probe), "probe", t));
  // Key exchange ends the handshake as far as the probe goes: the key is
  // read, and no authentication method is ever tried.
  Status hs = s->handshake();
  auto fp = fingerprintOf(s->ssh_);
  if (fp && fp->starts_with("SHA256:")) return *fp;
  if (!hs) return fail(hs.error());
  return fail(fp.error());
}

}  // namespace kelvo::publisher
