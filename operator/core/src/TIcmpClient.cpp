/*
 * Sends ICMP echo requests, either on the caller's thread (Ping) or on a thread of its own
 * (PingAsync). Both go through IcmpEchoOnce, which opens a handle, sends one echo and folds the
 * outcome into a single number. An asynchronous result goes to Deliver, which stores the reply and
 * raises one event, through the dispatcher if there is one and otherwise on the ping thread.
 * FMutex guards the target, the reply and the running flag; a separate shared guard lets a
 * delivery outlive the client.
 */
#include "TIcmpClient.h"

#include <array>
#include <cstring>

#include "icmp.h"
#include "system.h"

namespace halden {
namespace {

// One per thread, so pings on different threads do not overwrite each other's error.
thread_local std::uint32_t lastIcmpError = kIcmpSuccess;

}  // namespace

// ---- TIcmpLib ----

TIcmpLib::TIcmpLib(const std::vector<TIcmpSocketKind>& candidates) {
  // The first kind that opens is kept, so the order of the candidates is the order of preference.
  // The probe is closed at once; CreateFile opens a new handle for each call.
  for (const auto kind : candidates) {
    TIcmpHandle probe = IcmpOpen(kind);
    if (!probe) continue;
    IcmpClose(std::move(probe));
    FKind = kind;
    FLoaded = true;
    return;
  }
}

TIcmpHandle TIcmpLib::CreateFile() const { return FLoaded ? IcmpOpen(FKind) : nullptr; }

bool TIcmpLib::CloseHandle(TIcmpHandle handle) const { return FLoaded && IcmpClose(std::move(handle)); }

std::uint32_t TIcmpLib::SendEcho(const TIcmpHandle& handle, std::uint32_t addr, const void* requestData,
                                 std::uint16_t requestSize, const TIpOptionInformation* options,
                                 void* replyBuffer, std::uint32_t replySize, std::uint32_t timeoutMs,
                                 std::stop_token stop) const {
  if (!FLoaded) {
    lastIcmpError = kIcmpGeneralFailure;
    return 0;
  }
  std::uint32_t error = kIcmpSuccess;
  const auto count = IcmpSendEchoOn(handle, addr, requestData, requestSize, options, replyBuffer,
                                    replySize, timeoutMs, stop, error);
  // A success leaves the older error standing, so LastError tells something only after a count of
  // 0, on the same thread.
  if (count == 0) lastIcmpError = error;
  return count;
}

std::uint32_t TIcmpLib::ParseReplies(const void* buffer, std::uint32_t size) const {
  if (!FLoaded || buffer == nullptr || size < sizeof(TIcmpEchoReply)) return 0;
  TIcmpEchoReply first{};
  // Copied out because a plain byte buffer need not be aligned for the structure.
  std::memcpy(&first, buffer, sizeof first);
  return first.Reserved;
}

std::uint32_t TIcmpLib::LastError() { return lastIcmpError; }

// Returns 1 when a reply was received, 0 when no handle could be opened, and otherwise the negated
// error code. A 1 does not yet mean success: the caller must look at reply.Status. The reply is
// written only in that case.
int IcmpEchoOnce(const TIcmpLib& lib, const std::string& host, std::uint32_t timeoutMs,
                 TIcmpEchoReply& reply, std::stop_token stop) {
  // A text that is no address is refused instead of becoming 255.255.255.255.
  const auto addr = IcmpParseAddress(host);
  if (!addr) return -static_cast<int>(kIcmpBadDestination);
  TIcmpHandle handle = lib.CreateFile();
  if (!handle) return 0;
  std::array<std::uint8_t, 1024> buffer{};
  const auto count = lib.SendEcho(handle, *addr, TIcmpClient::kEchoData,
                                  static_cast<std::uint16_t>(std::strlen(TIcmpClient::kEchoData)),
                                  nullptr, buffer.data(), buffer.size(), timeoutMs, stop);
  const int result = count > 0 ? 1 : -static_cast<int>(TIcmpLib::LastError());
  if (count > 0) std::memcpy(&reply, buffer.data(), sizeof reply);
  lib.CloseHandle(std::move(handle));
  return result;
}

// ---- TIcmpPingThread ----

TIcmpPingThread::TIcmpPingThread(TIcmpClient& client, std::string host, std::uint32_t timeoutMs)
    : FClient(client), FHost(std::move(host)), FTimeout(timeoutMs) {
  FThread = std::jthread([this](std::stop_token stop) { Execute(stop); });
}

TIcmpPingThread::~TIcmpPingThread() {
  FThread.request_stop();
  if (FThread.joinable()) FThread.join();
}

void TIcmpPingThread::Execute(std::stop_token stop) {
  platform::NameThisThread("IcmpPingThread");
  const int result = IcmpEchoOnce(FClient.IcmpLib(), FHost, FTimeout, FReply, stop);
  FClient.Deliver(result, FReply);
}

// ---- TIcmpClient ----

// Lets a delivery that runs late find out whether its client still exists.
struct TIcmpClient::TDeliveryGuard {
  explicit TDeliveryGuard(TIcmpClient* c) : client(c) {}
  // Held for the whole delivery, handler included, so the client's destructor waits for one that
  // is under way. A handler must therefore not destroy the client.
  std::mutex mutex;
  TIcmpClient* client;
};

TIcmpClient::TIcmpClient(TDispatcher dispatcher, const std::vector<TIcmpSocketKind>& candidates)
    : FDispatcher(std::move(dispatcher)),
      FIcmpLib(candidates),
      FGuard(std::make_shared<TDeliveryGuard>(this)) {}

TIcmpClient::~TIcmpClient() {
  {
    std::lock_guard lock(FGuard->mutex);
    FGuard->client = nullptr;  // a delivery still queued finds nobody
  }
  std::unique_ptr<TIcmpPingThread> thread;
  {
    std::lock_guard lock(FMutex);
    thread = std::move(FPingThread);
  }
  // Joined here, while the members that the ping thread uses through its client reference still
  // exist.
  thread.reset();  // stops the wait and joins
}

std::string TIcmpClient::HostAddr() const {
  std::lock_guard lock(FMutex);
  return FHostAddr;
}

void TIcmpClient::SetHostAddr(const std::string& host) {
  std::lock_guard lock(FMutex);
  FHostAddr = host;
}

std::uint32_t TIcmpClient::Timeout() const {
  std::lock_guard lock(FMutex);
  return FTimeout;
}

void TIcmpClient::SetTimeout(std::uint32_t timeoutMs) {
  std::lock_guard lock(FMutex);
  FTimeout = timeoutMs;
}

TIcmpEchoReply TIcmpClient::Reply() const {
  std::lock_guard lock(FMutex);
  return FReply;
}

bool TIcmpClient::PingRunning() const {
  std::lock_guard lock(FMutex);
  return FRunning;
}

void TIcmpClient::SetTarget(const std::string& host, std::uint32_t timeoutMs) {
  std::lock_guard lock(FMutex);
  // An empty host keeps the earlier target, which is why the pings read FHostAddr instead of their
  // argument.
  if (!host.empty()) FHostAddr = host;
  FTimeout = timeoutMs;
}

bool TIcmpClient::Ping(const std::string& host, std::uint32_t timeoutMs) {
  SetTarget(host, timeoutMs);
  if (!FIcmpLib.Loaded()) return false;
  TIcmpEchoReply reply{};
  if (IcmpEchoOnce(FIcmpLib, HostAddr(), timeoutMs, reply) != 1) return false;
  std::lock_guard lock(FMutex);
  FReply = reply;
  // An error report from a router (unreachable, TTL expired) is no success.
  return reply.Status == kIcmpSuccess;
}

void TIcmpClient::PingAsync(const std::string& host, std::uint32_t timeoutMs) {
  SetTarget(host, timeoutMs);
  if (!FIcmpLib.Loaded()) return;
  // Declared before the lock, so it is destroyed after it: the old thread is joined with FMutex
  // already released.
  std::unique_ptr<TIcmpPingThread> finished;
  std::lock_guard lock(FMutex);
  // The new target and timeout are stored all the same, and serve the next ping; the running one
  // keeps its own copies.
  if (FRunning) return;
  finished = std::move(FPingThread);  // its delivery is over; joined when this returns
  FRunning = true;
  FPingThread = std::make_unique<TIcmpPingThread>(*this, FHostAddr, FTimeout);
}

void TIcmpClient::Deliver(int result, const TIcmpEchoReply& reply) {
  auto delivery = [guard = FGuard, result, reply] {
    std::lock_guard guardLock(guard->mutex);
    TIcmpClient* client = guard->client;
    if (client == nullptr) return;
    // OnError stands unless a case below replaces it, so it also covers result 0 and replies with
    // another status. A timeout can arrive as a reply status or as a negated error code; both lead
    // to OnTimeout.
    TEvent* event = &client->OnError;
    if (result == 1) {
      {
        std::lock_guard lock(client->FMutex);
        client->FReply = reply;
      }
      if (reply.Status == kIcmpSuccess) {
        event = &client->OnReply;
      } else if (reply.Status == kIcmpTimedOut) {
        event = &client->OnTimeout;
      }
    } else if (result == -static_cast<int>(kIcmpTimedOut)) {
      event = &client->OnTimeout;
    }
    // FMutex is free here, so a handler may call Reply or SetHostAddr.
    if (*event) {
      try {
        (*event)(*client);
      } catch (...) {
        // A failing handler must not take the delivery down with it.
      }
    }
    std::lock_guard lock(client->FMutex);
    // Cleared only after the handler: without a dispatcher the handler runs on the ping thread,
    // and a PingAsync from there would otherwise make that thread join itself. Such a call starts
    // nothing.
    client->FRunning = false;
  };
  if (FDispatcher) {
    FDispatcher(std::move(delivery));
  } else {
    delivery();
  }
}

}  // namespace halden
