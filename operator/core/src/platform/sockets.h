// Sockets of the operator program's core: TCP streams, the listener, a
// wake-up event, the wait on several of them at once and name lookup. The
// header names no platform type: each object holds the system's handle behind
// an opaque TNativeHandle that only the backend (sockets_posix.cpp,
// sockets_poller_posix.cpp) defines, so another backend can sit beside them
// without touching the code above.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "TReadResult.h"
#include "TSocketAddresses.h"

namespace halden::net {

// Results of the send operations besides a count (reads give a TReadResult).
inline constexpr long kError = -1;
inline constexpr long kWouldBlock = -2;

enum class TWaitResult { Ready, Timeout, Error };

struct TNativeHandle;  // the system's handle, known to the backend only

// A connected (or connecting) TCP stream; closes itself when destroyed.
class TTcpSocket {
 public:
  explicit TTcpSocket(std::unique_ptr<TNativeHandle> handle);
  ~TTcpSocket();
  TTcpSocket(const TTcpSocket&) = delete;
  TTcpSocket& operator=(const TTcpSocket&) = delete;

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
  // Readable, end of stream or error pending. A negative limit waits without end.
  TWaitResult WaitReadable(int timeoutMs);
  // Never block. Data with the count in got (the bytes stay waiting after a
  // peek), else WouldBlock, EndOfStream or Error with got 0.
  TReadResult Peek(void* buf, std::size_t n, std::size_t& got);
  TReadResult Receive(void* buf, std::size_t n, std::size_t& got);
  // Sends all n bytes unless the peer is gone or the send stays blocked for
  // sendLimit (0: not at all); returns n or kError. A send that ends part-way
  // has left a partial message on the stream: the caller must close it.
  // Never raises SIGPIPE.
  long SendAll(const void* buf, std::size_t n, std::chrono::milliseconds sendLimit);
  // One non-blocking send: the count taken (maybe fewer than n), kWouldBlock or kError.
  long SendSome(const void* buf, std::size_t n);
  // Shuts both directions down: a thread waiting on the socket wakes up.
  void Shutdown();
  // Ends the connection with a reset: what is queued and not yet delivered
  // is thrown away, never delivered later (a cable plugged back in), and a
  // thread waiting on the socket wakes up.
  void Abort();
  // Bytes sent and not yet acknowledged by the peer (queued ones included);
  // 0 where the system cannot tell.
  std::size_t UnacknowledgedBytes() const;
  // Ends this side's sending only: the peer reads end of stream and can still answer.
  void ShutdownSend();
  std::uint16_t PeerPort() const;
  // Both ends as they were when the connection was made (accepted, or
  // connected by WaitConnected); still known after a shutdown.
  const TSocketAddresses& Addresses() const { return addresses_; }

 private:
  friend class TPoller;
  friend class TTcpListener;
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
// receiveBuffer > 0 bounds what the system holds of received data, set
// before the connect so that the window the handshake offers is small too.
std::unique_ptr<TTcpSocket> StartConnect(const std::string& host, std::uint16_t port, std::string& error,
                                         std::size_t receiveBuffer = 0);

// A listening IPv4 socket: the vision port, the simulator and test servers.
class TTcpListener {
 public:
  // Port 0 picks an ephemeral port; Port() tells which. Throws
  // std::system_error when the address is no dotted IPv4 address or cannot
  // be bound.
  TTcpListener(const std::string& address, std::uint16_t port);
  ~TTcpListener();
  TTcpListener(const TTcpListener&) = delete;
  TTcpListener& operator=(const TTcpListener&) = delete;

  std::uint16_t Port() const { return port_; }
  // Non-blocking accept of a connection (non-blocking itself, no Nagle
  // delay); null when nobody is waiting. When the process is out of
  // descriptors or memory it pauses briefly before returning null, so that a
  // caller woken again by the same waiting connection does not spin.
  std::unique_ptr<TTcpSocket> Accept();

 private:
  friend class TPoller;
  std::unique_ptr<TNativeHandle> handle_;
  std::uint16_t port_ = 0;
};

// A wake-up a TPoller can include: Signal() makes it ready until Drain().
// Safe to signal from any thread.
class TWakeEvent {
 public:
  TWakeEvent();  // throws std::system_error when the system refuses one
  ~TWakeEvent();
  TWakeEvent(const TWakeEvent&) = delete;
  TWakeEvent& operator=(const TWakeEvent&) = delete;
  void Signal();
  void Drain();

 private:
  friend class TPoller;
  std::unique_ptr<TNativeHandle> handle_;
};

// One wait on several sockets, listeners and wake events at once. Readiness
// of the members is kept by the system between waits, so that a wait costs
// the same with one member as with hundreds. Each member carries a key of the
// caller's choosing, reported back with its readiness. Members must outlive
// their membership; Remove before closing.
class TPoller {
 public:
  struct TEvent {
    std::uint64_t key = 0;
    bool readable = false;  // data, end of stream, or an error to read
    bool writable = false;  // a send would take bytes (or report the error)
  };

  TPoller();  // throws std::system_error when the system refuses one
  ~TPoller();
  TPoller(const TPoller&) = delete;
  TPoller& operator=(const TPoller&) = delete;

  // Add and Watch return false when the system refuses (out of memory).
  bool Add(const TTcpSocket& socket, std::uint64_t key, bool readable, bool writable);
  bool Add(const TWakeEvent& event, std::uint64_t key);
  bool Add(const TTcpListener& listener, std::uint64_t key);  // readable when a connection waits
  // Changes what a member socket is watched for.
  bool Watch(const TTcpSocket& socket, std::uint64_t key, bool readable, bool writable);
  void Remove(const TTcpSocket& socket);
  // Waits until a member is ready or the time passes (negative: no limit);
  // events holds the ready members, at most maxEvents. The count, 0 on
  // time-out (or a signal), -1 on an error. Where the system counts only
  // whole milliseconds a part of one is rounded up, so that a short wait
  // never turns into none and a loop around it into a spin.
  int Wait(std::vector<TEvent>& events, std::chrono::microseconds timeout, std::size_t maxEvents = 256);

 private:
  std::unique_ptr<TNativeHandle> handle_;
};

}  // namespace halden::net
