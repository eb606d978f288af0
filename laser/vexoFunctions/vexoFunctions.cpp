#include "vexoFunctions.h"

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <iconv.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>

namespace vexo {

int G_appshowMsg_defaultColor = 0;

namespace {

constexpr int kFailureColor = 1;

struct HostState {
  std::mutex mutex;
  MessageHandler handler;
  std::map<std::string, bool> settings;
};

HostState& State() {
  static HostState state;
  return state;
}

#if defined(_WIN32)
// GBK to UTF-8 through code page 936; bytes that are not GBK become U+FFFD.
std::string GbkToUtf8(const std::string& gbk) {
  if (gbk.empty() || gbk.size() > 0x10000000) return gbk;
  const int size = static_cast<int>(gbk.size());
  const int wideSize = MultiByteToWideChar(936, 0, gbk.data(), size, nullptr, 0);
  if (wideSize <= 0) return gbk;
  std::wstring wide(static_cast<std::size_t>(wideSize), L'\0');
  MultiByteToWideChar(936, 0, gbk.data(), size, wide.data(), wideSize);
  const int utf8Size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), wideSize, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(std::max(utf8Size, 0)), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), wideSize, out.data(), utf8Size, nullptr, nullptr);
  return out;
}

bool StderrIsTerminal() { return ::_isatty(_fileno(stderr)) != 0; }
#else
// GBK to UTF-8 for the terminal; bytes that are not GBK become '?'.
std::string GbkToUtf8(const std::string& gbk) {
  iconv_t cd = iconv_open("UTF-8", "GBK");
  if (cd == reinterpret_cast<iconv_t>(-1)) return gbk;
  std::string out(gbk.size() * 2 + 4, '\0');
  char* in = const_cast<char*>(gbk.data());
  size_t inLeft = gbk.size();
  char* dst = out.data();
  size_t dstLeft = out.size();
  while (inLeft > 0 && iconv(cd, &in, &inLeft, &dst, &dstLeft) == static_cast<size_t>(-1)) {
    // UTF-8 takes at most 1.5 times the GBK size, so only bad input lands here.
    if (errno == E2BIG || dstLeft == 0) break;
    *dst++ = '?';
    --dstLeft;
    ++in;
    --inLeft;
  }
  iconv_close(cd);
  out.resize(static_cast<size_t>(dst - out.data()));
  return out;
}

bool StderrIsTerminal() { return ::isatty(STDERR_FILENO) != 0; }
#endif

#if defined(_WIN32)
void WriteLine(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}
#else
// One write of the whole line, only when standard error can take it at once:
// a pipe that nobody reads loses the message instead of blocking the
// caller, and one whose reader has gone raises no SIGPIPE (the signal is
// blocked on this thread for the write and taken back if the write raised it).
void WriteLine(std::string line) {
  // A pipe takes up to PIPE_BUF bytes in one piece once poll says it can.
  if (line.size() > PIPE_BUF) line.replace(PIPE_BUF - 4, std::string::npos, "...\n");
  pollfd out{STDERR_FILENO, POLLOUT, 0};
  if (::poll(&out, 1, 0) != 1 || !(out.revents & POLLOUT)) return;
  sigset_t pipeOnly;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &pipeOnly, &before);
  sigset_t pending;
  sigpending(&pending);
  const bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;
  const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
  if (written < 0 && errno == EPIPE && !alreadyPending) {
    const timespec now{0, 0};
    while (sigtimedwait(&pipeOnly, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}
#endif

void PrintToStderr(const std::string& gbk, int color) {
  const std::string text = GbkToUtf8(gbk);
  WriteLine(color == kFailureColor && StderrIsTerminal() ? "\033[31m" + text + "\033[0m\n" : text + "\n");
}

}  // namespace

bool APPshowMessage(std::string text, int color) {
  MessageHandler handler;
  {
    std::lock_guard lock(State().mutex);
    handler = State().handler;
  }
  if (handler) {
    handler(text, color);
  } else {
    PrintToStderr(text, color);
  }
  return true;
}

bool APPgetParamBool(std::string name) {
  std::lock_guard lock(State().mutex);
  const auto it = State().settings.find(name);
  return it == State().settings.end() || it->second;
}

void APPsetMessageHandler(MessageHandler handler) {
  std::lock_guard lock(State().mutex);
  State().handler = std::move(handler);
}

void APPsetParamBool(std::string name, bool value) {
  std::lock_guard lock(State().mutex);
  State().settings[std::move(name)] = value;
}

}  // namespace vexo
