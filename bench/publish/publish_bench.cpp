// Uploads one local file through the publisher's Remote and reports the
// time and the peak memory as JSON:
//   publish_bench PROTOCOL PORT USER PASSWORD FINGERPRINT LOCAL REMOTE
#include <chrono>
#include <cstdio>
#include <string>

#include "base/io.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "publisher/transport.h"

int main(int argc, char** argv) {
  using namespace kelvo;
  if (argc != 8) {
    std::fprintf(stderr, "usage: %s PROTOCOL PORT USER PASSWORD FINGERPRINT LOCAL REMOTE\n",
                 argv[0]);
    return 2;
  }
  UploadServer s;
  s.ID = "bench";
  s.Protocol = argv[1];
  s.Host = "127.0.0.1";
  s.Port = std::stoi(argv[2]);
  s.Username = argv[3];
  s.Password = argv[4];
  s.Fingerprint = argv[5];
  auto t0 = std::chrono::steady_clock::now();
  auto remote = publisher::Connect(Ctx::background(), s);
  if (!remote) {
    std::fprintf(stderr, "connect: %s\n", remote.error().message().c_str());
    return 1;
  }
  auto file = FileReader::open(argv[6]);
  if (!file) {
    std::fprintf(stderr, "open: %s\n", file.error().message().c_str());
    return 1;
  }
  auto put = (*remote)->Put(argv[7], *file);
  if (!put) {
    std::fprintf(stderr, "put: %s\n", put.error().message().c_str());
    return 1;
  }
  (void)(*remote)->Close();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("{\"seconds\": %.3f, \"peak_rss_kib\": %lld}\n", secs,
              static_cast<long long>(platform::peakResidentKiB()));
  return 0;
}
