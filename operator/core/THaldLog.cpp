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

void SetLogSink(TLogSink sink) {
  std::unique_lock lock(SinkMutex());
  Sink() = std::move(sink);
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
  std::string line;
  if (journalPrefix) {
    line += '<';
    line += static_cast<char>('0' + static_cast<int>(level));
    line += '>';
  }
  line += message;
  return line;
}

void WriteLogLine(std::FILE* to, TLogLevel level, std::string_view message, bool journalPrefix) {
  const std::string line = LogLine(level, message, journalPrefix);
  std::fprintf(to, "%s\n", line.c_str());
}

}  // namespace halden
