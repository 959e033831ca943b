// Milliseconds left until a deadline on the steady clock, for the waits that count down.
#pragma once

#include <chrono>

namespace plat {
inline int MsLeft(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// The same rounded up, for a sleep that must not end before the deadline: 0 once it is reached.
inline int MsLeftUp(std::chrono::steady_clock::time_point deadline) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
          .count();
  return left > 0 ? static_cast<int>(left) : 0;
}
}  // namespace plat
