// Cancellation context: a cancel flag with an optional deadline, inherited by
// child contexts. Long steps take a `const Ctx&`, check it between pieces of
// work, and register callbacks that interrupt blocking calls (close a socket,
// kill a child process) when the context ends.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace kelvo {

namespace detail {
struct CtxState;
}

class Ctx {
 public:
  using Clock = std::chrono::steady_clock;

  // A root context that ends only when cancelled explicitly.
  static Ctx background();
  // A child that ends with its parent or when cancel() is called on it.
  static Ctx withCancel(const Ctx& parent);
  // A child that also ends with "deadline exceeded" after `d`.
  static Ctx withTimeout(const Ctx& parent, Clock::duration d);
  static Ctx withDeadline(const Ctx& parent, Clock::time_point at);

  // Ends this context and its descendants with the cancellation error.
  void cancel() const;

  bool done() const;
  // The reason the context ended: errCanceled() or errDeadline(); nothing
  // while it runs.
  std::optional<Error> err() const;
  // Ok while running, the reason otherwise.
  Status check() const;
  std::optional<Clock::time_point> deadline() const;

  // Sleeps for `d` or until the context ends; returns the reason in that case.
  Status sleepFor(Clock::duration d) const;
  // Blocks until the context ends or `d` passes; true when it ended.
  bool waitFor(Clock::duration d) const;

  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& o) noexcept;
    Registration& operator=(Registration&& o) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    // Unregisters; if the callback is running on another thread, waits for it.
    ~Registration();
    void release();

   private:
    friend class Ctx;
    Registration(std::shared_ptr<detail::CtxState> s, std::uint64_t id)
        : state_(std::move(s)), id_(id) {}
    std::shared_ptr<detail::CtxState> state_;
    std::uint64_t id_ = 0;
  };

  // Runs `fn` once when the context ends (at once, on this thread, when it
  // already has). The callback runs on the cancelling thread: it must be quick
  // and must not take locks the owner of the registration may hold.
  [[nodiscard]] Registration onCancel(std::function<void()> fn) const;

 private:
  explicit Ctx(std::shared_ptr<detail::CtxState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::CtxState> state_;
};

}  // namespace kelvo
