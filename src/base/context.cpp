/*
 * Implements a tree of cancellable contexts that end once, each with one fixed reason. A parent
 * holds its children weakly and a child holds its parent strongly, so ending travels down while
 * unused children can disappear. Both cancel() and the shared timer thread go through
 * CtxState::end, which wakes sleepers, runs callbacks and then ends the children. The state's
 * mutex guards reason, children and callbacks, and is released around each callback.
 */
#include "base/context.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace kelvo {
namespace detail {

struct CtxState : std::enable_shared_from_this<CtxState> {
  std::shared_ptr<CtxState> parent;
  std::optional<Ctx::Clock::time_point> deadline;

  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> ended{false};
  const Error* reason = nullptr;  // one of the static causes
  std::vector<std::weak_ptr<CtxState>> children;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t nextId = 1;
  // Zero means no callback is running; real ids start at 1, so the two cannot be confused.
  std::uint64_t runningId = 0;  // callback being run by the ending thread
  std::thread::id runningThread;

  void end(const Error* why);
};

namespace {

// One thread ends contexts whose deadline has passed, so that callbacks and
// sleepers react to deadlines as they do to cancellation.
class DeadlineTimer {
 public:
  static DeadlineTimer& get() {
    static DeadlineTimer* t = new DeadlineTimer();  // lives for the process
    return *t;
  }
  void add(Ctx::Clock::time_point at, const std::shared_ptr<CtxState>& s) {
    std::lock_guard lock(mu_);
    if (!started_) {
      std::thread([this] { run(); }).detach();
      started_ = true;
    }
    queue_.emplace(at, s);
    cv_.notify_one();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      if (Ctx::Clock::now() < first->first) {
        // A sooner deadline added meanwhile wakes this wait, and the loop then looks at the new
        // first entry.
        cv_.wait_until(lock, first->first);
        continue;
      }
      std::weak_ptr<CtxState> w = first->second;
      queue_.erase(first);
      // end() runs callbacks, and one that creates a context with a deadline calls add(), which
      // would deadlock on mu_ if it were still held.
      lock.unlock();
      if (auto s = w.lock()) s->end(&errDeadline());
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  // Weak entries do not keep contexts alive. An entry whose context is gone or already ended stays
  // until its time comes and then does nothing.
  std::multimap<Ctx::Clock::time_point, std::weak_ptr<CtxState>> queue_;
  bool started_ = false;
};

}  // namespace

void CtxState::end(const Error* why) {
  std::vector<std::shared_ptr<CtxState>> kids;
  {
    std::unique_lock lock(mu);
    // The first reason wins: a cancel after a deadline, or the reverse, changes nothing.
    if (reason) return;
    reason = why;
    ended.store(true, std::memory_order_release);
    for (auto& w : children)
      if (auto k = w.lock()) kids.push_back(std::move(k));
    children.clear();
    cv.notify_all();
    runningThread = std::this_thread::get_id();
    while (!callbacks.empty()) {
      auto it = callbacks.begin();
      auto fn = std::move(it->second);
      runningId = it->first;
      callbacks.erase(it);
      // The callback may use this context or release registrations, both of which take mu. The map
      // is read afresh on each pass because such a release can erase entries.
      lock.unlock();
      fn();
      lock.lock();
      runningId = 0;
      cv.notify_all();
    }
  }
  for (auto& k : kids)
    k->end(why);
}

}  // namespace detail

using detail::CtxState;

Ctx Ctx::background() {
  return Ctx(std::make_shared<CtxState>());
}

static std::shared_ptr<CtxState> makeChild(const std::shared_ptr<CtxState>& parent,
                                           std::optional<Ctx::Clock::time_point> deadline) {
  auto s = std::make_shared<CtxState>();
  s->parent = parent;
  s->deadline = deadline;
  if (parent && parent->deadline && (!s->deadline || *parent->deadline < *s->deadline))
    s->deadline = parent->deadline;
  const Error* inherited = nullptr;
  if (parent) {
    // Checking the parent's reason and joining its children under one lock leaves no gap: end()
    // either sees this child or has already set the reason to inherit.
    std::lock_guard lock(parent->mu);
    if (parent->reason)
      inherited = parent->reason;
    else {
      auto& kids = parent->children;
      std::erase_if(kids, [](const std::weak_ptr<CtxState>& w) { return w.expired(); });
      kids.push_back(s);
    }
  }
  if (inherited) s->end(inherited);
  return s;
}

Ctx Ctx::withCancel(const Ctx& parent) {
  return Ctx(makeChild(parent.state_, std::nullopt));
}

Ctx Ctx::withDeadline(const Ctx& parent, Clock::time_point at) {
  auto s = makeChild(parent.state_, at);
  if (!s->ended.load(std::memory_order_acquire)) {
    if (Clock::now() >= at)
      s->end(&errDeadline());
    else
      detail::DeadlineTimer::get().add(at, s);
  }
  return Ctx(s);
}

Ctx Ctx::withTimeout(const Ctx& parent, Clock::duration d) {
  return withDeadline(parent, Clock::now() + d);
}

void Ctx::cancel() const {
  state_->end(&errCanceled());
}

// A passed deadline counts as ended even before the timer thread has ended the
// context, so checks never depend on that thread's timing. Checking never
// runs callbacks: they run on the timer thread or the cancelling thread.
bool Ctx::done() const {
  if (state_->ended.load(std::memory_order_acquire)) return true;
  return state_->deadline && Clock::now() >= *state_->deadline;
}

std::optional<Error> Ctx::err() const {
  if (state_->ended.load(std::memory_order_acquire)) {
    std::lock_guard lock(state_->mu);
    return *state_->reason;
  }
  if (state_->deadline && Clock::now() >= *state_->deadline) return errDeadline();
  return std::nullopt;
}

Status Ctx::check() const {
  if (auto e = err()) return fail(*e);
  return {};
}

std::optional<Ctx::Clock::time_point> Ctx::deadline() const {
  return state_->deadline;
}

bool Ctx::waitFor(Clock::duration d) const {
  auto until = Clock::now() + d;
  if (state_->deadline && *state_->deadline < until) until = *state_->deadline;
  std::unique_lock lock(state_->mu);
  state_->cv.wait_until(lock, until, [&] { return state_->reason != nullptr; });
  lock.unlock();
  // The wait may stop at the deadline before the timer thread has set reason; done() compares the
  // clock itself.
  return done();
}

Status Ctx::sleepFor(Clock::duration d) const {
  // err() has a value here: an ended context stays ended and the steady clock does not go back.
  if (waitFor(d)) return fail(*err());
  return {};
}

Ctx::Registration Ctx::onCancel(std::function<void()> fn) const {
  // The check and the registration share one lock, so end() cannot slip between them and miss fn.
  std::unique_lock lock(state_->mu);
  if (state_->reason || (state_->deadline && Clock::now() >= *state_->deadline)) {
    lock.unlock();
    fn();
    return Registration();
  }
  auto id = state_->nextId++;
  state_->callbacks.emplace(id, std::move(fn));
  return Registration(state_, id);
}

Ctx::Registration::Registration(Registration&& o) noexcept
    : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}

Ctx::Registration& Ctx::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    release();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

Ctx::Registration::~Registration() {
  release();
}

void Ctx::Registration::release() {
  if (!state_) return;
  {
    std::unique_lock lock(state_->mu);
    state_->callbacks.erase(id_);
    // A callback releasing its own registration must not wait for itself. With runningId 3,
    // another thread releasing id 3 waits, while one releasing id 4 returns at once.
    if (state_->runningThread != std::this_thread::get_id())
      state_->cv.wait(lock, [&] { return state_->runningId != id_; });
  }
  state_.reset();
  id_ = 0;
}

}  // namespace kelvo
