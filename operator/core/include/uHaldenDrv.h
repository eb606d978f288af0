// THaldenDrv: the one object through which the operator program talks to the
// height controller. It owns the command channel, the register-polling
// channel, the shared-block publisher and the vision request server. Its
// operations only send; replies are filed by the workers into the driver's
// cache and receive buffers. The workers see the driver only through the
// two narrow interfaces it implements (TCommandReplySink, TRegisterSink) and
// the address they connect to; none of them includes this header.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "TChannelStatus.h"
#include "TCommandReplySink.h"
#include "THaldTrafficTap.h"
#include "TLinkSnapshot.h"
#include "THaldenDrvConfig.h"
#include "THostResolver.h"
#include "TLinkLiveness.h"
#include "TReceiveBuffers.h"
#include "TRegisterSink.h"
#include "TServiceStatus.h"
#include "haldCmdDef.h"

namespace halden {

class THaldTCPThread;
class THaldenQueryThread;
class THaldShmThread;
class TVisionServerThread;

class THaldenDrv : private TCommandReplySink, private TRegisterSink {
 public:
  explicit THaldenDrv(THaldenDrvConfig config = {});
  ~THaldenDrv();  // stops every worker and joins it
  THaldenDrv(const THaldenDrv&) = delete;
  THaldenDrv& operator=(const THaldenDrv&) = delete;

  // Sending operations: build the packet and hand it to the command channel.
  void StartMonitor(int period);
  void StopMonitor();
  void SendKeyCmd(int Key, int Event);
  void QueryCaliCap();
  void QueryCaliPos();
  void QueryCapSelf();
  void QueryLcd();
  // Asks for a display image unless one asked for is still due (sent less
  // than the display-request limit ago, no reply yet): one request
  // outstanding at most, whoever asks (a key release, the display tick, a
  // new connection).
  void RequestLcd();
  static constexpr std::chrono::milliseconds kLcdRequestLimit{TLinkTimes{}.displayRequestLimit};
  // Called on the command thread each time a display image was filed; while
  // one is set, every new command connection asks for an image at once. One
  // listener at a time; an empty one removes it, waiting for a call in progress.
  void SetLcdListener(std::function<void()> listener);
  // True only when the packet was handed to a live command connection: one
  // the controller keeps acknowledging, while it is not judged hung. False
  // (nothing sent) also when the target does not fit the i32 micrometre field.
  bool MoveTo(double ZPos);

  double GetCurZ() const;         // register 1, micrometres * 0.001
  // Called on the polling thread each time the height takes a new value, so
  // a reader need not look for it on a timer. One listener at a time; an
  // empty one removes it, and that waits for a call in progress to end.
  void SetHeightListener(std::function<void()> listener);
  int GetRegs(int Addr) const;    // low 32 bits; 0 outside 0..63
  int GetCaliCapByIdx(int idx) const;  // 0 outside 0..511
  int GetCaliPosByIdx(int idx) const;

  int Svnversion() const { return FSVNversion.load(); }
  int CapSelf() const { return FCapSelf.load(); }
  int CapRange() const { return FCapRange.load(); }
  std::string TcpHost() const;
  // The channels reconnect at their next check; a name is looked up once,
  // off the channels' threads (see THostResolver).
  void SetTcpHost(const std::string& host);
  std::uint16_t TcpPort() const { return FConfig.tcpPort; }
  THostResolver& Resolver() { return FResolver; }
  // Both channels report their traffic here; a recorder attaches to it.
  TTrafficTap& TrafficTap() { return FTrafficTap; }

  // Whether the controller can be used: the command channel is connected and
  // register replies keep arriving. Reads atomics only, never waits on a
  // connection attempt (the vision server asks this for every request).
  bool IsConnected() const;
  bool IsCommandConnected() const;  // the command connection is up
  bool IsPollingConnected() const;  // the polling connection is up (replies or not)
  // The height with whether it is current, for readers outside the window;
  // reads atomics and one short lock, never waits on a connection attempt.
  TLinkSnapshot LinkSnapshot() const;

  // What the status bar shows; cheap, lock-free enough for the UI thread.
  TChannelStatus CommandStatus() const;
  TChannelStatus PollingStatus() const;
  // Register replies per second over about the last second.
  double RegisterRefreshRate() const { return FRefreshRate.load(std::memory_order_relaxed); }
  // The vision port and the shared block; nothing when the config turned
  // the service off.
  std::optional<TVisionPortStatus> VisionStatus() const;
  std::optional<TSharedBlockStatus> BlockStatus() const;

  TReceiveBuffers& Buffers() override { return FBuffers; }
  const TReceiveBuffers& Buffers() const { return FBuffers; }

  // How many register replies have been filed so far.
  std::uint64_t RegistersUpdateCount() const override;
  // Waits until more than `seen` register replies have been filed or the
  // time limit passes; returns the count at that moment.
  std::uint64_t WaitRegistersUpdated(std::uint64_t seen, std::chrono::milliseconds timeout) const;
  // Between a silence of the controller and its next register reply: the
  // controller as a whole is judged hung.
  bool ControllerJudgedHung() const { return FLiveness.ControllerJudgedHung(); }
  // The one judgment of the controller's liveness (the height's state, the
  // time of the last whole register reply); every reader may ask it.
  const TLinkLiveness& Liveness() const { return FLiveness; }
  // Counts new command connections on which a monitor run was started again.
  std::uint64_t MonitorRestarts() const { return FMonitorRestarts.load(); }
  // The monitor period of the run in progress, 0 when none runs.
  int MonitorRunPeriod() const { return FMonitorPeriod.load(); }
  // Serial of the current command connection (0 before the first).
  std::uint64_t CommandConnection() const { return FCommandConnection.load(); }

  const THaldenDrvConfig& Config() const { return FConfig; }

 private:
  // What the command channel reports (TCommandReplySink).
  void SetSvnversion(int v) override { FSVNversion.store(v); }
  void SetCapSelf(int v) override { FCapSelf.store(v); }
  void SetCapRange(int v) override { FCapRange.store(v); }
  // A display image was filed.
  void LcdFiled() override;
  // A new command connection: a running monitor run is started again with
  // its period, key releases that may have been lost with the old connection
  // go out, and a display image is asked for when someone shows it.
  void CommandConnected(std::uint64_t connection) override;
  // Logs the moves that went out on a dead connection unacknowledged.
  void CommandLost(std::uint64_t connection, std::chrono::steady_clock::time_point allAcknowledgedAt) override;

  // What the polling channel reports (TRegisterSink).
  void SetRegister(std::size_t index, std::int64_t value) override;
  // Wakes waiters and publishes the height in the shared block, so the
  // publisher follows register updates instead of polling blindly.
  void NotifyRegistersUpdated() override;
  void SetRegisterRefreshRate(double perSecond) override {
    FRefreshRate.store(perSecond, std::memory_order_relaxed);
  }

  void StopWorkers();

  THaldenDrvConfig FConfig;
  TReceiveBuffers FBuffers;
  mutable std::mutex FHostMutex;
  std::string FTcpHost;
  std::atomic<int> FSVNversion{0};
  std::atomic<int> FCapSelf{0};
  std::atomic<int> FCapRange{0};
  std::array<std::atomic<std::int64_t>, RegisterCount> FDataRegs{};
  mutable std::mutex FRegUpdateMutex;
  mutable std::condition_variable FRegUpdated;
  std::atomic<std::uint64_t> FRegUpdateCount{0};  // changed under FRegUpdateMutex
  std::atomic<double> FRefreshRate{0.0};
  std::mutex FHeightListenerMutex;
  std::function<void()> FHeightListener;
  THostResolver FResolver;
  TTrafficTap FTrafficTap;
  TLinkLiveness FLiveness;
  // The state LinkSnapshot last gave, since when, and when the polling
  // channel was last connected: readers see one story across reconnections.
  mutable std::mutex FSnapshotMutex;
  mutable THeightLinkState FSnapshotState = THeightLinkState::NotConnected;
  mutable std::chrono::steady_clock::time_point FSnapshotSince = std::chrono::steady_clock::now();
  mutable std::chrono::steady_clock::time_point FSnapshotSeenConnected{};
  std::atomic<int> FMonitorPeriod{0};
  std::atomic<std::uint64_t> FMonitorRestarts{0};
  std::atomic<std::uint64_t> FCommandConnection{0};
  std::mutex FLcdMutex;  // guards the request state and the listener
  bool FLcdAsked = false;
  std::chrono::steady_clock::time_point FLcdAskedAt{};
  std::function<void()> FLcdListener;
  // Keys whose release may not have reached the controller: pressed, or
  // released with a send that failed or went out shortly before a loss.
  struct TKeyState {
    bool down = false;
    bool releaseOwed = false;
    std::uint64_t connection = 0;  // of the last event sent
    std::chrono::steady_clock::time_point at{};
  };
  std::mutex FKeysMutex;
  std::map<int, TKeyState> FKeys;
  // Moves handed to the command connection lately, for the log when it dies.
  struct TSentMove {
    double mm = 0;
    std::uint64_t connection = 0;
    std::chrono::steady_clock::time_point at{};
  };
  std::mutex FMovesMutex;
  std::deque<TSentMove> FMoves;
  // The publisher as the polling thread sees it: set once it exists, while
  // that thread already runs.
  std::atomic<THaldShmThread*> FShmNotify{nullptr};

  // Declared last so they are destroyed first, while the state above is alive.
  std::unique_ptr<THaldTCPThread> FHaldTCPThread;
  std::unique_ptr<THaldenQueryThread> FHaldQueryThread;
  std::unique_ptr<THaldShmThread> FHaldShmThread;
  std::unique_ptr<TVisionServerThread> FVisionServerThread;
};

}  // namespace halden
