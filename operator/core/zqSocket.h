// TZqTcpClient: a TCP client whose connection attempt lasts a fixed time and
// leaves the client closed when it fails.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "SocketPlatform.h"

namespace halden {

class TZqTcpClient {
 public:
  TZqTcpClient() = default;
  ~TZqTcpClient();
  TZqTcpClient(const TZqTcpClient&) = delete;
  TZqTcpClient& operator=(const TZqTcpClient&) = delete;

  // Changing the host or the port closes an open connection.
  void SetRemoteHost(const std::string& host);
  void SetRemotePort(std::uint16_t port);
  std::string RemoteHost() const;
  std::uint16_t RemotePort() const;

  bool Connected() const;

  // One connection attempt that always takes timeoutMs (a stop request ends
  // the wait early). Returns the connected flag; a failed attempt leaves the
  // client closed.
  bool ConnectTimeout(int timeoutMs, std::stop_token stop = {});

  // Shuts the connection down (waking any reader) and drops it.
  void Close();
  void Disconnect() { Close(); }

  // True when data, end of stream or an error is waiting; false at once
  // while closed. A negative limit waits without end.
  bool SelectForRead(int timeoutMs);
  // Count of bytes, 0 at end of stream, -1 on an error or while closed;
  // -2 when nothing is waiting yet (never blocks).
  int PeekBuf(void* buf, int n);
  int ReceiveBuf(void* buf, int n);
  // One packet in one piece: sends are serialised. Returns n, or -1 when
  // there is no connection or the send fails.
  int SendBuf(const void* buf, int n);

 private:
  std::shared_ptr<net::TcpSocket> Current() const;
  // Shuts down and forgets the socket; releases the lock before the shutdown.
  void DropSocket(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mutex_;  // guards the fields below
  std::shared_ptr<net::TcpSocket> socket_;
  std::string host_;
  std::uint16_t port_ = 0;
  std::mutex sendMutex_;  // two senders never interleave their bytes
};

}  // namespace halden
