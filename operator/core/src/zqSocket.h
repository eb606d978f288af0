// TZqTcpClient: a TCP client whose connection attempt lasts a fixed time and
// leaves the client closed when it fails.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "THaldTrafficTap.h"
#include "TReadResult.h"

namespace halden {

namespace net {
class TTcpSocket;
}

class TZqTcpClient {
 public:
  TZqTcpClient() = default;
  ~TZqTcpClient();
  TZqTcpClient(const TZqTcpClient&) = delete;
  TZqTcpClient& operator=(const TZqTcpClient&) = delete;

  // Changing the host or the port closes an open connection.
  void SetRemoteHost(const std::string& host);
  void SetRemotePort(std::uint16_t port);

  bool Connected() const;

  // One connection attempt that always takes timeoutMs (a stop request ends
  // the wait early). Returns the connected flag; a failed attempt leaves the
  // client closed.
  bool ConnectTimeout(int timeoutMs, std::stop_token stop = {});
  // Why the latest attempt failed, e.g. "Connection refused".
  std::string LastConnectError() const;

  // Shuts the connection down (waking any reader) and drops it. A Close
  // while an attempt is under way also cancels that attempt: its connection
  // is never installed, so a drop can never be overtaken by a connect.
  void Close();
  void Disconnect() { Close(); }
  // As Close, but with a reset: nothing still queued on the connection is
  // ever delivered (the controller must not act on stale commands later).
  void Abort();
  // Bytes sent on the connection that the peer has not acknowledged yet; 0 while closed.
  std::size_t UnacknowledgedBytes() const;
  // How long a connection made by ConnectTimeout may leave sent data
  // unacknowledged (or keep-alive probes unanswered) before the system ends it.
  void SetSilentPeerLimit(std::chrono::milliseconds limit) { FSilentPeerLimit = limit; }

  // True when data, end of stream or an error is waiting; false at once
  // while closed. A negative limit waits without end.
  bool SelectForRead(int timeoutMs);
  // Never block. Data with the count in got (a peek leaves the bytes
  // waiting), else WouldBlock, EndOfStream or Error (also while closed)
  // with got 0.
  TReadResult Peek(void* buf, std::size_t n, std::size_t& got);
  TReadResult Receive(void* buf, std::size_t n, std::size_t& got);
  // One packet in one piece, never waiting: sends are serialised. Returns n,
  // or -1 when there is no connection or the packet cannot be queued whole
  // at once. A controller that stopped reading (its queue is full) counts
  // as lost, and so does a packet queued only in part, which would put every
  // later packet out of step: the connection is closed either way.
  int SendBuf(const void* buf, int n);


  // Reports connections, the bytes sent and those taken (not peeked) to a
  // tap. Set before the client is used; the tap must outlive it.
  void SetTrafficTap(const TTrafficTap* tap, TTrafficChannel channel) {
    FTap = tap;
    FChannel = channel;
  }

 private:
  void Report(TTrafficEvent event, const net::TTcpSocket& socket, const void* buf = nullptr, int n = 0) const;

  std::shared_ptr<net::TTcpSocket> Current() const;
  // Where a connect attempt goes, and the close count it started under.
  struct TConnectTarget {
    std::string host;
    std::uint16_t port = 0;
    std::uint64_t closes = 0;
  };
  TConnectTarget Target() const;
  // Makes a finished attempt the connection unless the target changed or a
  // Close came meanwhile; keeps error as the reason of the last attempt.
  bool Adopt(std::shared_ptr<net::TTcpSocket> attempt, const TConnectTarget& target,
             const std::string& error);
  // Shuts down and forgets the socket; releases the lock before the shutdown.
  void DropSocket(std::unique_lock<std::mutex>& lock, bool abort = false);

  mutable std::mutex FMutex;  // guards the fields below
  std::shared_ptr<net::TTcpSocket> FSocket;
  std::string FHost;
  std::uint16_t FPort = 0;
  std::string FConnectError;
  std::chrono::milliseconds FSilentPeerLimit{3000};
  std::uint64_t FCloses = 0;  // counts Close calls; an attempt spanning one is void
  std::mutex FSendMutex;      // two senders never interleave their bytes
  const TTrafficTap* FTap = nullptr;
  TTrafficChannel FChannel = TTrafficChannel::Command;
};

}  // namespace halden
