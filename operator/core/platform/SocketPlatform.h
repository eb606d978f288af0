// The platform layer of the operator program's core: TCP sockets, the wait
// on several of them at once, a wake-up event, name lookup, thread naming and
// the locale's text conversion. The header names no platform type, so that
// another backend can be added beside the *_posix.cpp files without touching
// the code above it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halden::net {

// Results of the byte operations besides a count.
inline constexpr long kEndOfStream = 0;
inline constexpr long kError = -1;
inline constexpr long kWouldBlock = -2;

enum class WaitResult { Ready, Timeout, Error };

struct TNativeHandle;  // the system's handle, known to the backend only

// Both ends of a connection: IPv4 addresses and ports in host byte order.
struct TSocketAddresses {
  std::uint32_t localAddr = 0;
  std::uint16_t localPort = 0;
  std::uint32_t peerAddr = 0;
  std::uint16_t peerPort = 0;
};

// A connected (or connecting) TCP stream; closes itself when destroyed.
class TcpSocket {
 public:
  explicit TcpSocket(std::unique_ptr<TNativeHandle> handle);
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
  // Bounds what the system holds of this side's unsent data (it may round
  // the size up), so that a peer that does not read holds little memory.
  void LimitSendBuffer(std::size_t bytes);
  // The same for what the system holds of received data not yet read.
  void LimitReceiveBuffer(std::size_t bytes);
  // Readable, end of stream or error pending. A negative limit waits without end.
  WaitResult WaitReadable(int timeoutMs);
  // Never block: a count, kEndOfStream, kError or kWouldBlock.
  long Peek(void* buf, std::size_t n);
  long Receive(void* buf, std::size_t n);
  // Sends all n bytes unless the peer is gone or the send stays blocked for
  // sendLimit (0: not at all); returns n or kError. A send that ends part-way
  // has left a partial message on the stream: the caller must close it.
  // Never raises SIGPIPE.
  long SendAll(const void* buf, std::size_t n, std::chrono::milliseconds sendLimit);
  // One non-blocking send: the count taken (maybe fewer than n), kWouldBlock or kError.
  long SendSome(const void* buf, std::size_t n);
  // Shuts both directions down: a thread waiting on the socket wakes up.
  void Shutdown();
  // Ends this side's sending only: the peer reads end of stream and can still answer.
  void ShutdownSend();
  std::uint16_t PeerPort() const;
  // Both ends as they were when the connection was made (accepted, or
  // connected by WaitConnected); still known after a shutdown.
  const TSocketAddresses& Addresses() const { return addresses_; }

 private:
  friend class WaitSet;
  friend class Poller;
  friend class TcpListener;
  void NoteAddresses();
  std::unique_ptr<TNativeHandle> handle_;
  TSocketAddresses addresses_;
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

// A listening IPv4 socket: the vision port, the simulator and test servers.
class TcpListener {
 public:
  // Port 0 picks an ephemeral port; Port() tells which. Throws
  // std::system_error when the address is no dotted IPv4 address or cannot
  // be bound.
  TcpListener(const std::string& address, std::uint16_t port);
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  std::uint16_t Port() const { return port_; }
  // Non-blocking accept of a connection (non-blocking itself, no Nagle
  // delay); null when nobody is waiting. When the process is out of
  // descriptors or memory it pauses briefly before returning null, so that a
  // caller woken again by the same waiting connection does not spin.
  std::unique_ptr<TcpSocket> Accept();

 private:
  friend class WaitSet;
  std::unique_ptr<TNativeHandle> handle_;
  std::uint16_t port_ = 0;
};

// A wake-up a WaitSet can include: Signal() makes it ready until Drain().
// Safe to signal from any thread.
class WakeEvent {
 public:
  WakeEvent();  // throws std::system_error when the system refuses one
  ~WakeEvent();
  WakeEvent(const WakeEvent&) = delete;
  WakeEvent& operator=(const WakeEvent&) = delete;
  void Signal();
  void Drain();

 private:
  friend class WaitSet;
  friend class Poller;
  std::unique_ptr<TNativeHandle> handle_;
};

// One wait on several sockets, listeners and wake events at once. Build it
// with Add (indexes count from 0 in the order added), then Wait; the members
// must outlive the set's use.
class WaitSet {
 public:
  WaitSet();
  ~WaitSet();
  WaitSet(const WaitSet&) = delete;
  WaitSet& operator=(const WaitSet&) = delete;

  void Clear();
  std::size_t Size() const;
  // Ready when readable, at end of stream or in error; with alsoWritable
  // also when a send would take bytes.
  std::size_t Add(const TcpSocket& socket, bool alsoWritable = false);
  std::size_t Add(const TcpListener& listener);  // ready when a connection waits
  std::size_t Add(const WakeEvent& event);
  // Waits until a member is ready or the time passes (negative: no limit).
  // The count of ready members, 0 on time-out, -1 on an error.
  int Wait(std::chrono::microseconds timeout);
  bool Ready(std::size_t index) const;

 private:
  struct TImpl;
  std::unique_ptr<TImpl> impl_;
};

// Readiness of many members kept by the system between waits, so that a wait
// costs the same with one member as with hundreds (a WaitSet passes every
// member to the system on each wait). Each member carries a key of the
// caller's choosing, reported back with its readiness. Members must outlive
// their membership; Remove before closing.
class Poller {
 public:
  struct Event {
    std::uint64_t key = 0;
    bool readable = false;  // data, end of stream, or an error to read
    bool writable = false;  // a send would take bytes (or report the error)
  };

  Poller();  // throws std::system_error when the system refuses one
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // Add and Watch return false when the system refuses (out of memory).
  bool Add(const TcpSocket& socket, std::uint64_t key, bool readable, bool writable);
  bool Add(const WakeEvent& event, std::uint64_t key);
  // Changes what a member socket is watched for.
  bool Watch(const TcpSocket& socket, std::uint64_t key, bool readable, bool writable);
  void Remove(const TcpSocket& socket);
  // Waits until a member is ready or the time passes (negative: no limit);
  // events holds the ready members, at most maxEvents. The count, 0 on
  // time-out (or a signal), -1 on an error.
  int Wait(std::vector<Event>& events, std::chrono::milliseconds timeout, std::size_t maxEvents = 256);

 private:
  std::unique_ptr<TNativeHandle> handle_;
};

}  // namespace halden::net

namespace halden::platform {

// Raises this process's soft limit of open descriptors to its hard limit, so
// that a service started with a low soft limit still has room; returns the
// soft limit now in force.
std::size_t RaiseDescriptorLimit();
// The soft limit of open descriptors now in force.
std::size_t DescriptorLimit();

// Names the calling thread for debuggers and tools such as top -H (the
// system may shorten the name).
void NameThisThread(const char* name);

// Text in the system's character set (the locale's) as UTF-8; nothing when
// the bytes are not valid in that character set.
std::optional<std::string> LocaleTextToUtf8(std::string_view text);

}  // namespace halden::platform
