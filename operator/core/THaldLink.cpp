#include "THaldLink.h"

#include <thread>

#include "uHaldenDrv.h"

namespace halden {
namespace {

constexpr int kConnectAttemptMs = 100;
constexpr int kDrainAfterConnectMs = 1000;
constexpr int kDrainQuietMs = 20;

}  // namespace

THaldLink::THaldLink(THaldenDrv& owner) : FOwner(owner) {
  FTcpClient.SetRemotePort(owner.TcpPort());
  TouchRecvTime();
}

bool THaldLink::CheckConnection(std::stop_token stop) {
  std::lock_guard check(checkMutex_);
  const std::string host = FOwner.TcpHost();
  if (host == FTcpHostPre && FTcpClient.Connected()) return true;

  auto recv = ReceiveLock();
  if (host != FTcpHostPre) {
    FTcpClient.Disconnect();
    FTcpHostPre = host;
    FTcpClient.SetRemoteHost(host);
  }
  if (!FTcpClient.Connected()) {
    FTcpClient.SetRemoteHost(host);
    FTcpClient.SetRemotePort(FOwner.TcpPort());
    FTcpClient.ConnectTimeout(kConnectAttemptMs, stop);
    FPackNum = 0;
    if (FTcpClient.Connected()) ClearResponse(kDrainAfterConnectMs);
  }
  return FTcpClient.Connected();
}

void THaldLink::ClearResponse(int timeoutMs) {
  int budget = timeoutMs;
  while (budget > 0 && FTcpClient.SelectForRead(kDrainQuietMs)) {
    scratch_.fill(0);
    const int n = FTcpClient.ReceiveBuf(scratch_.data(), static_cast<int>(scratch_.size()));
    if (CloseOnLoss(n) < 0) return;
    budget -= kDrainQuietMs;
    TouchRecvTime();
  }
}

int THaldLink::PeekUpTo(void* buf, int n, int waitMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    const int got = FTcpClient.PeekBuf(buf, n);
    if (got == -2) return 0;  // woken for nothing
    if (CloseOnLoss(got) < 0) return -1;
    if (got >= n || std::chrono::steady_clock::now() >= deadline) return got;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

int THaldLink::Receive(void* buf, int n) {
  const int got = FTcpClient.ReceiveBuf(buf, n);
  if (got > 0) TouchRecvTime();
  return CloseOnLoss(got);
}

int THaldLink::CloseOnLoss(int result) {
  if (result == 0 || result == -1) {
    FTcpClient.Close();
    return -1;
  }
  return result;
}

void THaldLink::TouchRecvTime() {
  lastRecvMs_ = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
}

std::chrono::system_clock::time_point THaldLink::LastRecvTime() const {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(lastRecvMs_.load()));
}

}  // namespace halden
