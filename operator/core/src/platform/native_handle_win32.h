// Private to the Windows backend files (*_win32.cpp): owning wrappers of a
// Winsock socket and a kernel handle, and the system's handles that the
// platform headers keep opaque. Code above the platform layer never includes
// it.
#pragma once

#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "icmp.h"

namespace halden {

// Owns one socket; closes it once.
class TUniqueSocket {
 public:
  TUniqueSocket() = default;
  explicit TUniqueSocket(SOCKET s) : s_(s) {}
  ~TUniqueSocket() { Reset(); }
  TUniqueSocket(TUniqueSocket&& other) noexcept : s_(std::exchange(other.s_, INVALID_SOCKET)) {}
  TUniqueSocket& operator=(TUniqueSocket&& other) noexcept {
    if (this != &other) {
      Reset();
      s_ = std::exchange(other.s_, INVALID_SOCKET);
    }
    return *this;
  }
  TUniqueSocket(const TUniqueSocket&) = delete;
  TUniqueSocket& operator=(const TUniqueSocket&) = delete;

  SOCKET Get() const { return s_; }
  bool Valid() const { return s_ != INVALID_SOCKET; }
  void Reset(SOCKET s = INVALID_SOCKET) {
    if (s_ != INVALID_SOCKET) ::closesocket(s_);
    s_ = s;
  }

 private:
  SOCKET s_ = INVALID_SOCKET;
};

// Owns one kernel handle (event, file mapping, process, pipe end); closes it
// once. Null and INVALID_HANDLE_VALUE both mean none.
class TUniqueHandle {
 public:
  TUniqueHandle() = default;
  explicit TUniqueHandle(HANDLE h) : h_(h) {}
  ~TUniqueHandle() { Reset(); }
  TUniqueHandle(TUniqueHandle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  TUniqueHandle& operator=(TUniqueHandle&& other) noexcept {
    if (this != &other) {
      Reset();
      h_ = std::exchange(other.h_, nullptr);
    }
    return *this;
  }
  TUniqueHandle(const TUniqueHandle&) = delete;
  TUniqueHandle& operator=(const TUniqueHandle&) = delete;

  HANDLE Get() const { return h_; }
  bool Valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  // Gives the handle up without closing it.
  HANDLE Release() { return std::exchange(h_, nullptr); }
  void Reset(HANDLE h = nullptr) {
    if (Valid()) ::CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

// The system's text for an error code (GetLastError, WSAGetLastError),
// without the full stop and line end it comes with; nothing when the system
// has no text for the code. Each caller words the fallback its own way.
inline std::optional<std::string> SystemMessage(DWORD err) {
  // In UTF-8, as every text of the core: the status bar and the log read
  // them so on every system (the ANSI code page could not hold every
  // language's text).
  wchar_t* wide = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      err, 0, reinterpret_cast<wchar_t*>(&wide), 0, nullptr);
  std::optional<std::string> message;
  if (n > 0 && wide != nullptr) {
    const int size =
        ::WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    if (size > 0) {
      message.emplace(static_cast<std::size_t>(size), '\0');
      ::WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(n), message->data(), size, nullptr, nullptr);
    }
  }
  if (wide != nullptr) ::LocalFree(wide);
  if (!message) return std::nullopt;
  const auto trailing = [](char c) { return c == '\n' || c == '\r' || c == ' ' || c == '.'; };
  while (!message->empty() && trailing(message->back())) message->pop_back();
  return message;
}

namespace net {

// Starts Winsock the first time it is called (once per process, kept until
// the process ends); false when the system refuses.
bool EnsureWinsock();

// One WSAPoll on the whole list, waiting at most ms (negative: without end).
// An empty list (WSAPoll refuses one) only sleeps, as poll would. The count
// of ready members, 0 on time-out, -1 on an error or an endless wait on
// nothing.
int PollAll(std::vector<WSAPOLLFD>& fds, int ms);

// The sockets a TPoller watches and what for, with the caller's keys.
struct TPollerMembers {
  std::mutex mutex;
  std::vector<WSAPOLLFD> fds;
  std::vector<std::uint64_t> keys;
};

// The system's handle behind sockets.h's sockets, listeners and wake events
// (a socket each); a poller has no socket of its own, only its member list.
struct TNativeHandle {
  TUniqueSocket socket;
  std::unique_ptr<TPollerMembers> members;
};

}  // namespace net

// One echo request the system may still write into: its buffer and event
// must live until it completes, even when the caller stopped waiting.
struct TIcmpRequest {
  TUniqueHandle done;  // set by the system when the request completes
  std::vector<unsigned char> buffer;
};

// The system's handle behind icmp.h's echo handle, and the requests it
// left pending.
struct TIcmpNativeHandle {
  HANDLE icmp = INVALID_HANDLE_VALUE;
  std::vector<std::unique_ptr<TIcmpRequest>> pending;
};

}  // namespace halden
