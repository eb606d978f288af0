// A lock that serves waiting threads in the order they came. A thread that
// releases it and asks again queues behind everyone already waiting, so a
// thread calling in a loop cannot keep the others out. The thread that holds
// it may take it again (a transfer's own exchanges do).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace vexo_detail {

class FairLock {
 public:
  void lock() {
    std::unique_lock guard(mutex_);
    const auto self = std::this_thread::get_id();
    if (holder_ == self) {
      ++depth_;
      return;
    }
    const std::uint64_t ticket = nextTicket_++;
    turn_.wait(guard, [&] { return serving_ == ticket; });
    holder_ = self;
    depth_ = 1;
  }

  void unlock() {
    std::lock_guard guard(mutex_);
    if (--depth_ > 0) return;
    holder_ = std::thread::id();
    ++serving_;
    turn_.notify_all();
  }

  // True when the calling thread holds the lock.
  bool HeldHere() const {
    std::lock_guard guard(mutex_);
    return holder_ == std::this_thread::get_id();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable turn_;
  std::uint64_t nextTicket_ = 0;
  std::uint64_t serving_ = 0;
  std::thread::id holder_;
  int depth_ = 0;
};

}  // namespace vexo_detail
