// Connections to the hosting: the dialler every connection goes through, and
// the Remote that the publication writes through (FTP, explicit FTPS, SFTP).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "platform/tcp.h"
#include "updater/model.h"

namespace kelvo::publisher {

// The limits of every connection. The defaults are the product's; tests
// shorten the inactivity limit to meet a silent server sooner.
struct Timeouts {
  std::chrono::milliseconds connect{15000};
  std::chrono::seconds keepAlive{30};
  // Set afresh before every read and every write.
  std::chrono::milliseconds idle{30000};
  // The wait for the server's reply after a data transfer is closed.
  std::chrono::milliseconds closingReply{30000};
  // How host names are looked up (empty: the system's resolver). The dial
  // stops waiting for it when the operation ends, whatever it does.
  platform::Resolver resolve;
};

// One network connection with the inactivity limit on every read and write,
// closed at once when its operation is cancelled.
class timedConn {
 public:
  timedConn(std::unique_ptr<platform::TcpConn> conn, const Ctx& ctx, Timeouts t);
  ~timedConn();
  timedConn(const timedConn&) = delete;
  timedConn& operator=(const timedConn&) = delete;

  // Up to n bytes, 0 at the end of the stream.
  Result<std::size_t> read(char* buf, std::size_t n);
  Status write(std::string_view data);
  // Waits for the socket under the inactivity limit (for TLS and SSH
  // layers that do their own reads).
  Status waitReadable();
  Status waitWritable();
  // Changes the inactivity limit for the following reads and writes.
  void setIdle(std::chrono::milliseconds idle) { t_.idle = idle; }
  // Ends the cancellation watch (first call only) and the connection.
  void close();

  // The cancellation error once the operation ended, else `e`.
  Error explain(Error e) const;

  platform::TcpConn& raw() { return *conn_; }
  const Ctx& ctx() const { return ctx_; }
  const Timeouts& timeouts() const { return t_; }

 private:
  std::unique_ptr<platform::TcpConn> conn_;
  Ctx ctx_;
  Timeouts t_;
  Ctx::Registration stop_;
  std::once_flag once_;
};

// Dials "host:port" or "[v6]:port" over TCP ("tcp" is the only kind).
Result<std::unique_ptr<timedConn>> dialContext(const Ctx& ctx, std::string_view network,
                                               std::string_view address,
                                               const Timeouts& t = Timeouts());

// One entry of a folder listing. Size and kind are what the server told;
// a listing that does not say leaves them unknown.
struct RemoteEntry {
  std::string Name;  // the name within the folder, no path
  std::optional<std::int64_t> Size;
  bool Regular = false;  // known to be a plain file

  bool operator==(const RemoteEntry&) const = default;
};

// The upload target: absolute server paths with "/" separators.
class Remote {
 public:
  virtual ~Remote() = default;
  // Succeeds when the path is a folder the session may enter.
  virtual Status CheckDir(const std::string& path) = 0;
  // Ends the session and its connections.
  virtual Status Close() = 0;
  // Makes the folder and every missing folder above it.
  virtual Status MkdirAll(const std::string& path) = 0;
  // Creates or truncates the file and writes everything the reader yields.
  virtual Status Put(const std::string& path, Reader& r) = 0;
  virtual Status Remove(const std::string& path) = 0;
  virtual Status Rename(const std::string& from, const std::string& to) = 0;
  virtual Result<std::int64_t> Size(const std::string& path) = 0;
  // The entries of a folder, read in one listing (SFTP: one directory
  // read; FTP: MLSD where the server offers it, otherwise LIST).
  virtual Result<std::vector<RemoteEntry>> List(const std::string& dir) = 0;
};

// An authenticated session to the profile's server; the password must be
// filled in. The caller closes it.
Result<std::unique_ptr<Remote>> Connect(const Ctx& ctx, const UploadServer& s,
                                        const Timeouts& t = Timeouts());

// The SSH server's host key fingerprint ("SHA256:…"), read without any
// authentication attempt.
Result<std::string> ProbeFingerprint(const Ctx& ctx, std::string_view host, std::int64_t port,
                                     const Timeouts& t = Timeouts());

// Splits "host:port" / "[host]:port".
Result<std::pair<std::string, std::uint16_t>> splitAddress(std::string_view address);

}  // namespace kelvo::publisher
