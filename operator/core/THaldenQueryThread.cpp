#include "THaldenQueryThread.h"

#include <chrono>

#include "haldCmdDef.h"
#include "system.h"

namespace halden {
namespace {

constexpr int kHeadSize = 8;

// A register reply header: answer (kind 1) with the reply flag, sub-kind 0,
// reserved 0, and a length whose low byte is beyond a bare header.
bool AcceptableHead(const std::uint8_t* h) {
  return h[0] > kHeadSize && h[4] == kind::Query && h[5] == 1 && h[6] == 0 && h[7] == 0;
}

}  // namespace

std::uint16_t AdvancePackNum(std::atomic<std::int32_t>& packNum) {
  std::int32_t next = packNum.load() + 1;
  if (next < 1 || next > 32767) next = 1;
  packNum = next;
  return static_cast<std::uint16_t>(next);
}

THaldenQueryThread::THaldenQueryThread(TRegisterSink& owner, const TLinkEndpoint& endpoint)
    : FOwner(owner), FLink(endpoint, THaldLink::TAliveWhen::ReplyArrives) {
  FThread = std::jthread([this](std::stop_token stop) { Execute(stop); });
}

THaldenQueryThread::~THaldenQueryThread() {
  FThread.request_stop();
  FLink.Lose("stopped");
  if (FThread.joinable()) FThread.join();
}

void THaldenQueryThread::Execute(std::stop_token stop) {
  platform::NameThisThread("HaldQueryThread");
  // The pause between queries is 1 ms, which Windows would stretch to 15.6.
  const platform::TFineTimer fineTimer;
  using Clock = std::chrono::steady_clock;
  std::uint64_t connection = 0;
  Clock::time_point lastReply{};
  FRateWindowStart = Clock::now();
  FRateWindowCount = FOwner.RegistersUpdateCount();
  while (!stop.stop_requested()) {
    MeasureRefreshRate(Clock::now());
    // Without a connection the check itself takes about 100 ms.
    if (!CheckConnection(stop)) continue;
    if (FLink.ConnectionSerial() != connection) {
      connection = FLink.ConnectionSerial();
      lastReply = Clock::now();  // silence is counted from the first query on
    }
    QueryRegs();
    // Only a whole register reply is a sign of life: one that stays
    // incomplete is silence, and past the limit a hang.
    if (GetResponse(10) == static_cast<int>(RegReplySize)) {
      lastReply = Clock::now();
      FLink.ReportWholeReply();
      FOwner.ControllerAnswers();
    } else if (Clock::now() - lastReply >= kSilenceLimit) {
      const std::string why = SilenceReason();
      FLink.Lose(why);
      FOwner.ControllerSilent(why);
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void THaldenQueryThread::MeasureRefreshRate(std::chrono::steady_clock::time_point now) {
  const auto elapsed = std::chrono::duration<double>(now - FRateWindowStart).count();
  if (elapsed < 1.0) return;
  const std::uint64_t count = FOwner.RegistersUpdateCount();
  FOwner.SetRegisterRefreshRate(static_cast<double>(count - FRateWindowCount) / elapsed);
  FRateWindowStart = now;
  FRateWindowCount = count;
}

void THaldenQueryThread::QueryRegs() {
  const TPacket query = MakeQueryRegs(NextPackNum());
  FLink.SendCmdBuf(query.bytes.data(), static_cast<int>(query.size));
}

int THaldenQueryThread::GetResponse(int timeoutMs) {
  auto lock = FLink.ReceiveLock();
  if (!FLink.WaitReadable(timeoutMs)) return 0;
  // One peek usually shows the whole reply, header and all.
  int got = FLink.PeekAtLeast(FWork.data(), kWorkSize, kHeadSize, timeoutMs);
  if (got <= 0) return 0;
  const int length = ReadU16(FWork.data());
  // A length beyond the work buffer is never read into it.
  if (got < kHeadSize || !AcceptableHead(FWork.data()) || length > kWorkSize) {
    FLink.ClearResponse(timeoutMs);
    return 0;
  }
  if (got < length) got = FLink.PeekAtLeast(FWork.data(), kWorkSize, length, timeoutMs);
  if (got < 0) return 0;
  if (got < length) return 0;  // nothing taken yet: a later call takes it whole
  if (FLink.Receive(FWork.data(), length) != length) return 0;
  if (length == static_cast<int>(RegReplySize)) AnalyzePacket(FWork.data(), length);
  return length;
}

void THaldenQueryThread::AnalyzePacket(const std::uint8_t* buf, int size) {
  if (size < kHeadSize) return;
  for (int i = 1; i < size / 8; ++i) {
    const std::uint32_t specifier = ReadU32(buf + 8 * i);
    if (specifier < RegisterCount) FOwner.SetRegister(specifier, ReadI32(buf + 8 * i + 4));
  }
  FOwner.NotifyRegistersUpdated();
}

}  // namespace halden
