/*
 * Closes the descriptor held so far, then owns the given one.
 */
#include "native_handle_posix.h"

#include <unistd.h>

namespace halden {

void TUniqueFd::Reset(int fd) {
  // Negative means none held.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

}  // namespace halden
