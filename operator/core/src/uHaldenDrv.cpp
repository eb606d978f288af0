#include "uHaldenDrv.h"

#include <cstdio>

#include "THaldLog.h"
#include "THaldShmThread.h"
#include "THaldTCPThread.h"
#include "THaldenQueryThread.h"
#include "TVisionServerThread.h"

namespace halden {

// ---- driver ----------------------------------------------------------------

THaldenDrv::THaldenDrv(THaldenDrvConfig config)
    : FConfig(std::move(config)),
      FResolver(FConfig.lookup, {}, FConfig.lookupTimes),
      FLiveness(FConfig.linkTimes) {
  try {
    // The workers come first and find the address still empty; they pick up
    // the real one on one of their first passes.
    const TLinkEndpoint endpoint{FResolver, FConfig.tcpPort, FTrafficTap, FConfig.linkTimes};
    FHaldTCPThread =
        std::make_unique<THaldTCPThread>(static_cast<TCommandReplySink&>(*this), endpoint, FLiveness);
    FHaldQueryThread =
        std::make_unique<THaldenQueryThread>(static_cast<TRegisterSink&>(*this), endpoint, FLiveness);
    if (FConfig.shmEnabled) {
      FHaldShmThread = std::make_unique<THaldShmThread>([this] { return LinkSnapshot(); }, FConfig.shmName);
      FShmNotify = FHaldShmThread.get();
    }
    SetTcpHost(FConfig.tcpHost);
    if (FConfig.visionEnabled) {
      FVisionServerThread = std::make_unique<TVisionServerThread>(
          TVisionBackend{[this] { return IsConnected(); }, [this](double z) { return MoveTo(z); },
                         [this] { return GetCurZ(); }},
          TVisionServerOptions{.listenAddr = FConfig.visionListenAddr,
                               .port = FConfig.visionPort,
                               .checkNum = FConfig.visionCheckNum,
                               .maxClients = FConfig.visionMaxClients,
                               .moveLimits = FConfig.moveLimits,
                               .allowed = FConfig.visionAllowed});
    }
  } catch (...) {
    StopWorkers();  // a worker could not start: stop what already runs, in order
    throw;
  }
}

THaldenDrv::~THaldenDrv() {
  StopWorkers();
}

void THaldenDrv::StopWorkers() {
  // The vision server uses the command channel, so it goes first; the
  // polling channel notifies the publisher, so it stops before the publisher.
  // Each channel's thread is joined before its pointer is let go: the
  // command thread sends through FHaldTCPThread when it connects.
  FVisionServerThread.reset();
  if (FHaldQueryThread) FHaldQueryThread->Stop();
  FHaldQueryThread.reset();
  FShmNotify = nullptr;
  FHaldShmThread.reset();
  if (FHaldTCPThread) FHaldTCPThread->Stop();
  FHaldTCPThread.reset();
}

namespace {
using Clock = std::chrono::steady_clock;

// A release sent this shortly before its connection was replaced may have
// been lost with it (queued, never read): it goes out again.
constexpr std::chrono::seconds kReleaseResendWindow{2};

bool Send(THaldTCPThread* channel, const TPacket& packet) {
  return channel && channel->SendCmdBuf(packet.bytes.data(), static_cast<int>(packet.size)) >= 0;
}
}  // namespace

void THaldenDrv::StartMonitor(int period) {
  FMonitorPeriod = period;
  Send(FHaldTCPThread.get(), MakeStartMonitor(period));
}

void THaldenDrv::StopMonitor() {
  FMonitorPeriod = 0;
  Send(FHaldTCPThread.get(), MakeStopMonitor());
}

void THaldenDrv::SendKeyCmd(int Key, int Event) {
  // The send never waits; the bookkeeping after it is kept out of its way.
  const std::uint64_t connection = FCommandConnection.load();
  const bool sent = Send(FHaldTCPThread.get(), MakeKeyCmd(Key, Event));
  std::lock_guard lock(FKeysMutex);
  TKeyState& key = FKeys[Key];
  key.down = Event != 0;
  key.releaseOwed = Event == 0 && !sent;
  key.connection = connection;
  key.at = Clock::now();
}

void THaldenDrv::RequestLcd() {
  std::lock_guard lock(FLcdMutex);
  const auto now = Clock::now();
  if (FLcdAsked && now - FLcdAskedAt < FConfig.linkTimes.displayRequestLimit) return;
  if (!Send(FHaldTCPThread.get(), MakeQueryLcd())) return;
  FLcdAsked = true;
  FLcdAskedAt = now;
}

void THaldenDrv::SetLcdListener(std::function<void()> listener) {
  std::lock_guard lock(FLcdMutex);
  FLcdListener = std::move(listener);
}

void THaldenDrv::LcdFiled() {
  std::lock_guard lock(FLcdMutex);
  FLcdAsked = false;
  if (FLcdListener) FLcdListener();
}

void THaldenDrv::CommandConnected(std::uint64_t connection) {
  FCommandConnection = connection;
  if (const int period = FMonitorPeriod.load(); period > 0) {
    Send(FHaldTCPThread.get(), MakeStartMonitor(period));
    ++FMonitorRestarts;
  }
  {
    std::lock_guard lock(FKeysMutex);
    const auto now = Clock::now();
    for (auto& [code, key] : FKeys) {
      if (key.down || key.connection == connection) continue;
      if (!key.releaseOwed && now - key.at >= kReleaseResendWindow) continue;
      key.releaseOwed = !Send(FHaldTCPThread.get(), MakeKeyCmd(code, 0));
      key.connection = connection;
    }
  }
  bool wantsLcd = false;
  {
    std::lock_guard lock(FLcdMutex);
    FLcdAsked = false;
    wantsLcd = static_cast<bool>(FLcdListener);
  }
  if (wantsLcd) RequestLcd();
}
void THaldenDrv::QueryCaliCap() { Send(FHaldTCPThread.get(), MakeQueryCaliCap()); }
void THaldenDrv::QueryCaliPos() { Send(FHaldTCPThread.get(), MakeQueryCaliPos()); }
void THaldenDrv::QueryCapSelf() { Send(FHaldTCPThread.get(), MakeQueryCapSelf()); }
void THaldenDrv::QueryLcd() { Send(FHaldTCPThread.get(), MakeQueryLcd()); }

bool THaldenDrv::MoveTo(double ZPos) {
  const std::optional<TPacket> packet = MakeMoveTo(ZPos);
  if (!packet || !FHaldTCPThread) return false;
  const auto now = Clock::now();
  if (FHaldTCPThread->State() != TLinkState::Connected || !FLiveness.CommandTakesMoves(now)) return false;
  const std::uint64_t connection = FHaldTCPThread->ConnectionSerial();
  if (!Send(FHaldTCPThread.get(), *packet)) return false;
  std::lock_guard lock(FMovesMutex);
  FMoves.push_back({ZPos, connection, now});
  // Only those within a silence limit of the latest can still be unacknowledged.
  while (FMoves.size() > 1 && now - FMoves.front().at > 2 * FConfig.linkTimes.silenceLimit) FMoves.pop_front();
  constexpr std::size_t kMovesKept = 1024;
  if (FMoves.size() > kMovesKept) FMoves.pop_front();
  return true;
}

void THaldenDrv::CommandLost(std::uint64_t connection, Clock::time_point allAcknowledgedAt) {
  std::size_t lost = 0;
  double last = 0;
  {
    std::lock_guard lock(FMovesMutex);
    for (const TSentMove& move : FMoves) {
      if (move.connection != connection || move.at < allAcknowledgedAt) continue;
      ++lost;
      last = move.mm;
    }
    FMoves.clear();
  }
  if (lost == 0) return;
  char target[32];
  std::snprintf(target, sizeof target, "%.3f", last);
  Log(TLogLevel::Warning, "controller link: " + std::to_string(lost) + (lost == 1 ? " move" : " moves") +
                              " (the last to " + target +
                              " mm) may not have reached the controller: the command connection died");
}

double THaldenDrv::GetCurZ() const { return static_cast<double>(FDataRegs[HeightRegister].load()) * 0.001; }

int THaldenDrv::GetRegs(int Addr) const {
  if (Addr < 0 || Addr >= static_cast<int>(RegisterCount)) return 0;
  return static_cast<int>(static_cast<std::uint32_t>(FDataRegs[static_cast<std::size_t>(Addr)].load()));
}

int THaldenDrv::GetCaliCapByIdx(int idx) const { return FBuffers.CaliCapEntry(idx); }
int THaldenDrv::GetCaliPosByIdx(int idx) const { return FBuffers.CaliPosEntry(idx); }

std::string THaldenDrv::TcpHost() const {
  std::lock_guard lock(FHostMutex);
  return FTcpHost;
}

void THaldenDrv::SetTcpHost(const std::string& host) {
  {
    std::lock_guard lock(FHostMutex);
    FTcpHost = host;
  }
  FResolver.SetHost(host);
}

bool THaldenDrv::IsConnected() const {
  return FHaldTCPThread && FHaldQueryThread && FHaldTCPThread->State() == TLinkState::Connected &&
         FHaldQueryThread->State() == TLinkState::Connected;
}
namespace {
// A polling connection that ended less than this many silence limits after
// the controller was last seen connected (answering or not) counts as being
// made again: a silent controller's connection is dropped and made again
// about once a silence limit, and between two of them it is still "no
// reply", not a flicker of "not connected".
constexpr int kReconnectGraceFactor = 2;
}  // namespace

TLinkSnapshot THaldenDrv::LinkSnapshot() const {
  const auto now = Clock::now();
  // The polling liveness has the snapshot's values: live, no reply, not connected.
  auto state = static_cast<THeightLinkState>(FLiveness.PollingState(now));
  TLinkSnapshot snapshot;
  snapshot.lastReplyUnixMs = FLiveness.LastReplyUnixMs();
  snapshot.heightMm = static_cast<float>(GetCurZ());
  std::lock_guard lock(FSnapshotMutex);
  if (state != THeightLinkState::NotConnected) {
    FSnapshotSeenConnected = now;
  } else if (FSnapshotState != THeightLinkState::NotConnected &&
             now - FSnapshotSeenConnected < kReconnectGraceFactor * FConfig.linkTimes.silenceLimit) {
    state = THeightLinkState::NoReply;
  }
  // Live and silent from the liveness unit's own clock; "since" as readers saw it.
  if (state != FSnapshotState) {
    FSnapshotState = state;
    FSnapshotSince = now;
  }
  snapshot.state = state;
  snapshot.since = FSnapshotSince;
  return snapshot;
}

bool THaldenDrv::IsCommandConnected() const { return FHaldTCPThread && FHaldTCPThread->Connected(); }
bool THaldenDrv::IsPollingConnected() const { return FHaldQueryThread && FHaldQueryThread->Connected(); }

TChannelStatus THaldenDrv::CommandStatus() const {
  return FHaldTCPThread ? FHaldTCPThread->Status() : TChannelStatus{};
}

TChannelStatus THaldenDrv::PollingStatus() const {
  return FHaldQueryThread ? FHaldQueryThread->Status() : TChannelStatus{};
}

std::optional<TVisionPortStatus> THaldenDrv::VisionStatus() const {
  if (!FVisionServerThread) return std::nullopt;
  const TVisionServerThread& vision = *FVisionServerThread;
  return TVisionPortStatus{vision.Listening(),   vision.ListenAddress(), vision.Port(),
                           vision.ClientCount(), vision.ListenError(),   vision.BindRetryPeriod()};
}

std::optional<TSharedBlockStatus> THaldenDrv::BlockStatus() const {
  if (!FHaldShmThread) return std::nullopt;
  const THaldShmThread& block = *FHaldShmThread;
  return TSharedBlockStatus{block.FileMappingSuccessFalg(), block.Name(), block.Error()};
}

void THaldenDrv::SetRegister(std::size_t index, std::int64_t value) {
  if (index >= RegisterCount) return;
  const std::int64_t before = FDataRegs[index].exchange(value);
  if (index == HeightRegister && before != value) {
    std::lock_guard lock(FHeightListenerMutex);
    if (FHeightListener) FHeightListener();
  }
}

void THaldenDrv::SetHeightListener(std::function<void()> listener) {
  std::lock_guard lock(FHeightListenerMutex);
  FHeightListener = std::move(listener);
}

void THaldenDrv::NotifyRegistersUpdated() {
  {
    std::lock_guard lock(FRegUpdateMutex);
    FRegUpdateCount.fetch_add(1, std::memory_order_release);
  }
  FRegUpdated.notify_all();
  // Published right here: one store, instead of waking the publisher a
  // thousand times a second.
  if (THaldShmThread* shm = FShmNotify.load()) shm->Publish();
}

std::uint64_t THaldenDrv::RegistersUpdateCount() const {
  return FRegUpdateCount.load(std::memory_order_acquire);
}

std::uint64_t THaldenDrv::WaitRegistersUpdated(std::uint64_t seen, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(FRegUpdateMutex);
  FRegUpdated.wait_for(lock, timeout, [&] { return FRegUpdateCount.load() > seen; });
  return FRegUpdateCount.load();
}

}  // namespace halden
