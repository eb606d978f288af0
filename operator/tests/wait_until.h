// Waiting in tests for a condition that another thread makes true.
#pragma once

#include <chrono>
#include <thread>

namespace halden::test {

// Generous: the suite also runs under sanitizers on two busy cores.
inline constexpr std::chrono::milliseconds kPatience{10000};

// Polls the condition every 2 ms; false when it still fails after the limit.
template <class Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds limit = kPatience) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace halden::test
