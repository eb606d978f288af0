// THaldLink: what the command channel and the polling channel share — one
// connection to the controller at the driver's address, the connection check
// that follows address changes, the drain after connecting, and the receive
// primitives that notice a connection the controller closed or reset.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <string>

#include "zqSocket.h"

namespace halden {

class THaldenDrv;

class THaldLink {
 public:
  explicit THaldLink(THaldenDrv& owner);

  // Follows a change of the driver's address with a disconnect; while not
  // connected makes one attempt of about 100 ms and drains stale input after
  // a success. Safe to call from several threads.
  bool CheckConnection(std::stop_token stop = {});
  bool Connected() const { return FTcpClient.Connected(); }
  int SendCmdBuf(const void* buf, int size) { return FTcpClient.SendBuf(buf, size); }

  // Everything below reads the connection; hold ReceiveLock() around it so a
  // reconnection from another thread never interleaves with a read.
  std::unique_lock<std::mutex> ReceiveLock() { return std::unique_lock(recvMutex_); }

  // Discards waiting input until 20 ms pass without any, at most
  // ceil(timeout / 20) reads of up to 2048 bytes.
  void ClearResponse(int timeoutMs);
  bool WaitReadable(int timeoutMs) { return FTcpClient.SelectForRead(timeoutMs); }
  // Peeks up to n bytes, giving a packet that is still arriving up to
  // waitMs (in 1 ms sleeps) to complete. Returns the count peeked, or -1 when
  // the connection turned out to be closed or broken (it is then closed).
  int PeekUpTo(void* buf, int n, int waitMs);
  // Consumes n bytes that a peek has shown; -1 when the connection broke.
  int Receive(void* buf, int n);

  // Set to 0 at every connection attempt.
  std::atomic<std::int32_t> FPackNum{0};
  // Time of the latest read from the connection.
  std::chrono::system_clock::time_point LastRecvTime() const;

 private:
  // Reading end of stream or an error means the controller dropped us:
  // close so that the next check reconnects.
  int CloseOnLoss(int result);
  void TouchRecvTime();

  THaldenDrv& FOwner;
  std::mutex checkMutex_;  // one connection check at a time
  std::mutex recvMutex_;   // one reader at a time
  std::string FTcpHostPre;
  TZqTcpClient FTcpClient;
  std::array<std::uint8_t, 2048> scratch_{};
  std::atomic<std::int64_t> lastRecvMs_{0};
};

}  // namespace halden
