#include "vexoFunctions.h"

#if defined(_WIN32)
#include <io.h>
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <thread>
#else
#include <iconv.h>
#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include "without_sigpipe_posix.h"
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

// Created on first use, so a call made while other static objects are still being set up finds it
// ready.
HostState& State() {
  static HostState state;
  return state;
}

#if defined(_WIN32)
// GBK to UTF-8 through code page 936; bytes that are not GBK become U+FFFD.
std::string GbkToUtf8(const std::string& gbk) {
  // The Windows calls take the length as an int and fail on a length of zero, so such texts are
  // returned unconverted.
  if (gbk.empty() || gbk.size() > 0x10000000) return gbk;
  const int size = static_cast<int>(gbk.size());
  // Each conversion runs twice: with no buffer it reports the size needed, then it fills a buffer
  // of that size.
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
  // A system without a GBK converter gets the bytes as they are rather than no message.
  if (cd == reinterpret_cast<iconv_t>(-1)) return gbk;
  std::string out(gbk.size() * 2 + 4, '\0');
  char* in = const_cast<char*>(gbk.data());
  size_t inLeft = gbk.size();
  char* dst = out.data();
  size_t dstLeft = out.size();
  // On a bad byte iconv stops with `in` pointing at it. One '?' replaces that byte and the
  // conversion goes on with the next, so the rest of the text survives.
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
// Standard error is written on a thread of its own, so that a pipe nobody
// reads holds up that thread and never a caller. A caller waits until its
// line is written, as a direct write would, but for at most kStuckWait;
// while the writer is stuck on a line, new lines are dropped at once.
class TStderrWriter {
 public:
  static constexpr auto kStuckWait = std::chrono::milliseconds(100);

  // Never destroyed: the writer may still be stuck in a write when static
  // objects go at exit, and ExitProcess ends it there.
  static TStderrWriter& Instance() {
    static TStderrWriter* const writer = new TStderrWriter;
    return *writer;
  }

  void Write(std::string line) {
    std::unique_lock lock(mutex_);
    if (stuck_) return;
    if (!started_) Start();
    const std::uint64_t ticket = ++queued_;
    queue_.push_back(std::move(line));
    wake_.notify_one();
    if (!written_.wait_for(lock, kStuckWait, [&] { return writtenCount_ >= ticket; })) stuck_ = true;
  }

 private:
  void Start() {
    started_ = true;
    // The thread runs this library's code until the process ends: keep the
    // library loaded even if the host frees it.
    HMODULE self = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCWSTR>(&TStderrWriter::Instance), &self);
    std::thread([this] { Run(); }).detach();
  }

  void Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return !queue_.empty(); });
      const std::string line = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      WriteAll(line);
      lock.lock();
      ++writtenCount_;
      stuck_ = false;
      written_.notify_all();
    }
  }

  // Through the C runtime's descriptor 2, so that a host that redirected it
  // (freopen, _dup2) gets the lines where it sent them.
  static void WriteAll(const std::string& line) {
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stderr)));
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr) return;
    for (std::size_t at = 0; at < line.size();) {
      DWORD written = 0;
      const auto chunk = static_cast<DWORD>(std::min<std::size_t>(line.size() - at, 1u << 20));
      if (!WriteFile(handle, line.data() + at, chunk, &written, nullptr) || written == 0) return;
      at += written;
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_, written_;
  std::deque<std::string> queue_;
  std::uint64_t queued_ = 0, writtenCount_ = 0;
  bool started_ = false, stuck_ = false;
};

void WriteLine(std::string line) { TStderrWriter::Instance().Write(std::move(line)); }
#else
// One write of the whole line, only when standard error can take it at once:
// a pipe that nobody reads loses the message instead of blocking the
// caller, and one whose reader has gone raises no SIGPIPE.
void WriteLine(std::string line) {
  // A pipe takes up to PIPE_BUF bytes in one piece once poll says it can.
  if (line.size() > PIPE_BUF) line.replace(PIPE_BUF - 4, std::string::npos, "...\n");
  pollfd out{STDERR_FILENO, POLLOUT, 0};
  if (::poll(&out, 1, 0) != 1 || !(out.revents & POLLOUT)) return;
  vexo_detail::WithoutSigpipe([&] { return ::write(STDERR_FILENO, line.data(), line.size()) < 0 ? errno : 0; });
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
    // The handler is copied under the lock but called after its release, so it may itself call
    // functions here; the mutex cannot be locked twice by one thread.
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
  // A name that was never set reads as true.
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
