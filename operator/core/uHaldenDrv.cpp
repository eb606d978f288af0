/*
 * Holds the state shared by the driver's threads: a command channel, a polling channel and, if
 * configured, a shared memory publisher and a vision server. Received frames and tables are copied
 * into buffers behind one mutex, while register values are atomics. SetRegister wakes no waiter by
 * itself; NotifyRegistersUpdated raises the count, wakes waiters and publishes. Commands are built
 * as packets and sent on the command channel, and CommandConnected brings a new connection up to
 * date with monitoring, lost key releases and the display request.
 */
#include "uHaldenDrv.h"

#include <cstring>

#include "THaldShmThread.h"
#include "THaldTCPThread.h"
#include "THaldenQueryThread.h"
#include "TVisionServerThread.h"

namespace halden {

std::atomic<THaldenDrv*> DriverInstance{nullptr};

// ---- receive buffers -------------------------------------------------------

TReceiveBuffers::TReceiveBuffers() {
  // Preset header: length 1552 (packet number 0), kind 10 with the reply flag.
  WriteU32(monitor_.data(), static_cast<std::uint32_t>(MonitorFrameSize));
  // 10 | 256 gives 266 at offset 4, just after the 32-bit length.
  WriteU16(monitor_.data() + 4, static_cast<std::uint16_t>(kind::Monitor | (1 << 8)));
}

// Returned by value under the lock, so a caller cannot see a frame half overwritten by a store.
TMonitorFrame TReceiveBuffers::MonitorFrame() const {
  std::lock_guard lock(mutex_);
  return monitor_;
}

TLcdFrame TReceiveBuffers::LcdFrame() const {
  std::lock_guard lock(mutex_);
  return lcd_;
}

TCaliTable TReceiveBuffers::CaliCapTable() const {
  std::lock_guard lock(mutex_);
  return caliCap_;
}

TCaliTable TReceiveBuffers::CaliPosTable() const {
  std::lock_guard lock(mutex_);
  return caliPos_;
}

namespace {
// The caller holds the buffer mutex. Entries start at byte 8 and take 4 bytes each, so idx 3 is
// read at 8 + 12 = 20. An index out of range gives 0, which looks the same as a stored 0.
std::int32_t TableEntry(const TCaliTable& table, int idx) {
  if (idx < 0 || idx >= static_cast<int>(CaliTableEntries)) return 0;
  return ReadI32(table.data() + 8 + 4 * idx);
}
}  // namespace

std::int32_t TReceiveBuffers::CaliCapEntry(int idx) const {
  std::lock_guard lock(mutex_);
  return TableEntry(caliCap_, idx);
}

std::int32_t TReceiveBuffers::CaliPosEntry(int idx) const {
  std::lock_guard lock(mutex_);
  return TableEntry(caliPos_, idx);
}

// Frame and connection are read under one lock, so no store can fall between them and pair a frame
// with another's serial.
TMonitorFrame TReceiveBuffers::MonitorFrame(std::uint64_t& connection) const {
  std::lock_guard lock(mutex_);
  connection = monitorConnection_;
  return monitor_;
}

void TReceiveBuffers::StoreMonitorFrame(const std::uint8_t* data) {
  std::lock_guard lock(mutex_);
  // No length is passed: data must hold at least a full frame. The same goes for the other Store
  // methods and their buffers.
  std::memcpy(monitor_.data(), data, monitor_.size());
}

void TReceiveBuffers::StoreMonitorFrame(const std::uint8_t* data, std::uint64_t connection) {
  std::lock_guard lock(mutex_);
  std::memcpy(monitor_.data(), data, monitor_.size());
  monitorConnection_ = connection;
}

void TReceiveBuffers::StoreLcdFrame(const std::uint8_t* data) {
  std::lock_guard lock(mutex_);
  std::memcpy(lcd_.data(), data, lcd_.size());
}

void TReceiveBuffers::StoreCaliCapTable(const std::uint8_t* data) {
  std::lock_guard lock(mutex_);
  std::memcpy(caliCap_.data(), data, caliCap_.size());
}

void TReceiveBuffers::StoreCaliPosTable(const std::uint8_t* data) {
  std::lock_guard lock(mutex_);
  std::memcpy(caliPos_.data(), data, caliPos_.size());
}

// The six bytes are the length and the kind; until a frame is stored they are the constructor's
// preset.
std::array<std::uint8_t, 6> TReceiveBuffers::MonitorHeader() const {
  std::lock_guard lock(mutex_);
  std::array<std::uint8_t, 6> head{};
  std::memcpy(head.data(), monitor_.data(), head.size());
  return head;
}

// ---- driver ----------------------------------------------------------------

THaldenDrv::THaldenDrv(THaldenDrvConfig config)
    : config_(std::move(config)), resolver_(config_.lookup, {}, config_.lookupTimes) {
  // A destructor does not run when its constructor throws, and plain member destruction would
  // follow declaration order instead of the order StopWorkers keeps.
  try {
    // The workers come first and find the address still empty; they pick up
    // the real one on one of their first passes.
    haldTCPThread_ = std::make_unique<THaldTCPThread>(*this);
    haldQueryThread_ = std::make_unique<THaldenQueryThread>(*this);
    if (config_.shmEnabled) {
      haldShmThread_ = std::make_unique<THaldShmThread>(*this, config_);
      // The polling thread already runs at this point; it finds null here and skips publishing
      // until the publisher is complete.
      shmNotify_ = haldShmThread_.get();
    }
    SetTcpHost(config_.tcpHost);
    if (config_.visionEnabled) visionServerThread_ = std::make_unique<TVisionServerThread>(*this, config_);
  } catch (...) {
    StopWorkers();  // a worker could not start: stop what already runs, in order
    throw;
  }
}

THaldenDrv::~THaldenDrv() {
  THaldenDrv* self = this;
  // Clears the global pointer only if it names this driver, so destroying one driver leaves
  // another's registration alone.
  DriverInstance.compare_exchange_strong(self, nullptr);
  StopWorkers();
}

void THaldenDrv::StopWorkers() {
  // The vision server uses the command channel, so it goes first; the
  // polling channel notifies the publisher, so it stops before the publisher.
  visionServerThread_.reset();
  haldQueryThread_.reset();
  // Cleared while the publisher still exists, so a later notification finds null instead of a
  // dangling pointer.
  shmNotify_ = nullptr;
  haldShmThread_.reset();
  haldTCPThread_.reset();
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
  // Stored before the send: if there is no connection now, CommandConnected starts monitoring with
  // this period once there is one.
  monitorPeriod_ = period;
  Send(haldTCPThread_.get(), MakeStartMonitor(period));
}

void THaldenDrv::StopMonitor() {
  // Zero keeps CommandConnected from starting monitoring again on the next connection.
  monitorPeriod_ = 0;
  Send(haldTCPThread_.get(), MakeStopMonitor());
}

void THaldenDrv::SendKeyCmd(int Key, int Event) {
  // The send never waits; the bookkeeping after it is kept out of its way.
  const std::uint64_t connection = commandConnection_.load();
  const bool sent = Send(haldTCPThread_.get(), MakeKeyCmd(Key, Event));
  std::lock_guard lock(keysMutex_);
  TKeyState& key = keys_[Key];
  key.down = Event != 0;
  // Only a release that could not be sent is owed; a failed press is not repeated.
  key.releaseOwed = Event == 0 && !sent;
  key.connection = connection;
  key.at = Clock::now();
}

void THaldenDrv::RequestLcd() {
  std::lock_guard lock(lcdMutex_);
  const auto now = Clock::now();
  // Holds back a repeat while a request is unanswered, but only up to the limit, so a lost answer
  // does not block requests for good.
  if (lcdAsked_ && now - lcdAskedAt_ < LcdRequestLimit) return;
  // A failed send records nothing, so the next call may try again at once.
  if (!Send(haldTCPThread_.get(), MakeQueryLcd())) return;
  lcdAsked_ = true;
  lcdAskedAt_ = now;
}

void THaldenDrv::SetLcdListener(std::function<void()> listener) {
  std::lock_guard lock(lcdMutex_);
  lcdListener_ = std::move(listener);
}

void THaldenDrv::LcdFiled() {
  std::lock_guard lock(lcdMutex_);
  lcdAsked_ = false;
  // Runs under lcdMutex_: once SetLcdListener has returned, the old listener is no longer running.
  // A listener must not call RequestLcd or SetLcdListener itself, as both take this mutex.
  if (lcdListener_) lcdListener_();
}

void THaldenDrv::CommandConnected(std::uint64_t connection) {
  commandConnection_ = connection;
  if (const int period = monitorPeriod_.load(); period > 0) {
    Send(haldTCPThread_.get(), MakeStartMonitor(period));
    ++monitorRestarts_;
  }
  {
    std::lock_guard lock(keysMutex_);
    const auto now = Clock::now();
    for (auto& [code, key] : keys_) {
      // A key still held is not pressed again on the new connection, and a key already handled for
      // this connection is not sent twice.
      if (key.down || key.connection == connection) continue;
      // A release sent 1.5 s ago goes out again, one sent 3 s ago does not, and an owed one goes
      // out whatever its age.
      if (!key.releaseOwed && now - key.at >= kReleaseResendWindow) continue;
      // If this send fails too, the release stays owed for the next connection.
      key.releaseOwed = !Send(haldTCPThread_.get(), MakeKeyCmd(code, 0));
      key.connection = connection;
    }
  }
  bool wantsLcd = false;
  {
    std::lock_guard lock(lcdMutex_);
    // A request made on the old connection may never be answered; left set, the flag would hold
    // back the one below.
    lcdAsked_ = false;
    wantsLcd = static_cast<bool>(lcdListener_);
  }
  // Called outside the block because RequestLcd locks lcdMutex_ itself.
  if (wantsLcd) RequestLcd();
}
void THaldenDrv::QueryCaliCap() { Send(haldTCPThread_.get(), MakeQueryCaliCap()); }
void THaldenDrv::QueryCaliPos() { Send(haldTCPThread_.get(), MakeQueryCaliPos()); }
void THaldenDrv::QueryCapSelf() { Send(haldTCPThread_.get(), MakeQueryCapSelf()); }
void THaldenDrv::QueryLcd() { Send(haldTCPThread_.get(), MakeQueryLcd()); }

bool THaldenDrv::MoveTo(double ZPos) {
  const std::optional<TPacket> packet = MakeMoveTo(ZPos);
  if (!packet) return false;
  Send(haldTCPThread_.get(), *packet);
  return true;
}

// The register counts thousandths: 12345 gives 12.345.
double THaldenDrv::GetCurZ() const { return static_cast<double>(FDataRegs[HeightRegister].load()) * 0.001; }

int THaldenDrv::GetRegs(int Addr) const {
  if (Addr < 0 || Addr >= static_cast<int>(RegisterCount)) return 0;
  // Keeps the low 32 bits and reads them as signed: 4294967295 gives -1.
  return static_cast<int>(static_cast<std::uint32_t>(FDataRegs[static_cast<std::size_t>(Addr)].load()));
}

int THaldenDrv::GetCaliCapByIdx(int idx) const { return buffers_.CaliCapEntry(idx); }
int THaldenDrv::GetCaliPosByIdx(int idx) const { return buffers_.CaliPosEntry(idx); }

std::string THaldenDrv::TcpHost() const {
  std::lock_guard lock(hostMutex_);
  return FTcpHost;
}

void THaldenDrv::SetTcpHost(const std::string& host) {
  {
    std::lock_guard lock(hostMutex_);
    FTcpHost = host;
  }
  // Called after hostMutex_ is released, so TcpHost never waits for the resolver.
  resolver_.SetHost(host);
}

bool THaldenDrv::CheckConnection() const {
  return haldTCPThread_ && haldQueryThread_ && haldTCPThread_->State() == TLinkState::Connected &&
         haldQueryThread_->State() == TLinkState::Connected;
}
bool THaldenDrv::IsCommandConnected() const { return haldTCPThread_ && haldTCPThread_->Connected(); }
bool THaldenDrv::IsPollingConnected() const { return haldQueryThread_ && haldQueryThread_->Connected(); }

TChannelStatus THaldenDrv::CommandStatus() const {
  return haldTCPThread_ ? haldTCPThread_->Status() : TChannelStatus{};
}

TChannelStatus THaldenDrv::PollingStatus() const {
  return haldQueryThread_ ? haldQueryThread_->Status() : TChannelStatus{};
}

void THaldenDrv::ControllerSilent(const std::string& why) {
  controllerHung_ = true;
  if (haldTCPThread_) haldTCPThread_->LoseUnlessAnswering(why);
}

void THaldenDrv::ControllerAnswers() {
  // The exchange lets only the first answer after a silence through to the command channel;
  // further answers stop at the flag.
  if (controllerHung_.exchange(false) && haldTCPThread_) haldTCPThread_->ControllerAnswers();
}

void THaldenDrv::SetRegister(std::size_t index, std::int64_t value) {
  if (index >= RegisterCount) return;
  // The exchange yields the old value in the same step, so storing an unchanged height does not
  // call the listener. The listener runs on the storing thread under its mutex and must not call
  // SetHeightListener.
  const std::int64_t before = FDataRegs[index].exchange(value);
  if (index == HeightRegister && before != value) {
    std::lock_guard lock(heightListenerMutex_);
    if (heightListener_) heightListener_();
  }
}

void THaldenDrv::SetHeightListener(std::function<void()> listener) {
  std::lock_guard lock(heightListenerMutex_);
  heightListener_ = std::move(listener);
}

void THaldenDrv::NotifyRegistersUpdated() {
  {
    std::lock_guard lock(regUpdateMutex_);
    // Raised under the mutex so that a waiter cannot check the count, miss this change and then
    // sleep through the notification.
    regUpdateCount_.fetch_add(1, std::memory_order_release);
  }
  regUpdated_.notify_all();
  // Published right here: one store, instead of waking the publisher a
  // thousand times a second.
  if (THaldShmThread* shm = shmNotify_.load()) shm->Publish();
}

std::uint64_t THaldenDrv::RegistersUpdateCount() const {
  return regUpdateCount_.load(std::memory_order_acquire);
}

std::uint64_t THaldenDrv::WaitRegistersUpdated(std::uint64_t seen, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(regUpdateMutex_);
  // Returns at once if the count has already moved on: with seen 7 and a count of 9 the result is
  // 9. After a timeout the result can equal seen, which is how the caller tells that nothing came.
  regUpdated_.wait_for(lock, timeout, [&] { return regUpdateCount_.load() > seen; });
  return regUpdateCount_.load();
}

}  // namespace halden
