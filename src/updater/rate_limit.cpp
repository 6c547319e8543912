#include "updater/rate_limit.h"

#include <algorithm>
#include <cmath>

namespace kelvo {

RateLimiter& RateLimiter::shared() {
  // Lives for the whole process: transfers may use it until the very end.
  static RateLimiter* limiter = new RateLimiter();
  return *limiter;
}

void RateLimiter::setRate(std::int64_t bytesPerSecond) {
  std::lock_guard lock(mu_);
  rate_ = std::max<std::int64_t>(bytesPerSecond, 0);
  // A quarter of a second's worth, and never less than a few receive pieces,
  // so that a short pause of the reader does not lower the average.
  capacity_ = std::max(static_cast<double>(rate_) / 4, 64.0 * 1024);
  tokens_ = capacity_;
  last_ = Clock::now();
}

std::int64_t RateLimiter::rate() const {
  std::lock_guard lock(mu_);
  return rate_;
}

void RateLimiter::refill(Clock::time_point now) {
  if (now <= last_) return;
  double seconds = std::chrono::duration<double>(now - last_).count();
  tokens_ = std::min(capacity_, tokens_ + seconds * static_cast<double>(rate_));
  last_ = now;
}

bool RateLimiter::take(std::int64_t n, Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (rate_ <= 0) return true;
  refill(now);
  if (tokens_ <= 0) return false;
  tokens_ -= static_cast<double>(n);
  return true;
}

RateLimiter::Clock::duration RateLimiter::wait(Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (rate_ <= 0) return Clock::duration::zero();
  refill(now);
  if (tokens_ > 0) return Clock::duration::zero();
  // Just past the moment the debt is paid.
  double seconds = (1 - tokens_) / static_cast<double>(rate_);
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(std::ceil(seconds * 1e6) / 1e6));
}

}  // namespace kelvo
