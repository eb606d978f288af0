// One log for the whole core: every message goes, with its level, through
// the sink the program sets (the service: stderr for the journal; the
// window: the status bar and stderr). Until a program sets one, messages are
// plain lines on stderr.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace halden {

// The syslog priorities the journal reads from a "<n>" line prefix
// (sd-daemon(3)); the value is that n.
enum class TLogLevel { Error = 3, Warning = 4, Notice = 5, Info = 6, Debug = 7 };

// True when `level` is `floor` or more urgent (errors are the most urgent).
constexpr bool IsAtLeast(TLogLevel level, TLogLevel floor) {
  return static_cast<int>(level) <= static_cast<int>(floor);
}

using TLogSink = std::function<void(TLogLevel level, const std::string& message)>;

// Replaces the process's sink and returns the one it replaces; an empty one
// brings the default back. Waits for calls of the old sink still in
// progress, so whatever it refers to may go as soon as this returns. A sink
// is called from any thread, several at once, and must not log or set the
// sink itself.
TLogSink SetLogSink(TLogSink sink);

// Sets a sink for as long as it lives, then brings back the one it replaced
// (and waits for calls in progress), so that what the sink refers to may go
// next. Scopes end in the reverse order of their start.
class TScopedLogSink {
 public:
  explicit TScopedLogSink(TLogSink sink) : previous_(SetLogSink(std::move(sink))) {}
  ~TScopedLogSink() { SetLogSink(std::move(previous_)); }
  TScopedLogSink(const TScopedLogSink&) = delete;
  TScopedLogSink& operator=(const TScopedLogSink&) = delete;

 private:
  TLogSink previous_;
};

// Hands one message (a line without its end) to the sink.
void Log(TLogLevel level, const std::string& message);

// The line a sink writes for a message: "<n>" before it (and before each
// further line of it) when the reader is the journal, the message alone
// otherwise.
std::string LogLine(TLogLevel level, std::string_view message, bool journalPrefix);
// Writes that line and its end with one call, so that lines of several
// threads never mix. The default sink is WriteLogLine(stderr, ..., false).
void WriteLogLine(std::FILE* to, TLogLevel level, std::string_view message, bool journalPrefix);

}  // namespace halden
