#include "THaldTCPThread.h"

#include "TChannelFraming.h"
#include "system.h"

namespace halden {
namespace {

using Clock = std::chrono::steady_clock;

// How long the thread waits for input before it looks at the connection (the
// address, the liveness verdict) again. A stop or a lost connection wakes it at once.
constexpr int kIdleWaitMs = 50;

}  // namespace

THaldTCPThread::THaldTCPThread(TCommandReplySink& owner, const TLinkEndpoint& endpoint)
    : THaldTCPThread(owner, endpoint, std::make_unique<TLinkLiveness>(endpoint.times), nullptr) {}

THaldTCPThread::THaldTCPThread(TCommandReplySink& owner, const TLinkEndpoint& endpoint, TLinkLiveness& liveness)
    : THaldTCPThread(owner, endpoint, nullptr, &liveness) {}

THaldTCPThread::THaldTCPThread(TCommandReplySink& owner, const TLinkEndpoint& endpoint,
                               std::unique_ptr<TLinkLiveness> own, TLinkLiveness* shared)
    : FOwner(owner),
      FOwnLiveness(std::move(own)),
      FLiveness(shared ? *shared : *FOwnLiveness),
      FLink(endpoint, THaldLink::TAliveWhen::Connected),
      FFramer(CommandFramerRule([&owner] { return owner.Buffers().MonitorHeader(); }),
              endpoint.times.partialReplyLimit) {
  // Connected to a controller judged hung: the same words as the polling
  // channel, so the status says once why neither channel is up.
  FLink.HoldBackConnectedWhile([this] { return FLiveness.ControllerJudgedHung(); },
                               SilenceReason(endpoint.times.silenceLimit));
  FThread = std::jthread([this](std::stop_token stop) { Execute(stop); });
}

THaldTCPThread::~THaldTCPThread() { Stop(); }

void THaldTCPThread::Stop() {
  FThread.request_stop();
  FLink.Lose("stopped");  // wakes the thread from its wait for input
  if (FThread.joinable()) FThread.join();
}

void THaldTCPThread::Execute(std::stop_token stop) {
  platform::NameThisThread("HaldTCPThread");
  std::uint64_t connection = 0;
  bool open = false;
  while (!stop.stop_requested()) {
    // Without a connection the check itself takes about 100 ms; with one
    // the wait for input is the pause.
    if (!EnsureConnected(stop)) {
      if (open) FLiveness.CommandEnded(Clock::now());
      open = false;
      continue;
    }
    if (FLink.ConnectionSerial() != connection || !open) {
      connection = FLink.ConnectionSerial();
      open = true;
      FFramer.Reset();
      FLiveness.CommandConnected(Clock::now());
      FOwner.CommandConnected(connection);
    }
    Judge(Clock::now());
    if (FLink.WaitReadable(kIdleWaitMs)) {
      if (!TakeReplies()) continue;
    } else {
      FFramed.clear();
      FFramer.Tick(Clock::now(), FFramed);
    }
  }
  FLiveness.CommandEnded(Clock::now());
}

void THaldTCPThread::Judge(Clock::time_point now) {
  FLiveness.CommandUnacknowledged(FLink.UnacknowledgedBytes(), now);
  switch (FLiveness.CheckCommand(now)) {
    case TLinkLiveness::TCommandVerdict::LoseSilent:
      FOwner.CommandLost(FLink.ConnectionSerial(), FLiveness.CommandAllAcknowledgedAt());
      FLink.Lose(SilenceReason(FLink.Times().silenceLimit));
      break;
    case TLinkLiveness::TCommandVerdict::LoseUnacknowledged:
      FOwner.CommandLost(FLink.ConnectionSerial(), FLiveness.CommandAllAcknowledgedAt());
      FLink.Lose("the controller took no commands for " +
                 std::to_string(FLink.Times().silenceLimit.count() / 1000) + " s");
      break;
    case TLinkLiveness::TCommandVerdict::Keep:
      // Held back while the controller was judged hung: up now that it answers.
      if (FLink.Connected() && FLink.State() != TLinkState::Connected && !FLiveness.ControllerJudgedHung())
        FLink.ReportAlive();
      break;
  }
}

bool THaldTCPThread::TakeReplies() {
  const bool open = FLink.ReadAvailable(FRead);
  const auto now = Clock::now();
  FFramed.clear();
  FFramer.Feed(FRead, now, FFramed);
  for (const TFramedItem& item : FFramed) {
    if (item.kind != TFramedItem::Kind::Packet) continue;
    FLink.ReportWholeReply();
    FLiveness.CommandReply(now);
    FileCommandReply(FOwner, item.bytes, FLink.ConnectionSerial());
  }
  return open;
}

}  // namespace halden
