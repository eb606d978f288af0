// A write that may meet a pipe whose reader has gone, without SIGPIPE ending
// the process: the signal is blocked on this thread for the write, and one
// that the write raised is taken back before the mask is restored. The
// process's own handling of SIGPIPE is left as it is.
#pragma once

#include <signal.h>

#include <cerrno>
#include <ctime>

namespace vexo_detail {

// `write` returns the errno of a failed write, or 0.
template <class Write>
void WithoutSigpipe(Write&& write) {
  sigset_t pipeOnly;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &pipeOnly, &before);
  sigset_t pending;
  sigpending(&pending);
  const bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;
  if (write() == EPIPE && !alreadyPending) {
    const timespec now{0, 0};
    while (sigtimedwait(&pipeOnly, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace vexo_detail
