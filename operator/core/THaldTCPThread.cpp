#include "THaldTCPThread.h"

#include "SocketPlatform.h"
#include "uHaldenDrv.h"

namespace halden {
namespace {

constexpr int kHeadPeek = 16;

enum class Reply { None, Version, Monitor, CaliCap, CaliPos, CapSelf, Lcd };

// Which reply a packet is, decided from its first 16 bytes in this order.
// Every length that is accepted is the exact size of the reply's target, so
// a length from the wire never reaches past a buffer.
Reply Classify(const std::uint8_t* head, const std::array<std::uint8_t, 6>& monitorHead) {
  const std::uint16_t length = ReadU16(head);
  const std::uint8_t kindByte = head[4];
  const std::uint8_t subKind = head[6];
  if (length == 16 && ReadU32(head + 8) == VersionReportMarker) return Reply::Version;
  if (length == ReadU32(monitorHead.data()) && ReadU16(head + 4) == ReadU16(monitorHead.data() + 4) &&
      length == MonitorFrameSize)
    return Reply::Monitor;
  if (length == CaliTableSize && kindByte == kind::Query && subKind == 1) return Reply::CaliCap;
  if (length == CaliTableSize && kindByte == kind::Query && subKind == 2) return Reply::CaliPos;
  if (length == 16 && kindByte == kind::Query && subKind == 3) return Reply::CapSelf;
  if (length == LcdFrameSize && ReadU32(head + 8) == LcdParam1 && ReadU32(head + 12) == LcdParam2) return Reply::Lcd;
  return Reply::None;
}

// How long the thread waits for input before it checks the connection (and
// the address) again. A stop or a lost connection wakes it at once.
constexpr int kIdleWaitMs = 100;

// Files a complete packet of a known kind into the driver.
void FileReply(THaldenDrv& owner, Reply reply, const std::uint8_t* p) {
  TReceiveBuffers& buffers = owner.Buffers();
  switch (reply) {
    case Reply::Version:
      owner.SetSvnversion(ReadI32(p + 12));
      break;
    case Reply::Monitor:
      buffers.StoreMonitorFrame(p);
      buffers.MonitorFrameReady.Release();
      break;
    case Reply::CaliCap:
      buffers.StoreCaliCapTable(p);
      break;
    case Reply::CaliPos:
      buffers.StoreCaliPosTable(p);
      break;
    case Reply::CapSelf:
      owner.SetCapSelf(ReadI32(p + 8));
      owner.SetCapRange(ReadI32(p + 12));
      break;
    case Reply::Lcd:
      buffers.StoreLcdFrame(p);
      buffers.LcdFrameReady.Release();
      break;
    case Reply::None:
      break;
  }
}

}  // namespace

THaldTCPThread::THaldTCPThread(THaldenDrv& owner)
    : FOwner(owner), FLink(owner, THaldLink::TAliveWhen::Connected) {
  thread_ = std::jthread([this](std::stop_token stop) { Execute(stop); });
}

THaldTCPThread::~THaldTCPThread() {
  thread_.request_stop();
  FLink.Lose("stopped");  // wakes the thread from its wait for input
  if (thread_.joinable()) thread_.join();
}

void THaldTCPThread::Execute(std::stop_token stop) {
  net::NameThisThread("HaldTCPThread");
  while (!stop.stop_requested()) {
    // Without a connection the check itself takes about 100 ms; with one
    // the wait for input is the pause.
    if (CheckConnection(stop) && FLink.WaitReadable(kIdleWaitMs)) GetResponse(10);
  }
}

void THaldTCPThread::ClearResponse(int timeoutMs) {
  auto lock = FLink.ReceiveLock();
  FLink.ClearResponse(timeoutMs);
}

int THaldTCPThread::GetResponse(int timeoutMs) {
  auto lock = FLink.ReceiveLock();
  work_.fill(0);
  if (!FLink.WaitReadable(timeoutMs)) return 0;
  const int capacity = static_cast<int>(work_.size());
  int got = FLink.PeekAtLeast(work_.data(), capacity, kHeadPeek, timeoutMs);
  if (got <= 0) return 0;
  if (got < kHeadPeek) {
    FLink.ClearResponse(timeoutMs);
    return 0;
  }
  const int length = ReadU16(work_.data());
  const Reply reply = Classify(work_.data(), FOwner.Buffers().MonitorHeader());
  if (reply == Reply::None) {
    FLink.ClearResponse(timeoutMs);
    return length;
  }
  if (got < length) got = FLink.PeekAtLeast(work_.data(), capacity, length, timeoutMs);
  if (got < 0) return 0;
  if (got < length) return length;  // the rest is still on its way; taken whole later
  if (FLink.Receive(work_.data(), length) != length) {
    FLink.ClearResponse(timeoutMs);
    return 0;
  }
  FileReply(FOwner, reply, work_.data());
  return length;
}

}  // namespace halden
