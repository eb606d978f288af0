/*
 * Gathers hex dumps of written bytes in a text per thread, which needs no lock, and prints it in
 * one piece when that thread's outermost TraceBatch flushes or ends.
 */
#include "trace.h"

#include <string>

namespace vexo_detail {
namespace {

struct ThreadTrace {
  int depth = 0;
  std::string pending;
};

ThreadTrace& Current() {
  thread_local ThreadTrace trace;
  return trace;
}

}  // namespace

TraceBatch::TraceBatch() : outermost_(Current().depth++ == 0) {}

TraceBatch::~TraceBatch() {
  Flush();
  --Current().depth;
}

void TraceBatch::Flush() {
  auto& trace = Current();
  // A nested batch leaves its text for the outermost one.
  if (!outermost_ || trace.pending.empty()) return;
  std::string text;
  text.swap(trace.pending);
  WriteToStandardOutput(text);
}

void TraceWrite(const unsigned char* data, int length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  auto& out = Current().pending;
  out += "com write: \n";
  // At most five characters a byte, as in "0xff "; a negative length cast unclamped would become
  // huge.
  out.reserve(out.size() + static_cast<std::size_t>(length > 0 ? length : 0) * 5);
  // As printf("0x%x ") would: no leading zero.
  for (int i = 0; i < length; ++i) {
    const unsigned byte = data[i];
    out += "0x";
    // 0x0a gives "0xa ", 0x3f gives "0x3f ".
    if (byte >= 0x10) out += kDigits[byte >> 4];
    out += kDigits[byte & 0x0F];
    out += ' ';
  }
  // The host's next line starts on a line of its own.
  out += '\n';
}

}  // namespace vexo_detail
