// What the core asks of the system besides sockets, shared memory and ICMP:
// thread names, the locale's text conversion and the descriptor limit
// (declared in the public ProcessLimits.h, as the program's start raises it).
// The POSIX version lives in system_posix.cpp.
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

}  // namespace halden::platform
