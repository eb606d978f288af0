// Small POSIX helpers shared by the socket-based services: an owning file
// descriptor and a wake-up event that a poll loop can wait on.
#pragma once

#include <utility>

namespace halden {

// Owns one file descriptor; closes it once.
class TUniqueFd {
 public:
  TUniqueFd() = default;
  explicit TUniqueFd(int fd) : fd_(fd) {}
  ~TUniqueFd() { Reset(); }
  TUniqueFd(TUniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  TUniqueFd& operator=(TUniqueFd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  TUniqueFd(const TUniqueFd&) = delete;
  TUniqueFd& operator=(const TUniqueFd&) = delete;

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// A counter a poll loop can include in its set: Signal() makes it readable
// until Drain() runs. Safe to signal from any thread.
class TWakeEvent {
 public:
  TWakeEvent();  // throws std::system_error when the system refuses one
  void Signal();
  void Drain();
  int Fd() const { return fd_.Get(); }

 private:
  TUniqueFd fd_;
};

}  // namespace halden
