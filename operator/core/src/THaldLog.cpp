#include "THaldLog.h"

#include <mutex>
#include <shared_mutex>

namespace halden {
namespace {

// Function statics: a message logged while other statics are made or
// destroyed still finds them.
std::shared_mutex& SinkMutex() {
  static std::shared_mutex mutex;
  return mutex;
}

TLogSink& Sink() {
  static TLogSink sink;
  return sink;
}

}  // namespace

TLogSink SetLogSink(TLogSink sink) {
  std::unique_lock lock(SinkMutex());
  std::swap(Sink(), sink);
  return sink;
}

void Log(TLogLevel level, const std::string& message) {
  // Shared: loggers on several threads never wait for one another, only
  // for a change of the sink.
  std::shared_lock lock(SinkMutex());
  if (const TLogSink& sink = Sink())
    sink(level, message);
  else
    WriteLogLine(stderr, level, message, false);
}

std::string LogLine(TLogLevel level, std::string_view message, bool journalPrefix) {
  if (!journalPrefix) return std::string(message);
  const std::string prefix = {'<', static_cast<char>('0' + static_cast<int>(level)), '>'};
  // The journal reads a priority per line: a message of several lines
  // carries it on each.
  std::string line = prefix;
  for (const char c : message) {
    line += c;
    if (c == '\n') line += prefix;
  }
  return line;
}

void WriteLogLine(std::FILE* to, TLogLevel level, std::string_view message, bool journalPrefix) {
  const std::string line = LogLine(level, message, journalPrefix);
  std::fprintf(to, "%s\n", line.c_str());
}

}  // namespace halden
