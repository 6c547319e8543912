// One running window per user and edition: a lock file and a unix socket in
// the user's private runtime folder, both named from an id. The first start
// holds the lock for its whole life and listens on the socket; a later start
// finds the lock taken, sends its command line over the socket and leaves.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "platform/lock.h"
#include "platform/net.h"

namespace kelvo::shell {

using platform::privateRuntimeFolder;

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
  std::optional<platform::FileLock> lock_;
  std::shared_ptr<platform::Listener> listenSocket_;
  std::string socketPath_;
  std::shared_ptr<std::atomic<int>> received_ = std::make_shared<std::atomic<int>>(0);
  std::thread listener_;
};

}  // namespace kelvo::shell
