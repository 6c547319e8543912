/*
 * Turns a "host:port" string into a TCP connection whose blocking reads and writes are built from
 * non-blocking tries and bounded waits. Cancelling the context shuts the socket down, which wakes
 * a pending wait, and the failure is then reported as the context's own error.
 */
#include <charconv>

#include "publisher/transport.h"

namespace kelvo::publisher {

timedConn::timedConn(std::unique_ptr<platform::TcpConn> conn, const Ctx& ctx, Timeouts t)
    : conn_(std::move(conn)), ctx_(ctx), t_(t) {
  platform::TcpConn* raw = conn_.get();
  // The callback keeps a bare pointer into `conn_`, so close(), which the destructor calls,
  // releases it before the connection is destroyed.
  stop_ = ctx_.onCancel([raw] { raw->shutdownBoth(); });
}

timedConn::~timedConn() {
  close();
}

void timedConn::close() {
  std::call_once(once_, [this] { stop_.release(); });
  conn_->shutdownBoth();
}

Error timedConn::explain(Error e) const {
  // A cancelled context shows up here as a plain socket failure, so its own error takes
  // precedence.
  if (auto c = ctx_.err()) return *c;
  return e;
}

Result<std::size_t> timedConn::read(char* buf, std::size_t n) {
  for (;;) {
    auto r = conn_->tryRead(buf, n);
    if (!r) return fail(explain(r.error()));
    // Tests whether there is a result, not the count: 0 at the end of the stream is returned too.
    // The idle limit starts anew with each wait, bounding silence rather than the whole transfer.
    if (*r) return **r;
    if (auto w = conn_->waitReadable(t_.idle); !w) return fail(explain(w.error()));
  }
}

Status timedConn::write(std::string_view data) {
  while (!data.empty()) {
    auto r = conn_->tryWrite(data.data(), data.size());
    if (!r) return fail(explain(r.error()));
    if (*r) {
      // A partial write drops only the bytes taken; the rest goes round again.
      data.remove_prefix(**r);
      continue;
    }
    if (auto w = conn_->waitWritable(t_.idle); !w) return fail(explain(w.error()));
  }
  return {};
}

Status timedConn::waitReadable() {
  if (auto w = conn_->waitReadable(t_.idle); !w) return fail(explain(w.error()));
  return {};
}

Status timedConn::waitWritable() {
  if (auto w = conn_->waitWritable(t_.idle); !w) return fail(explain(w.error()));
  return {};
}

Result<std::pair<std::string, std::uint16_t>> splitAddress(std::string_view address) {
  auto invalid = [&] { return fail(Error("Неверный адрес " + std::string(address))); };
  std::string_view host, port;
  if (address.starts_with("[")) {
    // "[::1]:21" has "]:" at 4, giving host "::1" and port "21".
    auto close = address.find("]:");
    if (close == std::string_view::npos) return invalid();
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return invalid();
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  unsigned v = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
  // Parsing must consume the whole port, so "21x" fails, as do an empty port, 0 and 65536.
  if (host.empty() || ec != std::errc() || p != port.data() + port.size() || v == 0 || v > 65535)
    return invalid();
  return std::pair{std::string(host), static_cast<std::uint16_t>(v)};
}

Result<std::unique_ptr<timedConn>> dialContext(const Ctx& ctx, std::string_view network,
                                               std::string_view address, const Timeouts& t) {
  if (network != "tcp")
    return fail(Error("Неподдерживаемый вид соединения " + std::string(network)));
  auto [host, port] = TRY(splitAddress(address));
  auto conn = TRY(platform::TcpConn::dial(ctx, host, port, t.connect, t.keepAlive, t.resolve));
  return std::make_unique<timedConn>(std::move(conn), ctx, t);
}

}  // namespace kelvo::publisher
