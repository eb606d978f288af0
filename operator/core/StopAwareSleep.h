// Sleeping that a stop request ends early, for workers that pause between
// connection attempts.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace halden {

// Sleeps until the deadline or a stop request, whichever comes first.
inline void SleepUntil(std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_until(lock, stop, deadline, [] { return false; });
}

}  // namespace halden
