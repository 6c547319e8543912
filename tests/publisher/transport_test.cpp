// The FTP, FTPS and SFTP remotes against real servers on 127.0.0.1.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/io.h"
#include "fixture.h"
#include "platform/net.h"
#include "publisher/ftp_reply.h"
#include "publisher/transport.h"

namespace kelvo::publisher::test {
namespace {

constexpr std::string_view kLoginFailed =
    "FTP: вход не выполнен; проверьте логин, пароль и разрешённый протокол";

std::unique_ptr<Remote> connectOrFail(const UploadServer& p, const Timeouts& t = Timeouts()) {
  auto r = Connect(Ctx::background(), p, t);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return r ? std::move(*r) : nullptr;
}

// The operations a publication uses, in its order, with a replace at the end.
void exerciseRemote(Remote& remote, const std::string& root, const std::string& files) {
  const std::string dir = (root == "/" ? "" : root) + "/pkg/objects/ab";
  ASSERT_TRUE(remote.MkdirAll(dir));
  ASSERT_TRUE(remote.MkdirAll(dir));  // existing folders are fine
  ASSERT_TRUE(remote.CheckDir(dir));

  const std::string big = randomBytes(3 * 1024 * 1024 + 17, 1);
  StringReader r1(big);
  ASSERT_TRUE(remote.Put(dir + "/f.part", r1));
  EXPECT_EQ(remote.Size(dir + "/f.part").value(), static_cast<std::int64_t>(big.size()));
  ASSERT_TRUE(remote.Rename(dir + "/f.part", dir + "/f"));

  StringReader empty("");
  ASSERT_TRUE(remote.Put(dir + "/empty", empty));
  EXPECT_EQ(remote.Size(dir + "/empty").value(), 0);

  // One listing names every entry with its size, files told from folders.
  ASSERT_TRUE(remote.MkdirAll(dir + "/sub"));
  StringReader spaced("spaced");
  ASSERT_TRUE(remote.Put(dir + "/with  two spaces", spaced));
  auto listed = remote.List(dir);
  ASSERT_TRUE(listed) << listed.error().message();
  std::map<std::string, RemoteEntry> byName;
  for (const RemoteEntry& e : *listed)
    byName[e.Name] = e;
  EXPECT_EQ(byName.size(), 4u);
  using Size = std::optional<std::int64_t>;
  EXPECT_EQ(byName["f"], (RemoteEntry{"f", Size(big.size()), true}));
  EXPECT_EQ(byName["empty"], (RemoteEntry{"empty", Size(0), true}));
  EXPECT_EQ(byName["with  two spaces"], (RemoteEntry{"with  two spaces", Size(6), true}));
  EXPECT_FALSE(byName["sub"].Regular);
  ASSERT_TRUE(remote.Remove(dir + "/with  two spaces"));

  // A second upload of the same name replaces the first.
  StringReader r2("second version");
  ASSERT_TRUE(remote.Put(dir + "/g.part", r2));
  auto replaced = remote.Rename(dir + "/g.part", dir + "/f");
  ASSERT_TRUE(replaced) << replaced.error().message();
  ASSERT_TRUE(remote.Remove(dir + "/empty"));
  EXPECT_FALSE(remote.Size(dir + "/empty"));
  EXPECT_FALSE(remote.CheckDir(dir + "/missing"));
  auto closed = remote.Close();
  EXPECT_TRUE(closed) << closed.error().message();

  EXPECT_EQ(slurp(files + "/pkg/objects/ab/f"), "second version");
  EXPECT_EQ(listFiles(files + "/pkg"), std::vector<std::string>{"objects/ab/f"});
}

TEST(Vsftpd, ExplicitTlsWithSessionReuseRequired) {
  TempDir dir;
  LoopbackServer server("vsftpd", dir.str(), tlsArgs());
  auto remote = connectOrFail(profileFor(server, "ftps"));
  ASSERT_TRUE(remote);
  // The server refuses data connections that do not resume the control
  // connection's session, so every transfer here proves the reuse.
  exerciseRemote(*remote, remoteRoot(server), server.get("files"));
}

TEST(Vsftpd, PlainFtp) {
  TempDir dir;
  LoopbackServer server("vsftpd", dir.str());
  auto remote = connectOrFail(profileFor(server, "ftp"));
  ASSERT_TRUE(remote);
  exerciseRemote(*remote, remoteRoot(server), server.get("files"));
}

TEST(Vsftpd, CertificateMustBeTrustedAndMatchTheHost) {
  for (std::string cert : {"wrongname", "untrusted"}) {
    TempDir dir;
    LoopbackServer server("vsftpd", dir.str(), tlsArgs(cert));
    auto r = Connect(Ctx::background(), profileFor(server, "ftps"));
    ASSERT_FALSE(r) << cert;
    EXPECT_NE(r.error().message().find("сертификат"), std::string::npos)
        << cert << ": " << r.error().message();
  }
}

// Listing lines as servers print them, and lines no entry can be read from
// (these leave the entry unknown, so its archive is simply sent).
TEST(FtpListing, LinesOfTheUsualFormsAndOddOnes) {
  using Size = std::optional<std::int64_t>;
  struct Case {
    bool mlsd;
    std::string_view line;
    std::optional<RemoteEntry> want;
  };
  const Case cases[] = {
      // vsftpd, with a time and with a year; names keep their spaces
      {false, "-rw-r--r--    1 0        0         3145745 Mar 05 12:34 f",
       RemoteEntry{"f", Size(3145745), true}},
      {false, "-rw-------    1 1000     1000            6 Dec 31  2023 with  two spaces",
       RemoteEntry{"with  two spaces", Size(6), true}},
      {false, "drwxr-xr-x    2 0        0            4096 Mar 05 12:34 sub",
       RemoteEntry{"sub", Size(4096), false}},
      {false, "lrwxrwxrwx    1 0 0 7 Mar 05 12:34 l.gz -> x.gz", RemoteEntry{"l.gz", Size(7), false}},
      // no group column, a one-digit day, a month in capitals
      {false, "-rw-r--r-- 1 owner 1234 JAN 1 09:05 a.gz", RemoteEntry{"a.gz", Size(1234), true}},
      // an owner and a group that look like dates do not confuse the columns
      {false, "-rw-r--r-- 1 may 12 77 Jun 10 10:00 m.zst", RemoteEntry{"m.zst", Size(77), true}},
      // the DOS form
      {false, "03-05-24  12:34PM              1234 a.gz", RemoteEntry{"a.gz", Size(1234), true}},
      {false, "03-05-2024  01:02AM       <DIR>          sub dir",
       RemoteEntry{"sub dir", Size(), false}},
      // nothing to read
      {false, "total 12", std::nullopt},
      {false, "", std::nullopt},
      {false, "-rw-r--r-- 1 0 0 12 мар 05 12:34 x", std::nullopt},
      {false, "-rw-r--r-- 1 0 0 99999999999999999999 Mar 05 12:34 x", std::nullopt},
      {false, "-rw-r--r-- 1 0 0 -12 Mar 05 12:34 x", std::nullopt},
      {false, "-rw-r--r-- 1 0 0 12 Mar 05 12:34", std::nullopt},
      {false, "-rw-r--r-- 1 0 0 12 Mar 05 12:34 ", std::nullopt},
      {false, "drwxr-xr-x 2 0 0 4096 Mar 05 12:34 ..", std::nullopt},
      {false, "x-rw-r--r-- 1 0 0 12 Mar 05 12:34 x", std::nullopt},
      // MLSD: facts in any letter case, the name after the one space
      {true, "type=file;size=12;modify=20240101000000;perm=r; a.gz",
       RemoteEntry{"a.gz", Size(12), true}},
      {true, "Type=File;Size=7;UNIX.mode=0644; x  y", RemoteEntry{"x  y", Size(7), true}},
      {true, "type=dir;perm=el; sub", RemoteEntry{"sub", Size(), false}},
      {true, "size=5; no type", RemoteEntry{"no type", Size(5), false}},
      {true, "type=file;size=1x; bad size", RemoteEntry{"bad size", Size(), true}},
      {true, "type=cdir;perm=el; .", std::nullopt},
      {true, "type=pdir;perm=el; ..", std::nullopt},
      {true, "type=file;size=3;", std::nullopt},
      {true, "garbage", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = c.mlsd ? ftp::parseMlsdLine(c.line) : ftp::parseListLine(c.line);
    EXPECT_EQ(got, c.want) << c.line;
  }

  EXPECT_TRUE(ftp::offersMlsd("Features:\n EPSV\n MLST size*;type*;perm*;\n UTF8\nEnd"));
  EXPECT_TRUE(ftp::offersMlsd("Features:\n MLSD\nEnd"));
  EXPECT_FALSE(ftp::offersMlsd("Features:\n EPRT\n EPSV\n MDTM\n PASV\n REST STREAM\n SIZE\n TVFS\n UTF8\nEnd"));
  EXPECT_FALSE(ftp::offersMlsd("Features:\n MLSTX\nEnd"));
}

// pyftpdlib offers MLSD, so its listings are the machine-readable form.
TEST(Pyftpdlib, ExplicitTlsWithMachineListings) {
  TempDir dir;
  LoopbackServer server("pyftpdlib", dir.str(), tlsArgs());
  auto remote = connectOrFail(profileFor(server, "ftps"));
  ASSERT_TRUE(remote);
  exerciseRemote(*remote, remoteRoot(server), server.get("files"));
}

TEST(Sshd, SftpWithPosixRename) {
  TempDir dir;
  LoopbackServer server("sshd", dir.str());
  auto remote = connectOrFail(profileFor(server, "sftp"));
  ASSERT_TRUE(remote);
  exerciseRemote(*remote, remoteRoot(server), server.get("files"));
}

TEST(Sshd, NotAFolder) {
  TempDir dir;
  LoopbackServer server("sshd", dir.str());
  std::ofstream(server.get("files") + "/file") << "x";
  auto remote = connectOrFail(profileFor(server, "sftp"));
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->CheckDir(server.get("files") + "/file").error().message(),
            "Удалённый путь не является папкой");
  EXPECT_TRUE(remote->CheckDir(server.get("files")));
}

TEST(Sshd, HostKeyAndPasswordChecks) {
  TempDir dir;
  LoopbackServer server("sshd", dir.str());
  const std::string real = server.get("fingerprint");
  ASSERT_TRUE(real.starts_with("SHA256:"));

  // The probe reads the same fingerprint, without logging in.
  auto probed = ProbeFingerprint(Ctx::background(), "127.0.0.1", server.port());
  ASSERT_TRUE(probed) << probed.error().message();
  EXPECT_EQ(*probed, real);

  std::string oneOff = real;
  oneOff.back() = oneOff.back() == 'A' ? 'B' : 'A';
  std::string otherCase = real;
  for (auto& c : otherCase)
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 32);
      break;
    }
  ASSERT_NE(otherCase, real);
  for (const auto& stored : {oneOff, otherCase}) {
    UploadServer p = profileFor(server, "sftp");
    p.Fingerprint = stored;
    auto r = Connect(Ctx::background(), p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "SFTP: отпечаток сервера изменился. Ожидается " + stored + ", получен " + real);
  }
  UploadServer wrong = profileFor(server, "sftp");
  wrong.Password = "wrong";
  EXPECT_FALSE(Connect(Ctx::background(), wrong));

  server.stop();
  std::string log = slurp(dir.str() + "/sshd.log");
  // Only the wrong password ever reached authentication; the probe and the
  // mismatched keys never did.
  EXPECT_EQ(log.find("probe"), std::string::npos) << log;
  std::size_t failures = 0;
  for (std::size_t at = log.find("Failed password"); at != std::string::npos;
       at = log.find("Failed password", at + 1))
    ++failures;
  EXPECT_EQ(failures, 1u) << log;
}

TEST(Paramiko, PlainRenameWithoutPosixRename) {
  TempDir dir;
  LoopbackServer server("paramiko", dir.str());
  auto remote = connectOrFail(profileFor(server, "sftp"));
  ASSERT_TRUE(remote);
  const std::string files = server.get("files");
  const std::string big = randomBytes(2 * 1024 * 1024 + 5, 2);
  StringReader r(big);
  ASSERT_TRUE(remote->MkdirAll(files + "/a/b"));
  ASSERT_TRUE(remote->Put(files + "/a/b/x.part", r));
  ASSERT_TRUE(remote->Rename(files + "/a/b/x.part", files + "/a/b/x"));
  EXPECT_EQ(slurp(files + "/a/b/x"), big);
  // Without the extension the plain rename is used, and this server
  // refuses to replace an existing file.
  StringReader r2("again");
  ASSERT_TRUE(remote->Put(files + "/a/b/y.part", r2));
  EXPECT_FALSE(remote->Rename(files + "/a/b/y.part", files + "/a/b/x"));
  EXPECT_EQ(slurp(files + "/a/b/x"), big);
  EXPECT_TRUE(remote->Close());
}

TEST(Probe, PortThatDoesNotSpeakSsh) {
  TempDir dir;
  LoopbackServer server("stub", dir.str());
  Timeouts t;
  t.idle = std::chrono::seconds(2);
  auto r = ProbeFingerprint(Ctx::background(), "127.0.0.1", server.port(), t);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().message().empty());
  EXPECT_EQ(ProbeFingerprint(Ctx::background(), "host:22", 22).error().message(),
            "Укажите хост без протокола, пути и порта");
}

// ---- descriptors, names and silent peers ----

// Takes every descriptor number that another thread closes, at once, the
// way the page's and the tasks' threads would reuse it, and checks after a
// while that each still names the file put there. A number closed twice
// closes one of these.
class DescriptorWatch {
 public:
  DescriptorWatch() : thread_([this] { run(); }) {}
  ~DescriptorWatch() { stop(); }
  void stop() {
    quit_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int lost() const { return lost_; }
  int taken() const { return taken_; }

 private:
  static constexpr int kWatched = 128;
  static constexpr auto kHold = std::chrono::milliseconds(20);

  static bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

  void run() {
    int source = ::memfd_create("watch", MFD_CLOEXEC);  // a file nobody else has
    struct stat mine {};
    ::fstat(source, &mine);
    std::array<bool, kWatched> wasOpen{};
    std::array<std::optional<std::chrono::steady_clock::time_point>, kWatched> held{};
    for (int n = 0; n < kWatched; ++n)
      wasOpen[n] = isOpen(n);
    auto release = [&](int n) {
      struct stat now {};
      if (::fstat(n, &now) == 0 && now.st_ino == mine.st_ino && now.st_dev == mine.st_dev)
        ::close(n);
      else
        ++lost_;  // closed, and maybe reused, by someone else
      held[n].reset();
      wasOpen[n] = isOpen(n);
    };
    while (!quit_) {
      auto now = std::chrono::steady_clock::now();
      for (int n = 0; n < kWatched; ++n) {
        if (held[n]) {
          if (now >= *held[n]) release(n);
          continue;
        }
        bool open = isOpen(n);
        if (!open && wasOpen[n] && n != source) {
          // Closed by someone just now: take the number.
          int got = ::fcntl(source, F_DUPFD_CLOEXEC, n);
          if (got == n) {
            ++taken_;
            held[n] = now + kHold;
            open = true;
          } else if (got >= 0) {
            ::close(got);
          }
        }
        wasOpen[n] = open;
      }
    }
    for (int n = 0; n < kWatched; ++n)
      if (held[n]) release(n);
    ::close(source);
  }
  std::atomic<bool> quit_{false};
  std::atomic<int> lost_{0}, taken_{0};
  std::thread thread_;
};

std::size_t openDescriptors() {
  return static_cast<std::size_t>(std::distance(
      std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
}

TEST(Sshd, EndedSessionsCloseNoDescriptorTheyDoNotOwn) {
  TempDir sshDir, stubDir, silentDir;
  LoopbackServer sshd("sshd", sshDir.str());
  LoopbackServer stub("stub", stubDir.str());                              // speaks FTP, not SSH
  LoopbackServer silent("sshd", silentDir.str(), {"--stall-after", "0"});  // says nothing
  const std::size_t before = openDescriptors();
  DescriptorWatch watch;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    UploadServer wrong = profileFor(sshd, "sftp");
    wrong.Password = "wrong";
    EXPECT_FALSE(Connect(Ctx::background(), wrong));

    Timeouts quick;
    quick.idle = std::chrono::seconds(2);
    EXPECT_FALSE(ProbeFingerprint(Ctx::background(), "127.0.0.1", stub.port(), quick));

    Ctx ctx = Ctx::withCancel(Ctx::background());
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      ctx.cancel();
    });
    UploadServer quiet = profileFor(silent, "sftp");
    auto cancelled = Connect(ctx, quiet);
    canceller.join();
    ASSERT_FALSE(cancelled);
    EXPECT_TRUE(cancelled.error().is(Code::Canceled)) << cancelled.error().message();

    auto ok = Connect(Ctx::background(), profileFor(sshd, "sftp"));
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_TRUE((*ok)->Close());
  }
  watch.stop();
  EXPECT_GT(watch.taken(), 0) << "the watch never saw a number freed";
  EXPECT_EQ(watch.lost(), 0) << "a session closed a descriptor another thread had opened";
  EXPECT_EQ(openDescriptors(), before) << "a session left a descriptor open";
}

// A slow host sends its part of the handshake a little at a time; only a
// host that sends nothing for the inactivity limit is given up on.
TEST(Sshd, HandshakeLimitIsInactivityNotTotalTime) {
  Timeouts t;
  t.idle = std::chrono::milliseconds(1500);
  {
    TempDir dir;
    // 64 bytes every 0.1 s: the handshake and login take several times the
    // limit, without a single silent stretch as long.
    LoopbackServer slow("sshd", dir.str(), {"--trickle", "0.1"});
    auto started = std::chrono::steady_clock::now();
    auto remote = Connect(Ctx::background(), profileFor(slow, "sftp"), t);
    ASSERT_TRUE(remote) << remote.error().message();
    EXPECT_GT(std::chrono::steady_clock::now() - started, 2 * t.idle)
        << "the relay is meant to make the handshake outlast the limit";
    EXPECT_TRUE((*remote)->CheckDir(slow.get("files")));
    EXPECT_TRUE((*remote)->Close());
  }
  {
    TempDir dir;
    LoopbackServer stalled("sshd", dir.str(), {"--stall-after", "300"});
    auto remote = Connect(Ctx::background(), profileFor(stalled, "sftp"), t);
    ASSERT_FALSE(remote);
    EXPECT_TRUE(remote.error().is(Code::DeadlineExceeded)) << remote.error().message();
    auto probe = ProbeFingerprint(Ctx::background(), "127.0.0.1", stalled.port(), t);
    ASSERT_FALSE(probe);
    EXPECT_TRUE(probe.error().is(Code::DeadlineExceeded)) << probe.error().message();
  }
}

// A name lookup that answers only when released (or after a minute).
class StuckResolver {
 public:
  ~StuckResolver() { release(); }
  void release() {
    std::lock_guard lock(s_->mu);
    s_->released = true;
    s_->cv.notify_all();
  }
  int calls() const { return s_->calls; }
  platform::Resolver fn() const {
    return [s = s_](const std::string&) -> Result<std::vector<std::string>> {
      ++s->calls;
      std::unique_lock lock(s->mu);
      s->cv.wait_for(lock, std::chrono::seconds(60), [&] { return s->released; });
      return std::vector<std::string>{"127.0.0.1"};
    };
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
    std::atomic<int> calls{0};
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

// A loopback port whose connections never complete: its listener's queue
// is full and nobody accepts, so the system drops further requests.
struct DeadPort {
  platform::Listener listener = platform::Listener::loopback(0).value();
  platform::Socket filler = platform::Socket::startConnectLoopback(listener.port()).value();
  DeadPort() { filler.waitWritable(std::chrono::seconds(5)); }
};

TEST(Connecting, EndsWithTheOperationWhateverTheResolverOrThePeerDoes) {
  StuckResolver stuck;
  DeadPort dead;
  enum class End { Cancel, OperationLimit, ConnectLimit };
  struct Case {
    const char* name;
    std::string host;
    std::uint16_t port;
    End end;
    Code want;
  };
  const Case cases[] = {
      {"lookup, cancelled", "stuck.example", 21, End::Cancel, Code::Canceled},
      {"lookup, operation limit", "stuck.example", 21, End::OperationLimit, Code::DeadlineExceeded},
      {"lookup, connect limit", "stuck.example", 21, End::ConnectLimit, Code::DeadlineExceeded},
      {"connect, cancelled", "127.0.0.1", dead.listener.port(), End::Cancel, Code::Canceled},
      {"connect, operation limit", "127.0.0.1", dead.listener.port(), End::OperationLimit,
       Code::DeadlineExceeded},
      {"connect, connect limit", "127.0.0.1", dead.listener.port(), End::ConnectLimit,
       Code::DeadlineExceeded},
  };
  for (const Case& c : cases) {
    for (bool probe : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (probe ? ", probe" : ", connect"));
      Timeouts t;
      t.resolve = stuck.fn();
      Ctx ctx = Ctx::withCancel(Ctx::background());
      if (c.end == End::OperationLimit) ctx = Ctx::withTimeout(ctx, std::chrono::milliseconds(300));
      if (c.end == End::ConnectLimit) t.connect = std::chrono::milliseconds(300);
      std::thread canceller([&] {
        if (c.end != End::Cancel) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ctx.cancel();
      });
      auto started = std::chrono::steady_clock::now();
      Status result;
      if (probe) {
        auto r = ProbeFingerprint(ctx, c.host, c.port, t);
        if (!r) result = fail(r.error());
      } else {
        UploadServer p;
        p.Protocol = "ftp";
        p.Host = c.host;
        p.Port = c.port;
        p.Username = "user";
        p.Password = "password";
        auto r = Connect(ctx, p, t);
        if (!r) result = fail(r.error());
      }
      auto took = std::chrono::steady_clock::now() - started;
      canceller.join();
      ASSERT_FALSE(result);
      EXPECT_TRUE(result.error().is(c.want)) << result.error().message();
      // Far below the stuck lookup's minute and the default 15 s connect
      // limit: nothing waited for either.
      EXPECT_LT(took, std::chrono::seconds(10));
    }
  }
  EXPECT_EQ(stuck.calls(), 6);  // numeric addresses are never looked up

  // The lookup's answer is what gets dialled.
  TempDir dir;
  LoopbackServer server("stub", dir.str());
  UploadServer named = profileFor(server, "ftp");
  named.Host = "files.example";
  Timeouts t;
  std::vector<std::string> asked;
  t.resolve = [&asked](const std::string& host) -> Result<std::vector<std::string>> {
    asked.push_back(host);
    return std::vector<std::string>{"127.0.0.1"};
  };
  auto remote = Connect(Ctx::background(), named, t);
  ASSERT_TRUE(remote) << remote.error().message();
  EXPECT_TRUE((*remote)->Close());
  EXPECT_EQ(asked, std::vector<std::string>{"files.example"});
}

// ---- the scriptable FTP server ----

std::vector<std::string> commandsOf(const TempDir& dir) {
  std::vector<std::string> out;
  std::ifstream in(dir.str() + "/commands.log");
  for (std::string line; std::getline(in, line);)
    out.push_back(line);
  return out;
}

TEST(FtpStub, AuthTlsRefusedFailsFtpsButNotFtp) {
  TempDir dir;
  LoopbackServer server("stub", dir.str(), [] {
    auto a = tlsArgs();
    a.insert(a.end(), {"--fault", "no-auth-tls"});
    return a;
  }());
  auto secure = Connect(Ctx::background(), profileFor(server, "ftps"));
  ASSERT_FALSE(secure);
  auto commands = commandsOf(dir);
  // Nothing, not even the user name, travels before TLS is in place.
  EXPECT_EQ(commands, std::vector<std::string>({"AUTH TLS", "QUIT"}));
  EXPECT_TRUE(Connect(Ctx::background(), profileFor(server, "ftp")));
}

TEST(FtpStub, ProtectedDataRefusedFailsTheLogin) {
  TempDir dir;
  LoopbackServer server("stub", dir.str(), [] {
    auto a = tlsArgs();
    a.insert(a.end(), {"--fault", "prot-refused"});
    return a;
  }());
  auto r = Connect(Ctx::background(), profileFor(server, "ftps"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kLoginFailed);
  EXPECT_EQ(commandsOf(dir).back(), "QUIT");
}

TEST(FtpStub, WrongPasswordGivesTheLoginMessage) {
  TempDir dir;
  LoopbackServer server("stub", dir.str(), tlsArgs());
  UploadServer p = profileFor(server, "ftps");
  p.Password = "wrong";
  auto r = Connect(Ctx::background(), p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kLoginFailed);
  // Over TLS with the right password the session set-up protects data.
  auto ok = connectOrFail(profileFor(server, "ftps"));
  ASSERT_TRUE(ok);
  auto commands = commandsOf(dir);
  for (const char* c : {"FEAT", "TYPE I", "OPTS UTF8 ON", "PBSZ 0", "PROT P"})
    EXPECT_NE(std::find(commands.begin(), commands.end(), c), commands.end()) << c;
}

TEST(FtpStub, PassiveReplyCannotRedirectTheUpload) {
  TempDir dir;
  LoopbackServer server("stub", dir.str(), {"--fault", "pasv-other-host"});
  auto remote = connectOrFail(profileFor(server, "ftp"));
  ASSERT_TRUE(remote);
  for (const char* name : {"/one", "/two"}) {
    StringReader r("payload");
    auto put = remote->Put(name, r);
    ASSERT_TRUE(put) << put.error().message();
  }
  EXPECT_EQ(slurp(server.get("files") + "/two"), "payload");
  // EPSV is tried once; after its failure PASV serves the rest.
  auto commands = commandsOf(dir);
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "EPSV"), 1);
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "PASV"), 2);
}

TEST(FtpStub, MkdirAllCommands) {
  TempDir dir;
  LoopbackServer server("stub", dir.str());
  std::filesystem::create_directories(server.get("files") + "/a/b");
  auto remote = connectOrFail(profileFor(server, "ftp"));
  ASSERT_TRUE(remote);
  ASSERT_TRUE(remote->CheckDir("/a"));
  std::size_t before = commandsOf(dir).size();
  ASSERT_TRUE(remote->MkdirAll("/"));
  auto commands = commandsOf(dir);
  EXPECT_EQ(std::vector<std::string>(commands.begin() + static_cast<long>(before), commands.end()),
            std::vector<std::string>({"PWD", "CWD /a"}));

  // Existing folders: MKD fails, CWD proves them; the session goes back.
  before = commands.size();
  ASSERT_TRUE(remote->MkdirAll("/a/b/c/"));
  commands = commandsOf(dir);
  EXPECT_EQ(std::vector<std::string>(commands.begin() + static_cast<long>(before), commands.end()),
            std::vector<std::string>(
                {"PWD", "MKD /a", "CWD /a", "MKD /a/b", "CWD /a/b", "MKD /a/b/c", "CWD /a"}));
  EXPECT_TRUE(std::filesystem::is_directory(server.get("files") + "/a/b/c"));
}

}  // namespace
}  // namespace kelvo::publisher::test
