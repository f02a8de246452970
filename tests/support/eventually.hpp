#pragma once
// Test-only: waits on a condition other threads or processes make true, instead of on a sleep.

#include <algorithm>
#include <chrono>
#include <thread>

namespace pelto::test {

// Polls `condition` until it holds or `bound` has passed, and reports whether it held. The
// bound is generous so a loaded machine still passes, and finite so a fault fails instead of
// hanging; a condition that holds at once costs no wait.
template <class Condition>
bool eventually(Condition&& condition,
                std::chrono::steady_clock::duration bound = std::chrono::seconds(5)) {
  const auto until = std::chrono::steady_clock::now() + bound;
  std::chrono::microseconds pause{50};
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= until) return condition();
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace pelto::test
