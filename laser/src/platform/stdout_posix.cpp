// Standard output for the write trace. A host whose standard output is a
// pipe that nobody reads any more must not be ended by SIGPIPE: the signal
// is blocked on this thread for the write, and one that the write raised is
// taken back before the mask is restored. The host's own handling of
// SIGPIPE is left as it is.
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "trace.h"

namespace vexo_detail {

void WriteToStandardOutput(std::string_view text) {
  sigset_t pipeOnly;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &pipeOnly, &before);
  sigset_t pending;
  sigpending(&pending);
  const bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;

  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  if (std::ferror(stdout)) {
    const int error = errno;
    // Nobody reads: later traces fail the same way, quietly.
    std::clearerr(stdout);
    if (error == EPIPE && !alreadyPending) {
      const timespec now{0, 0};
      while (sigtimedwait(&pipeOnly, nullptr, &now) < 0 && errno == EINTR) {
      }
    }
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace vexo_detail
