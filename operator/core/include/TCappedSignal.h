// A signal with a maximum count of 1: releasing it when it is already set
// keeps it at 1. Stands in for an unnamed semaphore of maximum count 1.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace halden {

class TCappedSignal {
 public:
  void Release() {
    {
      std::lock_guard lock(mutex_);
      count_ = 1;
    }
    cv_.notify_one();
  }

  // Takes the signal if it is set within the time limit.
  bool WaitFor(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, timeout, [this] { return count_ > 0; })) return false;
    count_ = 0;
    return true;
  }

  bool TryAcquire() { return WaitFor(std::chrono::milliseconds(0)); }

  int Count() const {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  int count_ = 0;
};

}  // namespace halden
