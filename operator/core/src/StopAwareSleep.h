// Waiting that a stop request ends early: sleeps between connection
// attempts, and a condition variable's wait with a time limit.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <utility>

namespace halden {

#if defined(_WIN32)
// How often a wait looks at the stop token on Windows, where it cannot be
// woken by the stop request itself (see WaitUntilOrStop).
inline constexpr std::chrono::milliseconds kStopPollSlice{10};
#endif

// Waits on cv (with lock held) until pred holds, the deadline passes or a
// stop is requested; the result is pred's. Spurious wake-ups are absorbed.
template <class Mutex, class Predicate>
bool WaitUntilOrStop(std::condition_variable_any& cv, std::unique_lock<Mutex>& lock, std::stop_token stop,
                     std::chrono::steady_clock::time_point deadline, Predicate pred) {
#if defined(_WIN32)
  // The stop-token wait registers a std::stop_callback, whose removal waits
  // on a std::binary_semaphore; mingw-w64's libstdc++ 12 builds that on an
  // atomic wait without a platform wait, which can miss its wake-up and hang
  // the worker for good (GCC bug 106183). So the wait here never registers a
  // callback: it waits in short slices and looks at the token between them.
  while (!pred()) {
    if (stop.stop_requested()) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    cv.wait_until(lock, std::min(deadline, now + kStopPollSlice));
  }
  return true;
#else
  return cv.wait_until(lock, stop, deadline, std::move(pred));
#endif
}

// Sleeps until the deadline or a stop request, whichever comes first.
inline void SleepUntil(std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  WaitUntilOrStop(cv, lock, stop, deadline, [] { return false; });
}

}  // namespace halden
