#include "posix_fd.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace halden {

void TUniqueFd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

TWakeEvent::TWakeEvent() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (!fd_.Valid()) throw std::system_error(errno, std::generic_category(), "eventfd");
}

void TWakeEvent::Signal() {
  const std::uint64_t one = 1;
  // A full counter is still readable, so a failed write loses nothing.
  [[maybe_unused]] auto n = ::write(fd_.Get(), &one, sizeof one);
}

void TWakeEvent::Drain() {
  std::uint64_t value = 0;
  [[maybe_unused]] auto n = ::read(fd_.Get(), &value, sizeof value);
}

}  // namespace halden
