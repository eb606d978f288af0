// TTestTcpClient: the TCP client of tests and benchmarks that talk to a
// server of their own (the vision server, the simulator, a test listener).
// It is the platform's socket with the operations the program itself never
// needs: a connect that ends as soon as it succeeds, sends that wait for the
// peer or take what the system takes now, a half close. The program's
// client, TZqTcpClient, keeps only what the controller link uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace halden {
namespace net {
class TTcpSocket;
}

namespace test {

class TTestTcpClient {
 public:
  TTestTcpClient();
  ~TTestTcpClient();
  TTestTcpClient(const TTestTcpClient&) = delete;
  TTestTcpClient& operator=(const TTestTcpClient&) = delete;

  // One connection attempt that ends as soon as it succeeds or fails, within
  // timeoutMs (true at once while connected). receiveBuffer > 0 bounds what
  // the system holds of received data from the handshake on (a slow reader
  // fills it sooner). Why an attempt failed is in LastError().
  bool Connect(const std::string& host, std::uint16_t port, int timeoutMs, std::size_t receiveBuffer = 0);
  std::string LastError() const;
  bool Connected() const;
  // Shuts the connection down (waking a reader) and drops it.
  void Close();

  // True when data, end of stream or an error is waiting; false at once
  // while closed. A negative limit waits without end.
  bool SelectForRead(int timeoutMs);
  // Never block: the count of bytes (a peek leaves them waiting), 0 at end
  // of stream, -1 on an error or while closed, -2 when nothing is waiting.
  int PeekBuf(void* buf, int n);
  int ReceiveBuf(void* buf, int n);
  // Sends all n bytes, waiting at most timeoutMs (negative: without end) for
  // the peer to take them; false when the connection failed or the time ran
  // out (the connection stays open either way).
  bool SendAllWithin(const void* buf, int n, int timeoutMs);
  // One send that never waits: the count the system took (maybe fewer than
  // n), -2 when it takes nothing now, -1 when the connection failed.
  int SendSome(const void* buf, int n);
  // Ends this side's sending only: the peer reads end of stream and can
  // still answer.
  void ShutdownSend();
  // The local port of the connection, 0 while closed.
  std::uint16_t LocalPort() const;

 private:
  std::shared_ptr<net::TTcpSocket> Socket() const;

  mutable std::mutex mutex_;  // guards socket_ and error_
  std::shared_ptr<net::TTcpSocket> socket_;
  std::string error_;
  std::mutex sendMutex_;  // two senders never interleave their bytes
};

}  // namespace test
}  // namespace halden
