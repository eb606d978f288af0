// TVisionServerThread: serves vision clients on TCP from one thread. A
// request is one JSON object (in the system's text encoding, no member twice)
// followed by "#Height"; the reply is the same object, compact with \u
// escapes, with "CMDID" (and for some results "Zpos") replaced, followed by
// "\r\n". Command 1 moves the Z axis (CMDID 8), command 2 reports the height
// (CMDID 2, Zpos in millimetres rounded to the micrometre). While the command
// channel is not connected, and for a move that does not reach a live
// connection, the answer is CMDID 10 with Zpos 0. A request of another
// CheckoutNum, of another command, that does not parse or moves outside the
// limits gets no reply and the client stays. An empty request closes the
// client once the earlier replies are out; a request longer than
// kVisionMaxRequestBytes or replies left unsent beyond kVisionMaxUnsentBytes
// close it at once.
// The TZqTcpServer's accept thread lists new clients (closing those beyond
// MaxClients) and wakes this thread, which takes them into one wait kept by
// the system (net::TPoller) beside the wake-up, so a quiet client costs
// nothing; sends never wait, so a client that does not read delays nobody.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "TAddressFilter.h"
#include "THaldenDrvConfig.h"
#include "TMoveLimits.h"
#include "TZqTcpServer.h"

namespace halden {

namespace net {
class TPoller;
class TWakeEvent;
}  // namespace net

// What the server needs of the driver.
struct TVisionBackend {
  std::function<bool()> checkConnection;  // is the command channel connected?
  std::function<bool(double)> moveTo;     // false when not handed to a live connection
  std::function<double()> getCurZ;        // millimetres
};

struct TVisionServerOptions {
  std::string listenAddr = "0.0.0.0";
  std::uint16_t port = 60001;  // 0 picks an ephemeral port
  int checkNum = THaldenDrvConfig{}.visionCheckNum;
  std::size_t maxClients = THaldenDrvConfig{}.visionMaxClients;
  // How often a port that could not be bound is tried again.
  std::chrono::milliseconds bindRetry{3000};
  TMoveLimits moveLimits{};  // a target outside is refused (no reply) and logged
  TAddressFilter allowed{};  // a client from elsewhere is closed at once
};

inline constexpr std::string_view kVisionRequestTerminator = "#Height";
inline constexpr std::string_view kVisionReplyTerminator = "\r\n";
// A client whose request (the text before the terminator) is longer than
// this is disconnected.
inline constexpr std::size_t kVisionMaxRequestBytes = 64 * 1024;
// A client whose replies wait unsent beyond this (it does not read) is
// disconnected.
inline constexpr std::size_t kVisionMaxUnsentBytes = 64 * 1024;
// Replies to one read's requests are sent together, in pieces of at least
// this much when there are many.
inline constexpr std::size_t kVisionReplyBatchBytes = 8 * 1024;
// Descriptors the vision clients leave to the rest of the program (the
// controller link above all) under the process's limit.
inline constexpr std::size_t kVisionDescriptorReserve = 128;

namespace vision {
inline constexpr int kCmdMoveTo = 1;
inline constexpr int kCmdGetHeight = 2;
inline constexpr int kResultMoved = 8;
inline constexpr int kResultHeight = 2;
inline constexpr int kResultNotConnected = 10;
}  // namespace vision

class TVisionServerThread {
 public:
  // When the port cannot be bound the thread tries again every
  // options.bindRetry; until then Listening() is false.
  TVisionServerThread(TVisionBackend backend, TVisionServerOptions options);
  ~TVisionServerThread();  // stops the thread, then closes the server
  TVisionServerThread(const TVisionServerThread&) = delete;
  TVisionServerThread& operator=(const TVisionServerThread&) = delete;

  bool Listening() const;
  // Empty while listening; why the port could not be bound otherwise.
  std::string ListenError() const;
  // "address:port" listened on (or meant to be, when ListenError() is set).
  std::string ListenAddress() const;
  std::uint16_t Port() const;
  std::size_t ClientCount() const;
  // Clients served at once: the option, lowered to leave
  // kVisionDescriptorReserve descriptors under the process's limit.
  std::size_t MaxClients() const { return FMaxClients; }
  std::chrono::milliseconds BindRetryPeriod() const { return FBindRetry; }

  // The reply to one request text, or nothing when the request gets none.
  // Exposed so the rules can be read (and checked) without a socket.
  std::optional<std::string> Answer(std::string_view requestText) const;

 private:
  struct TServed;  // a client as the server thread keeps it

  void Execute(std::stop_token stop);
  // Binds the port; false (with the reason kept) when it cannot.
  bool TryListen();
  // Takes in clients accepted since the last look.
  void TakeNewClients(std::vector<TZqClientRef>& listed, std::uint64_t& version);
  // Reads, answers and sends what the client's readiness allows; false when
  // it is to be dropped.
  bool Serve(TServed& served, bool readable, bool writable);
  // Answers every whole request buffered; false when the client broke a rule.
  bool AnswerBuffered(TServed& served);
  void Drop(std::uint64_t key);
  // A client from an address the filter does not allow: closed, and the
  // address logged the first time.
  void Turn(const TZqClientRef& client);

  TVisionBackend FBackend;
  int FCheckNum;
  TMoveLimits FMoveLimits;
  TAddressFilter FAllowed;
  std::unordered_set<std::uint32_t> FTurnedAddresses;  // logged once each; server thread only
  std::string FListenAddr;
  std::uint16_t FRequestedPort;
  std::size_t FMaxClients;
  std::chrono::milliseconds FBindRetry;
  mutable std::mutex FServerMutex;  // FTcpServer's assignment and FListenError
  std::string FListenError;
  std::unique_ptr<net::TWakeEvent> FWake;                                                // new connection or stop
  std::unique_ptr<net::TPoller> FPoller;                                                 // the wake-up and every served client
  std::unique_ptr<TZqTcpServer> FTcpServer;                             // assigned by the server thread only
  std::unordered_map<std::uint64_t, std::unique_ptr<TServed>> FServed;  // server thread only
  std::jthread FThread;  // last: started when everything above exists
};

}  // namespace halden
