// What the core asks of the system besides sockets, shared memory and ICMP:
// thread names, the locale's text conversion, the timer's resolution and the
// descriptor limit (declared in the public ProcessLimits.h, as the program's
// start raises it). The versions live in system_posix.cpp and
// system_win32.cpp.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ProcessLimits.h"

namespace halden::platform {

// Names the calling thread for debuggers and tools such as top -H (the
// system may shorten the name).
void NameThisThread(const char* name);

// Text in the system's character set (the locale's) as UTF-8; nothing when
// the bytes are not valid in that character set.
std::optional<std::string> LocaleTextToUtf8(std::string_view text);

// While one lives, the system's sleeps and timed waits last about as long as
// asked down to 1 ms, as the register polling's 1 ms pauses need. POSIX
// systems sleep that finely anyway; Windows rounds a sleep up to its timer's
// period, 15.6 ms unless a program asks for less.
class TFineTimer {
 public:
  TFineTimer();
  ~TFineTimer();
  TFineTimer(const TFineTimer&) = delete;
  TFineTimer& operator=(const TFineTimer&) = delete;

 private:
  [[maybe_unused]] bool held_ = false;  // Windows: the period was granted
};

}  // namespace halden::platform
