// ICMP echo ("ping") for the network test: TIcmpLib binds the system's echo
// facility, TIcmpClient pings synchronously or on a TIcmpPingThread and
// reports the outcome through events that its owner's dispatcher delivers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "TIcmpEcho.h"

namespace halden {

// The echo facility: which socket kind the system grants, tried in order.
class TIcmpLib {
 public:
  static inline const std::vector<TIcmpSocketKind> kDefaultCandidates = {TIcmpSocketKind::Datagram,
                                                                         TIcmpSocketKind::Raw};
  explicit TIcmpLib(const std::vector<TIcmpSocketKind>& candidates = kDefaultCandidates);

  bool Loaded() const { return FLoaded; }
  TIcmpSocketKind Kind() const { return FKind; }

  TIcmpHandle CreateFile() const;  // null when not loaded or refused
  // True when the handle closed without error; false for null or when not loaded.
  bool CloseHandle(TIcmpHandle handle) const;
  // Sends one echo request and waits up to timeoutMs for the answer. Returns
  // the number of replies (0 or 1); 0 leaves the reason in LastError().
  // A stop request ends the wait early, as a time-out.
  std::uint32_t SendEcho(const TIcmpHandle& handle, std::uint32_t addr, const void* requestData,
                         std::uint16_t requestSize, const TIpOptionInformation* options, void* replyBuffer,
                         std::uint32_t replySize, std::uint32_t timeoutMs, std::stop_token stop = {}) const;
  std::uint32_t ParseReplies(const void* buffer, std::uint32_t size) const;
  // The reason of this thread's last failed SendEcho (a kIcmp... status).
  static std::uint32_t LastError();

 private:
  bool FLoaded = false;
  TIcmpSocketKind FKind = TIcmpSocketKind::Datagram;
};

class TIcmpClient;

// One asynchronous echo; reports 1 (a reply came), minus the failure code
// (no reply) or 0 (no socket) to its client's delivery.
class TIcmpPingThread {
 public:
  TIcmpPingThread(TIcmpClient& client, std::string host, std::uint32_t timeoutMs);
  ~TIcmpPingThread();  // stops the wait and joins

 private:
  void Execute(std::stop_token stop);

  TIcmpClient& FClient;
  std::string FHost;
  std::uint32_t FTimeout;
  TIcmpEchoReply FReply{};
  std::jthread FThread;  // last: started when everything above exists
};

class TIcmpClient {
 public:
  using TEvent = std::function<void(TIcmpClient&)>;
  // Runs a delivery on the owner's thread (a GUI posts it to its UI thread).
  // Without one, events fire on the ping thread.
  using TDispatcher = std::function<void(std::function<void()>)>;

  static constexpr const char* kEchoData = "Hello";

  explicit TIcmpClient(TDispatcher dispatcher = {},
                       const std::vector<TIcmpSocketKind>& candidates = TIcmpLib::kDefaultCandidates);
  // Waits for a running ping to end; its event is never delivered. Must not
  // be called from one of this client's event handlers.
  ~TIcmpClient();
  TIcmpClient(const TIcmpClient&) = delete;
  TIcmpClient& operator=(const TIcmpClient&) = delete;

  std::string HostAddr() const;
  void SetHostAddr(const std::string& host);
  std::uint32_t Timeout() const;
  void SetTimeout(std::uint32_t timeoutMs);
  TIcmpEchoReply Reply() const;
  const TIcmpLib& IcmpLib() const { return FIcmpLib; }
  bool PingRunning() const;

  // Set these before PingAsync; they run on the dispatcher's thread.
  TEvent OnReply;
  TEvent OnTimeout;
  TEvent OnError;

  // An empty host keeps the previous address. True when any reply came back.
  bool Ping(const std::string& host, std::uint32_t timeoutMs);
  // Starts an echo and returns at once; ignored while one is running.
  void PingAsync(const std::string& host, std::uint32_t timeoutMs);

 private:
  friend class TIcmpPingThread;
  struct TDeliveryGuard;

  void SetTarget(const std::string& host, std::uint32_t timeoutMs);
  void Deliver(int result, const TIcmpEchoReply& reply);

  TDispatcher FDispatcher;
  TIcmpLib FIcmpLib;
  mutable std::mutex FMutex;  // guards the fields below
  std::string FHostAddr;
  std::uint32_t FTimeout = 0;
  TIcmpEchoReply FReply{};
  bool FRunning = false;
  std::shared_ptr<TDeliveryGuard> FGuard;
  std::unique_ptr<TIcmpPingThread> FPingThread;
};

// One echo with the client's rules: 1 for a reply (copied to reply), minus
// the failure code when none came, 0 when no socket could be opened.
int IcmpEchoOnce(const TIcmpLib& lib, const std::string& host, std::uint32_t timeoutMs, TIcmpEchoReply& reply,
                 std::stop_token stop = {});

}  // namespace halden
