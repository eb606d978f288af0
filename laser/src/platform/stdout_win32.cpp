// Standard output for the write trace; Windows raises no signal for a pipe
// that nobody reads.
#include <cstdio>

#include "trace.h"

namespace vexo_detail {

void WriteToStandardOutput(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  std::clearerr(stdout);
}

}  // namespace vexo_detail
