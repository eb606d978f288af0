/*
 * Runs the polling loop: check the connection, send one query, take what came back, judge the
 * silence, pause 1 ms. Bytes pass from the link through the framer into FFramed, and the newest
 * whole register reply is unpacked into the owner. The liveness unit hears of connections, replies
 * and ends, and its verdict on silence makes the loop drop the link. Stopping requests the stop
 * before it drops the link, so a loop woken by the loss finds the request already there.
 */
#include "THaldenQueryThread.h"

#include <chrono>

#include "TChannelFraming.h"
#include "haldCmdDef.h"
#include "system.h"

namespace halden {

std::uint16_t AdvancePackNum(std::atomic<std::int32_t>& packNum) {
  std::int32_t next = packNum.load() + 1;
  // 32767 + 1 is out of range and becomes 1; a counter at -5 gives -4 and so 1 as well. Zero is
  // never returned.
  if (next < 1 || next > 32767) next = 1;
  packNum = next;
  return static_cast<std::uint16_t>(next);
}

static_assert(THaldenQueryThread::kWorkSize == kPollingMaxPacket);

THaldenQueryThread::THaldenQueryThread(TRegisterSink& owner, const TLinkEndpoint& endpoint,
                                       TLinkLiveness& liveness)
    : FOwner(owner),
      FLiveness(liveness),
      FLink(endpoint, THaldLink::TAliveWhen::ReplyArrives),
      FFramer(PollingFramerRule(), endpoint.times.partialReplyLimit) {
  FThread = std::jthread([this](std::stop_token stop) { Execute(stop); });
}

THaldenQueryThread::~THaldenQueryThread() { Stop(); }

void THaldenQueryThread::Stop() {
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
  bool open = false;
  FRateWindowStart = Clock::now();
  FRateWindowCount = FOwner.RegistersUpdateCount();
  while (!stop.stop_requested()) {
    MeasureRefreshRate(Clock::now());
    // Without a connection the check itself takes about 100 ms.
    if (!EnsureConnected(stop)) {
      if (open) FLiveness.PollingEnded(Clock::now());
      open = false;
      continue;
    }
    // The serial can change without a failed check in between, so it is compared too: bytes framed
    // on the old connection must not run into the first reply of the new one.
    if (FLink.ConnectionSerial() != connection || !open) {
      connection = FLink.ConnectionSerial();
      open = true;
      FFramer.Reset();
      FLiveness.PollingConnected(Clock::now());  // silence is counted from the first query on
    }
    QueryRegs();
    // Only a whole register reply is a sign of life: one that stays
    // incomplete is silence, and past the limit a hang.
    if (!TakeReplies(10) && FLiveness.PollingSilent(Clock::now())) {
      FLink.Lose(SilenceReason(FLink.Times().silenceLimit));
      FLiveness.PollingEnded(Clock::now());
      // Cleared so that a failed check on the next pass does not report the same end again.
      open = false;
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  FLiveness.PollingEnded(Clock::now());
}

void THaldenQueryThread::MeasureRefreshRate(std::chrono::steady_clock::time_point now) {
  const auto elapsed = std::chrono::duration<double>(now - FRateWindowStart).count();
  if (elapsed < 1.0) return;
  const std::uint64_t count = FOwner.RegistersUpdateCount();
  // Divided by the time that really passed: 80 replies in 1.25 s give 64 per second. Without new
  // replies a window gives 0.
  FOwner.SetRegisterRefreshRate(static_cast<double>(count - FRateWindowCount) / elapsed);
  FRateWindowStart = now;
  FRateWindowCount = count;
}

void THaldenQueryThread::QueryRegs() {
  const TPacket query = MakeQueryRegs(NextPackNum());
  FLink.SendCmdBuf(query.bytes.data(), static_cast<int>(query.size));
}

bool THaldenQueryThread::TakeReplies(int timeoutMs) {
  if (!FLink.WaitReadable(timeoutMs))
    FRead.clear();
  else
    FLink.ReadAvailable(FRead);
  FFramed.clear();
  // Fed even after a timeout, then with no bytes, so that the framer still gets the current time.
  FFramer.Feed(FRead, std::chrono::steady_clock::now(), FFramed);
  const TFramedItem* newest = nullptr;
  for (const TFramedItem& item : FFramed)
    if (item.kind == TFramedItem::Kind::Packet && item.bytes.size() == RegReplySize) newest = &item;
  if (!newest) return false;
  AnalyzePacket(newest->bytes.data(), static_cast<int>(newest->bytes.size()));
  FLink.ReportWholeReply();
  const auto wall = std::chrono::system_clock::now().time_since_epoch();
  FLiveness.RegisterReply(std::chrono::steady_clock::now(),
                          static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(wall).count()));
  return true;
}

void THaldenQueryThread::AnalyzePacket(const std::uint8_t* buf, int size) {
  if (size < static_cast<int>(kPollingHeadSize)) return;
  // Pairs start at byte 8, after the first slot: a size of 24 gives i = 1 and 2, at bytes 8 and
  // 16. A rest shorter than 8 bytes is ignored.
  for (int i = 1; i < size / 8; ++i) {
    const std::uint32_t specifier = ReadU32(buf + 8 * i);
    if (specifier < RegisterCount) FOwner.SetRegister(specifier, ReadI32(buf + 8 * i + 4));
  }
  FOwner.NotifyRegistersUpdated();
}

}  // namespace halden
