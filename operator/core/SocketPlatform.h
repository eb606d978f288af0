// The few TCP socket operations the controller link and the simulator need.
// The header names no platform type so that another backend can be added
// beside socket_posix.cpp without touching the code above it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace halden::net {

// Results of the byte operations besides a count.
inline constexpr long kEndOfStream = 0;
inline constexpr long kError = -1;
inline constexpr long kWouldBlock = -2;

enum class WaitResult { Ready, Timeout, Error };

// A connected (or connecting) TCP stream; closes itself when destroyed.
class TcpSocket {
 public:
  explicit TcpSocket(int handle) : handle_(handle) {}
  ~TcpSocket();
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;

  // Waits until a started connect has finished; true when it succeeded,
  // else false with the reason in error.
  bool WaitConnected(std::chrono::steady_clock::time_point deadline, std::string& error);
  // Ends the connection when sent data stays unacknowledged, or an idle
  // peer stops answering keep-alive probes, for about `limit` (a pulled
  // cable), instead of the system's many minutes.
  void LimitSilentPeer(std::chrono::milliseconds limit);
  // Readable, end of stream or error pending. A negative limit waits without end.
  WaitResult WaitReadable(int timeoutMs);
  // Never block: a count, kEndOfStream, kError or kWouldBlock.
  long Peek(void* buf, std::size_t n);
  long Receive(void* buf, std::size_t n);
  // Sends all n bytes unless the peer is gone or the send stays blocked for
  // sendLimit; returns n or kError. Never raises SIGPIPE.
  long SendAll(const void* buf, std::size_t n, std::chrono::milliseconds sendLimit);
  // One non-blocking send: the count taken (maybe fewer than n), kWouldBlock or kError.
  long SendSome(const void* buf, std::size_t n);
  // Shuts both directions down: a thread waiting on the socket wakes up.
  void Shutdown();
  std::uint16_t LocalPort() const;
  // For callers that wait on several sockets at once (the simulator).
  int Handle() const { return handle_; }

 private:
  int handle_;
};

// The dotted IPv4 address of host: a dotted address as given, a name by a
// lookup that may block for as long as the system's resolver takes. A name
// under the reserved "invalid" domain fails at once, without a lookup.
// Empty, with the reason in error, when the host does not resolve.
std::string ResolveIPv4(const std::string& host, std::string& error);
bool IsDottedIPv4(const std::string& host);

// Resolves host (see ResolveIPv4) and starts a non-blocking connect. Null,
// with the reason in error, when the host cannot be resolved, no socket can
// be made or the connection is refused at once.
std::unique_ptr<TcpSocket> StartConnect(const std::string& host, std::uint16_t port, std::string& error);

// A listening IPv4 socket for the simulator and test servers.
class TcpListener {
 public:
  // Port 0 picks an ephemeral port; Port() tells which. Throws std::runtime_error.
  TcpListener(const std::string& address, std::uint16_t port);
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  std::uint16_t Port() const { return port_; }
  int Handle() const { return handle_; }
  // Non-blocking accept; null when nobody is waiting.
  std::unique_ptr<TcpSocket> Accept();

 private:
  int handle_ = -1;
  std::uint16_t port_ = 0;
};

// Names the calling thread for debuggers and tools such as top -H (the
// system may shorten the name).
void NameThisThread(const char* name);

}  // namespace halden::net
