#include "THaldTCPThread.h"

#include "haldCmdDef.h"
#include "system.h"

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
  // The packet number is compared too: a frame filed with another number
  // would become the header that every later frame is matched against, and
  // no monitor frame would be filed again.
  if (ReadU32(head) == ReadU32(monitorHead.data()) && ReadU16(head + 4) == ReadU16(monitorHead.data() + 4) &&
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

// Files a complete packet of a known kind into the owner.
void FileReply(TCommandReplySink& owner, Reply reply, const std::uint8_t* p, std::uint64_t connection) {
  TReceiveBuffers& buffers = owner.Buffers();
  switch (reply) {
    case Reply::Version:
      owner.SetSvnversion(ReadI32(p + 12));
      break;
    case Reply::Monitor:
      buffers.StoreMonitorFrame(p, connection);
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
      owner.LcdFiled();
      break;
    case Reply::None:
      break;
  }
}

}  // namespace

THaldTCPThread::THaldTCPThread(TCommandReplySink& owner, const TLinkEndpoint& endpoint)
    : FOwner(owner), FLink(endpoint, THaldLink::TAliveWhen::Connected) {
  // Connected to a controller judged hung: the same words as the polling
  // channel, so the status says once why neither channel is up.
  FLink.HoldBackConnectedWhile([&owner] { return owner.ControllerJudgedHung(); }, SilenceReason());
  FThread = std::jthread([this](std::stop_token stop) { Execute(stop); });
}

THaldTCPThread::~THaldTCPThread() {
  FThread.request_stop();
  FLink.Lose("stopped");  // wakes the thread from its wait for input
  if (FThread.joinable()) FThread.join();
}

void THaldTCPThread::Execute(std::stop_token stop) {
  platform::NameThisThread("HaldTCPThread");
  std::uint64_t connection = 0;
  while (!stop.stop_requested()) {
    // Without a connection the check itself takes about 100 ms; with one
    // the wait for input is the pause.
    if (!CheckConnection(stop)) continue;
    if (FLink.ConnectionSerial() != connection) {
      connection = FLink.ConnectionSerial();
      FPartialSince.reset();
      FOwner.CommandConnected(connection);
    }
    if (FLink.WaitReadable(kIdleWaitMs)) GetResponse(10);
  }
}

void THaldTCPThread::LoseUnlessAnswering(const std::string& why) {
  if (FLink.SinceLastReply() < kSilenceLimit) return;
  FLink.Lose(why);
}

void THaldTCPThread::ControllerAnswers() {
  if (FLink.Connected() && FLink.State() != TLinkState::Connected) FLink.ReportAlive();
}

void THaldTCPThread::ClearResponse(int timeoutMs) {
  auto lock = FLink.ReceiveLock();
  FLink.ClearResponse(timeoutMs);
}

int THaldTCPThread::GetResponse(int timeoutMs) {
  auto lock = FLink.ReceiveLock();
  FWork.fill(0);
  if (!FLink.WaitReadable(timeoutMs)) return 0;
  const int capacity = static_cast<int>(FWork.size());
  int got = FLink.PeekAtLeast(FWork.data(), capacity, kHeadPeek, timeoutMs);
  if (got <= 0) return 0;
  if (got < kHeadPeek) {
    FLink.ClearResponse(timeoutMs);
    return 0;
  }
  const int length = ReadU16(FWork.data());
  const Reply reply = Classify(FWork.data(), FOwner.Buffers().MonitorHeader());
  if (reply == Reply::None) {
    FLink.ClearResponse(timeoutMs);
    return length;
  }
  if (got < length) got = FLink.PeekAtLeast(FWork.data(), capacity, length, timeoutMs);
  if (got < 0) return 0;
  if (got < length) {
    // The rest is still on its way and is taken whole later, unless it
    // never comes: then the piece is thrown away.
    const auto now = std::chrono::steady_clock::now();
    if (!FPartialSince) FPartialSince = now;
    if (now - *FPartialSince >= kPartialReplyLimit) {
      FPartialSince.reset();
      FLink.ClearResponse(timeoutMs);
    }
    return 0;
  }
  FPartialSince.reset();
  if (FLink.Receive(FWork.data(), length) != length) {
    FLink.ClearResponse(timeoutMs);
    return 0;
  }
  FLink.ReportWholeReply();
  FileReply(FOwner, reply, FWork.data(), FLink.ConnectionSerial());
  return length;
}

}  // namespace halden
