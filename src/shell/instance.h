// One running window per user and edition: a lock file and a unix socket in
// the user's private runtime folder, both named from an id. The first start
// holds the lock for its whole life and listens on the socket; a later start
// finds the lock taken, sends its command line over the socket and leaves.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace kelvo::shell {

// $XDG_RUNTIME_DIR when it is a folder private to the user, otherwise a
// private folder "kelvo-<uid>" in the system temporary folder (created 0700).
// Fails when no private folder can be had.
Result<std::string> privateRuntimeFolder();

class SingleInstance {
 public:
  enum class Role { First, Second };

  // Takes the lock for `id` in `folder`. As the first instance it starts
  // listening; as a later one it hands over `args` (best effort) and answers
  // Role::Second.
  static Result<SingleInstance> acquire(const std::string& folder, const std::string& id,
                                        const std::vector<std::string>& args);

  SingleInstance(SingleInstance&& o) noexcept;
  SingleInstance& operator=(SingleInstance&&) = delete;
  ~SingleInstance();

  Role role() const { return role_; }
  // Command lines received from later starts so far (kept for inspection;
  // the window takes no action on them).
  int received() const { return received_->load(); }

 private:
  SingleInstance() = default;
  void listen();

  Role role_ = Role::Second;
  int lockFd_ = -1;
  int listenFd_ = -1;
  std::string socketPath_;
  std::shared_ptr<std::atomic<int>> received_ = std::make_shared<std::atomic<int>>(0);
  std::thread listener_;
};

}  // namespace kelvo::shell
