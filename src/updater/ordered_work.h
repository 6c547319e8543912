// Work over a list of items on one thread per core whose results are taken
// up strictly in list order: the check of a client folder and the packer
// both report progress and stop at the first fault in the order of their
// lists, whatever order the threads finish in.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include "base/error.h"

namespace kelvo {

// The threads to start besides the calling one for `workers` threads in all
// (0 or less: one per core), never more than the chunks of `total` items
// left for them and never more than `most`.
inline int helperThreads(int workers, std::size_t total, std::size_t chunk, int most = 15) {
  if (workers <= 0) workers = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  int helpers = std::clamp(workers - 1, 0, most);
  return static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(helpers),
                                                total / std::max<std::size_t>(1, chunk)));
}

// Runs `work(state, i)` once for every item i below `total`, on the calling
// thread and `helpers` more, each thread with its own `state` made by
// `make()` and reused from item to item. Items are taken `chunk` at a time
// in the order `order` gives (empty: ascending), so neighbours mostly fall
// to one thread. On the calling thread `settle(i)` then runs for i = 0, 1, …
// in turn, each as soon as item i is done; the calling thread works on
// items not yet taken while it waits. The first failure `settle` returns
// ends the run: no further item is started, the threads are joined and the
// failure is returned. A thread that cannot be started leaves its share to
// the others. `work` must not throw.
template <class Make, class Work, class Settle>
Status workInOrder(std::size_t total, int helpers, std::size_t chunk,
                   std::span<const std::uint32_t> order, Make&& make, Work&& work,
                   Settle&& settle) {
  if (total == 0) return {};
  chunk = std::max<std::size_t>(1, chunk);
  std::unique_ptr<std::atomic<std::uint8_t>[]> done(new std::atomic<std::uint8_t>[total]());
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};

  // Takes the next chunk and works through it; false when none is left.
  auto take = [&](auto& state) {
    std::size_t first = next.fetch_add(chunk, std::memory_order_relaxed);
    if (first >= total) return false;
    std::size_t last = std::min(total, first + chunk);
    for (std::size_t k = first; k < last; ++k) {
      std::size_t i = order.empty() ? k : order[k];
      if (!stop.load(std::memory_order_relaxed)) work(state, i);
      done[i].store(1, std::memory_order_release);
      done[i].notify_one();
    }
    return true;
  };

  std::vector<std::jthread> threads;
  threads.reserve(static_cast<std::size_t>(std::max(0, helpers)));
  struct Joiner {
    std::atomic<bool>& stop;
    std::vector<std::jthread>& threads;
    ~Joiner() {
      stop.store(true);
      threads.clear();
    }
  } joiner{stop, threads};
  for (int t = 0; t < helpers; ++t) {
    try {
      threads.emplace_back([&] {
        auto state = make();
        while (!stop.load(std::memory_order_relaxed) && take(state)) {
        }
      });
    } catch (const std::system_error&) {
      break;  // fewer helpers: the others and the calling thread share the rest
    }
  }

  auto own = make();
  for (std::size_t i = 0; i < total; ++i) {
    while (!done[i].load(std::memory_order_acquire)) {
      if (!take(own)) done[i].wait(0, std::memory_order_acquire);
    }
    if (Status s = settle(i); !s) {
      stop.store(true);
      return s;
    }
  }
  return {};
}

}  // namespace kelvo
