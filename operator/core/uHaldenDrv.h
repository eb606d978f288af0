// THaldenDrv: the one object through which the operator program talks to the
// height controller. It owns the command channel, the register-polling
// channel, the shared-block publisher and the vision request server. Its
// operations only send; replies are filed by the workers into the driver's
// cache and receive buffers.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "CappedSignal.h"
#include "THaldLinkStatus.h"
#include "THaldTrafficTap.h"
#include "THostResolver.h"
#include "haldCmdDef.h"

namespace halden {

class THaldTCPThread;
class THaldenQueryThread;
class THaldShmThread;
class TVisionServerThread;

using TMonitorFrame = std::array<std::uint8_t, MonitorFrameSize>;
using TLcdFrame = std::array<std::uint8_t, LcdFrameSize>;
using TCaliTable = std::array<std::uint8_t, CaliTableSize>;

// Where the driver and its services connect and listen. The defaults are the
// production values; tests pass 127.0.0.1, ephemeral ports and unique names.
struct THaldenDrvConfig {
  std::string tcpHost = DefaultTcpHost;  // controller address the driver starts with
  std::uint16_t tcpPort = DefaultTcpPort;
  std::string visionListenAddr = "0.0.0.0";
  std::uint16_t visionPort = 60001;  // 0 picks an ephemeral port
  int visionCheckNum = 8888;         // "CheckoutNum" every vision request must carry
  std::size_t visionMaxClients = 256;  // vision clients served at once; more are refused
  bool visionEnabled = true;
  std::string shmName = "HaldParams";
  bool shmEnabled = true;
  // How names are looked up and how often again; empty: the system resolver.
  THostResolver::TLookup lookup;
  THostResolver::TTimes lookupTimes;
};

// Receive buffers of the command channel. The channel copies a whole packet
// in under the buffer's lock; readers always get a whole copy.
class TReceiveBuffers {
 public:
  TReceiveBuffers();

  CappedSignal MonitorFrameReady;
  CappedSignal LcdFrameReady;

  TMonitorFrame MonitorFrame() const;
  TLcdFrame LcdFrame() const;
  TCaliTable CaliCapTable() const;
  TCaliTable CaliPosTable() const;
  // One i32 entry of a table without copying the whole table; 0 outside 0..511.
  std::int32_t CaliCapEntry(int idx) const;
  std::int32_t CaliPosEntry(int idx) const;

  // The latest block and the command connection (its serial) it came on.
  TMonitorFrame MonitorFrame(std::uint64_t& connection) const;

  // Writer side (command channel only).
  void StoreMonitorFrame(const std::uint8_t* data);  // MonitorFrameSize bytes
  void StoreMonitorFrame(const std::uint8_t* data, std::uint64_t connection);
  void StoreLcdFrame(const std::uint8_t* data);      // LcdFrameSize bytes
  void StoreCaliCapTable(const std::uint8_t* data);  // CaliTableSize bytes
  void StoreCaliPosTable(const std::uint8_t* data);  // CaliTableSize bytes
  // The first six bytes of the monitor buffer: what the next frame is matched against.
  std::array<std::uint8_t, 6> MonitorHeader() const;

 private:
  mutable std::mutex mutex_;
  TMonitorFrame monitor_{};
  std::uint64_t monitorConnection_ = 0;
  TLcdFrame lcd_{};
  TCaliTable caliCap_{};
  TCaliTable caliPos_{};
};

class THaldenDrv {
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
  // than LcdRequestLimit ago, no reply yet): one request outstanding at most,
  // whoever asks (a key release, the display tick, a new connection).
  void RequestLcd();
  static constexpr std::chrono::milliseconds LcdRequestLimit{100};
  // Called on the command thread each time a display image was filed; while
  // one is set, every new command connection asks for an image at once. One
  // listener at a time; an empty one removes it, waiting for a call in progress.
  void SetLcdListener(std::function<void()> listener);
  // Returns false (nothing sent) when the target does not fit the i32 micrometre field.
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
  std::uint16_t TcpPort() const { return config_.tcpPort; }
  THostResolver& Resolver() { return resolver_; }
  // Both channels report their traffic here; a recorder attaches to it.
  TTrafficTap& TrafficTap() { return trafficTap_; }

  // Whether the controller can be used: the command channel is connected and
  // register replies keep arriving. Reads atomics only, never waits on a
  // connection attempt (the vision server asks this for every request).
  bool CheckConnection() const;
  bool IsCommandConnected() const;  // the command connection is up

  // What the status bar shows; cheap, lock-free enough for the UI thread.
  TChannelStatus CommandStatus() const;
  TChannelStatus PollingStatus() const;
  // Register replies per second over about the last second.
  double RegisterRefreshRate() const { return refreshRate_.load(std::memory_order_relaxed); }

  TReceiveBuffers& Buffers() { return buffers_; }
  const TReceiveBuffers& Buffers() const { return buffers_; }

  // Writers used by the workers.
  void SetSvnversion(int v) { FSVNversion.store(v); }
  void SetCapSelf(int v) { FCapSelf.store(v); }
  void SetCapRange(int v) { FCapRange.store(v); }
  void SetRegister(std::size_t index, std::int64_t value);  // ignored for index >= 64
  // Called by the polling channel after it stored a reply, so the shared block
  // publisher can follow register updates instead of polling blindly.
  void NotifyRegistersUpdated();
  // How many register replies have been filed so far.
  std::uint64_t RegistersUpdateCount() const;
  // Waits until more than `seen` register replies have been filed or the
  // time limit passes; returns the count at that moment.
  std::uint64_t WaitRegistersUpdated(std::uint64_t seen, std::chrono::milliseconds timeout) const;
  bool IsPollingConnected() const;  // the polling connection is up (replies or not)
  // Used by the polling channel.
  void SetRegisterRefreshRate(double perSecond) { refreshRate_.store(perSecond, std::memory_order_relaxed); }
  // The controller stopped answering register queries: the command channel
  // is dropped as well unless its own replies keep arriving.
  void ControllerSilent(const std::string& why);
  // Register replies arrive again after ControllerSilent.
  void ControllerAnswers();
  // Between the two: the controller as a whole is judged hung.
  bool ControllerJudgedHung() const { return controllerHung_.load(); }
  // The command channel made a new connection (serial as counted by its
  // link): a running monitor run is started again with its period, key
  // releases that may have been lost with the old connection go out, and a
  // display image is asked for when someone shows it.
  void CommandConnected(std::uint64_t connection);
  // Used by the command channel: a display image was filed.
  void LcdFiled();
  // Counts new command connections on which a monitor run was started again.
  std::uint64_t MonitorRestarts() const { return monitorRestarts_.load(); }
  // The monitor period of the run in progress, 0 when none runs.
  int MonitorRunPeriod() const { return monitorPeriod_.load(); }
  // Serial of the current command connection (0 before the first).
  std::uint64_t CommandConnection() const { return commandConnection_.load(); }

  const THaldenDrvConfig& Config() const { return config_; }
  THaldTCPThread* HaldTCPThread() { return haldTCPThread_.get(); }
  THaldenQueryThread* HaldQueryThread() { return haldQueryThread_.get(); }
  TVisionServerThread* VisionServerThread() { return visionServerThread_.get(); }
  THaldShmThread* HaldShmThread() { return haldShmThread_.get(); }

 private:
  void StopWorkers();

  THaldenDrvConfig config_;
  TReceiveBuffers buffers_;
  mutable std::mutex hostMutex_;
  std::string FTcpHost;
  std::atomic<int> FSVNversion{0};
  std::atomic<int> FCapSelf{0};
  std::atomic<int> FCapRange{0};
  std::array<std::atomic<std::int64_t>, RegisterCount> FDataRegs{};
  mutable std::mutex regUpdateMutex_;
  mutable std::condition_variable regUpdated_;
  std::atomic<std::uint64_t> regUpdateCount_{0};  // changed under regUpdateMutex_
  std::atomic<double> refreshRate_{0.0};
  std::mutex heightListenerMutex_;
  std::function<void()> heightListener_;
  THostResolver resolver_;
  TTrafficTap trafficTap_;
  std::atomic<bool> controllerHung_{false};
  std::atomic<int> monitorPeriod_{0};
  std::atomic<std::uint64_t> monitorRestarts_{0};
  std::atomic<std::uint64_t> commandConnection_{0};
  std::mutex lcdMutex_;  // guards the request state and the listener
  bool lcdAsked_ = false;
  std::chrono::steady_clock::time_point lcdAskedAt_{};
  std::function<void()> lcdListener_;
  // Keys whose release may not have reached the controller: pressed, or
  // released with a send that failed or went out shortly before a loss.
  struct TKeyState {
    bool down = false;
    bool releaseOwed = false;
    std::uint64_t connection = 0;  // of the last event sent
    std::chrono::steady_clock::time_point at{};
  };
  std::mutex keysMutex_;
  std::map<int, TKeyState> keys_;
  // The publisher as the polling thread sees it: set once it exists, while
  // that thread already runs.
  std::atomic<THaldShmThread*> shmNotify_{nullptr};

  // Declared last so they are destroyed first, while the state above is alive.
  std::unique_ptr<THaldTCPThread> haldTCPThread_;
  std::unique_ptr<THaldenQueryThread> haldQueryThread_;
  std::unique_ptr<THaldShmThread> haldShmThread_;
  std::unique_ptr<TVisionServerThread> visionServerThread_;
};

// The program's one driver, set by the main window (null until then).
extern std::atomic<THaldenDrv*> DriverInstance;

}  // namespace halden
