// A blocking call that cannot be interrupted (the system's name lookup), run on a thread of its
// own so that its caller keeps its deadline and can give up. Internal to platform/.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

enum class TAside { Done, TimedOut, Cancelled };

// Runs work() aside and waits up to deadline for its result, asking cancelled (may be empty)
// every pollMs. Done: out holds the result. Otherwise the call is left to finish on its own,
// and drop() gets its result then (to free what it holds).
template <class T>
TAside RunAside(std::function<T()> work, std::function<void(T&)> drop,
                std::chrono::steady_clock::time_point deadline,
                const std::function<bool()>& cancelled, int pollMs, T& out) {
  struct Shared {
    std::mutex lock;
    std::condition_variable done;
    bool finished = false, abandoned = false;
    T result{};
  };
  auto shared = std::make_shared<Shared>();
  try {
    std::thread([shared, work, drop = std::move(drop)] {
      T r = work();
      std::lock_guard<std::mutex> hold(shared->lock);
      if (shared->abandoned) {
        if (drop) drop(r);
        return;
      }
      shared->result = std::move(r);
      shared->finished = true;
      shared->done.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had (the user's limit): the call runs here, bounded by the system's own
    // time for it rather than by deadline.
    out = work();
    return TAside::Done;
  }
  std::unique_lock<std::mutex> hold(shared->lock);
  for (;;) {
    if (shared->finished) {
      out = std::move(shared->result);
      return TAside::Done;
    }
    const bool stop = cancelled && cancelled();
    if (stop || std::chrono::steady_clock::now() >= deadline) {
      shared->abandoned = true;
      return stop ? TAside::Cancelled : TAside::TimedOut;
    }
    const auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(pollMs);
    shared->done.wait_until(hold, next < deadline ? next : deadline);
  }
}
