// A download speed limit shared by every transfer that names it: a token
// bucket filled at the limit's rate. Transfers take what they received; once
// the bucket is empty they wait until it holds something again, so the
// average rate follows the limit and no transfer waits longer than the
// refill of one piece takes.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

namespace kelvo {

// Megabytes as the launcher shows them (1 MB = 1 048 576 bytes).
inline constexpr std::int64_t kBytesPerMB = 1 << 20;
// The player's limit in whole megabytes per second: 0 is none.
inline constexpr std::int64_t kMaxSpeedLimitMB = 1000;

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  // The limiter of the launcher's own downloads (update runs and the
  // self-update); without a rate until one is set.
  static RateLimiter& shared();

  // Bytes per second; 0 or less removes the limit. The bucket starts full.
  void setRate(std::int64_t bytesPerSecond);
  std::int64_t rate() const;

  // Takes `n` bytes when the bucket holds anything (it may go into debt by
  // one piece, which the next refill pays back); false when it is empty.
  bool take(std::int64_t n, Clock::time_point now = Clock::now());
  // How long until take() can succeed again; zero when it can now.
  Clock::duration wait(Clock::time_point now = Clock::now());

 private:
  void refill(Clock::time_point now);

  mutable std::mutex mu_;
  std::int64_t rate_ = 0;
  double tokens_ = 0;
  double capacity_ = 0;
  Clock::time_point last_{};
};

}  // namespace kelvo
