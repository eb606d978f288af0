// Standard output for the write trace. A host whose standard output is a
// pipe that nobody reads any more must not be ended by SIGPIPE.
#include <cerrno>
#include <cstdio>

#include "trace.h"
#include "without_sigpipe_posix.h"

namespace vexo_detail {

void WriteToStandardOutput(std::string_view text) {
  WithoutSigpipe([&] {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    if (!std::ferror(stdout)) return 0;
    const int error = errno;
    // Nobody reads: later traces fail the same way, quietly.
    std::clearerr(stdout);
    return error;
  });
}

}  // namespace vexo_detail
