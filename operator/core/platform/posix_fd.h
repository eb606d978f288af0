// An owning file descriptor for the POSIX backend files (never included by
// code that names no platform).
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

namespace net {
// The system's handle behind the platform header's sockets and events, shared
// by the POSIX backend files.
struct TNativeHandle {
  TUniqueFd fd;
};
}  // namespace net

}  // namespace halden
