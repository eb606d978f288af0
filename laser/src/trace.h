// The write trace on standard output: every byte written to the sensor, in
// hexadecimal, after "com write: ".
//
// Nothing is written while a transfer holds the library's locks, nor between
// the steps of a file transfer: the trace is collected per thread and goes
// out when the outermost TraceBatch of the thread ends, so a slow reader of
// standard output only slows the call that wrote the bytes, after its
// exchanges, and a closed one costs nothing (no SIGPIPE either).
#pragma once

#include <string_view>

namespace vexo_detail {

// While one lives on a thread, that thread's trace is kept back; the
// outermost writes it out when it ends (or at Flush).
class TraceBatch {
 public:
  TraceBatch();
  ~TraceBatch();
  TraceBatch(const TraceBatch&) = delete;
  TraceBatch& operator=(const TraceBatch&) = delete;

  // Writes what the thread has collected so far, if this is the outermost.
  void Flush();

 private:
  bool outermost_;
};

// Adds the trace of one write to the calling thread's batch.
void TraceWrite(const unsigned char* data, int length);

// Writes text to standard output and flushes it, without raising SIGPIPE
// when nobody reads it any more (platform file).
void WriteToStandardOutput(std::string_view text);

}  // namespace vexo_detail
