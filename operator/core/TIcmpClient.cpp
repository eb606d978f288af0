/*
 * Sends ICMP echo requests and turns each outcome into a result code, blocking in Ping or on a
 * thread of its own in PingAsync. Both paths go through IcmpEchoOnce, which opens a socket, sends
 * one echo and closes the socket again. The asynchronous path ends in Deliver, which stores the
 * reply and calls one handler, through the dispatcher if there is one and otherwise on the ping
 * thread. mutex_ guards the settings, the last reply and running_, while guard_ is shared with
 * deliveries that may outlive the client.
 */
#include "TIcmpClient.h"

#include <array>
#include <cstring>

#include "SocketPlatform.h"

namespace halden {
namespace {

// One value per thread, so concurrent pings don't overwrite each other's code. It must be read on
// the thread that called SendEcho.
thread_local std::uint32_t lastIcmpError = IcmpStatus::Success;

}  // namespace

// ---- TIcmpLib ----

TIcmpLib::TIcmpLib(const std::vector<TIcmpSocketKind>& candidates) {
  // The first kind whose socket opens is kept. If none opens, FLoaded stays unset and the other
  // methods refuse to work.
  for (const auto kind : candidates) {
    const int probe = IcmpOpenSocket(kind);
    if (probe < 0) continue;
    IcmpCloseSocket(probe);
    kind_ = kind;
    FLoaded = true;
    return;
  }
}

int TIcmpLib::CreateFile() const { return FLoaded ? IcmpOpenSocket(kind_) : -1; }

bool TIcmpLib::CloseHandle(int handle) const { return FLoaded && IcmpCloseSocket(handle); }

std::uint32_t TIcmpLib::SendEcho(int handle, std::uint32_t addr, const void* requestData,
                                 std::uint16_t requestSize, const TIpOptionInformation* options,
                                 void* replyBuffer, std::uint32_t replySize, std::uint32_t timeoutMs,
                                 std::stop_token stop) const {
  if (!FLoaded) {
    lastIcmpError = IcmpStatus::GeneralFailure;
    return 0;
  }
  std::uint32_t error = IcmpStatus::Success;
  const auto count = IcmpSendEchoOn(handle, kind_, addr, requestData, requestSize, options,
                                    replyBuffer, replySize, timeoutMs, stop, error);
  // A success leaves the old code in place, so LastError means something only right after a count
  // of 0.
  if (count == 0) lastIcmpError = error;
  return count;
}

std::uint32_t TIcmpLib::ParseReplies(const void* buffer, std::uint32_t size) const {
  if (!FLoaded || buffer == nullptr || size < sizeof(TIcmpEchoReply)) return 0;
  TIcmpEchoReply first{};
  // Copied out because the caller's buffer need not be aligned for the struct. The count is taken
  // from the Reserved field of the first reply.
  std::memcpy(&first, buffer, sizeof first);
  return first.Reserved;
}

std::uint32_t TIcmpLib::LastError() { return lastIcmpError; }

int IcmpEchoOnce(const TIcmpLib& lib, const std::string& host, std::uint32_t timeoutMs,
                 TIcmpEchoReply& reply, std::stop_token stop) {
  // A text that is no address is refused instead of becoming 255.255.255.255.
  const auto addr = IcmpParseAddress(host);
  if (!addr) return -static_cast<int>(IcmpStatus::BadDestination);
  const int handle = lib.CreateFile();
  // Results are 1 for a reply of whatever status, 0 when no socket opened, and otherwise a negated
  // status code.
  if (handle < 0) return 0;
  std::array<std::uint8_t, 1024> buffer{};
  const auto count = lib.SendEcho(handle, *addr, TIcmpClient::EchoData,
                                  static_cast<std::uint16_t>(std::strlen(TIcmpClient::EchoData)),
                                  nullptr, buffer.data(), buffer.size(), timeoutMs, stop);
  const int result = count > 0 ? 1 : -static_cast<int>(TIcmpLib::LastError());
  if (count > 0) std::memcpy(&reply, buffer.data(), sizeof reply);
  lib.CloseHandle(handle);
  return result;
}

// ---- TIcmpPingThread ----

TIcmpPingThread::TIcmpPingThread(TIcmpClient& client, std::string host, std::uint32_t timeoutMs)
    : FClient(client), host_(std::move(host)), timeoutMs_(timeoutMs) {
  thread_ = std::jthread([this](std::stop_token stop) { Execute(stop); });
}

TIcmpPingThread::~TIcmpPingThread() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void TIcmpPingThread::Execute(std::stop_token stop) {
  platform::NameThisThread("IcmpPingThread");
  const int result = IcmpEchoOnce(FClient.IcmpLib(), host_, timeoutMs_, FReply, stop);
  FClient.Deliver(result, FReply);
}

// ---- TIcmpClient ----

// Lets a delivery that runs late find out whether its client still exists.
struct TIcmpClient::TDeliveryGuard {
  explicit TDeliveryGuard(TIcmpClient* c) : client(c) {}
  std::mutex mutex;
  TIcmpClient* client;
};

TIcmpClient::TIcmpClient(TDispatcher dispatcher, const std::vector<TIcmpSocketKind>& candidates)
    : dispatcher_(std::move(dispatcher)),
      FIcmpLib(candidates),
      guard_(std::make_shared<TDeliveryGuard>(this)) {}

TIcmpClient::~TIcmpClient() {
  {
    std::lock_guard lock(guard_->mutex);
    guard_->client = nullptr;  // a delivery still queued finds nobody
  }
  // Deliver reads guard_ and dispatcher_ on the ping thread, so the join has to finish before the
  // members are destroyed.
  std::unique_ptr<TIcmpPingThread> thread;
  {
    std::lock_guard lock(mutex_);
    thread = std::move(FPingThread);
  }
  thread.reset();  // stops the wait and joins
}

std::string TIcmpClient::HostAddr() const {
  std::lock_guard lock(mutex_);
  return FHostAddr;
}

void TIcmpClient::SetHostAddr(const std::string& host) {
  std::lock_guard lock(mutex_);
  FHostAddr = host;
}

std::uint32_t TIcmpClient::Timeout() const {
  std::lock_guard lock(mutex_);
  return FTimeout;
}

void TIcmpClient::SetTimeout(std::uint32_t timeoutMs) {
  std::lock_guard lock(mutex_);
  FTimeout = timeoutMs;
}

TIcmpEchoReply TIcmpClient::Reply() const {
  std::lock_guard lock(mutex_);
  return FReply;
}

bool TIcmpClient::PingRunning() const {
  std::lock_guard lock(mutex_);
  return running_;
}

void TIcmpClient::SetTarget(const std::string& host, std::uint32_t timeoutMs) {
  std::lock_guard lock(mutex_);
  // An empty host keeps the previous one, but the timeout is replaced regardless.
  if (!host.empty()) FHostAddr = host;
  FTimeout = timeoutMs;
}

bool TIcmpClient::Ping(const std::string& host, std::uint32_t timeoutMs) {
  SetTarget(host, timeoutMs);
  if (!FIcmpLib.Loaded()) return false;
  TIcmpEchoReply reply{};
  if (IcmpEchoOnce(FIcmpLib, HostAddr(), timeoutMs, reply) != 1) return false;
  std::lock_guard lock(mutex_);
  FReply = reply;
  // An error report from a router (unreachable, TTL expired) is no success.
  return reply.Status == IcmpStatus::Success;
}

void TIcmpClient::PingAsync(const std::string& host, std::uint32_t timeoutMs) {
  SetTarget(host, timeoutMs);
  if (!FIcmpLib.Loaded()) return;
  // Declared before the lock and so destroyed after it: the old thread is joined with mutex_
  // already released.
  std::unique_ptr<TIcmpPingThread> finished;
  std::lock_guard lock(mutex_);
  // The new target is stored even so, and a later ping with an empty host uses it.
  if (running_) return;
  finished = std::move(FPingThread);  // its delivery is over; joined when this returns
  running_ = true;
  FPingThread = std::make_unique<TIcmpPingThread>(*this, FHostAddr, FTimeout);
}

void TIcmpClient::Deliver(int result, const TIcmpEchoReply& reply) {
  // Captures the guard and copies, not this, because a dispatcher may run it after the client is
  // gone.
  auto delivery = [guard = guard_, result, reply] {
    // Held until the handler has returned, so the destructor waits for a delivery in progress.
    std::lock_guard guardLock(guard->mutex);
    TIcmpClient* client = guard->client;
    if (client == nullptr) return;
    // Result 0, a bad address, or result 1 with an unreachable status all stay with OnError.
    TEvent* event = &client->OnError;
    if (result == 1) {
      {
        // Released before the handler runs, so the handler can call Reply or SetTimeout, which
        // take the same mutex.
        std::lock_guard lock(client->mutex_);
        client->FReply = reply;
      }
      if (reply.Status == IcmpStatus::Success) {
        event = &client->OnReply;
      } else if (reply.Status == IcmpStatus::TimedOut) {
        event = &client->OnTimeout;
      }
    } else if (result == -static_cast<int>(IcmpStatus::TimedOut)) {
      event = &client->OnTimeout;
    }
    if (*event) {
      try {
        (*event)(*client);
      } catch (...) {
        // A failing handler must not take the delivery down with it.
      }
    }
    // Cleared only after the handler: a PingAsync from inside it starts nothing, and so never
    // joins the ping thread from itself.
    std::lock_guard lock(client->mutex_);
    client->running_ = false;
  };
  if (dispatcher_) {
    dispatcher_(std::move(delivery));
  } else {
    delivery();
  }
}

}  // namespace halden
