#include "vexoFunctions.h"

#include <iconv.h>
#include <unistd.h>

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

void PrintToStderr(const std::string& gbk, int color) {
  const std::string text = GbkToUtf8(gbk);
  if (color == kFailureColor && ::isatty(STDERR_FILENO)) {
    std::fprintf(stderr, "\033[31m%s\033[0m\n", text.c_str());
  } else {
    std::fprintf(stderr, "%s\n", text.c_str());
  }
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
