// Private to the POSIX backend files (*_posix.cpp): an owning file
// descriptor, and the system's handle that the platform headers keep opaque.
// Code above the platform layer never includes it.
#pragma once

#include <utility>

#include "icmp.h"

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
  // Gives the descriptor up without closing it.
  int Release() { return std::exchange(fd_, -1); }
  bool Valid() const { return fd_ >= 0; }
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

namespace net {
// The system's handle behind sockets.h's sockets, listeners, events and
// pollers.
struct TNativeHandle {
  TUniqueFd fd;
};
}  // namespace net

// The system's handle behind icmp.h's echo handle.
struct TIcmpNativeHandle {
  TUniqueFd fd;
  TIcmpSocketKind kind;
};

}  // namespace halden
