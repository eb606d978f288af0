// TVisionServerThread: serves vision clients on TCP. A request is one JSON
// object followed by "#Height"; the reply is the same object, compact with
// \u escapes, with "CMDID" (and for some results "Zpos") replaced, followed
// by "\r\n". Command 1 moves the Z axis, command 2 reports the height.
// Every client is served from one poll, so a quiet client costs nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "TZqTcpServer.h"
#include "posix_fd.h"
#include "uHaldenDrv.h"

namespace halden {

// What the server needs of the driver.
struct TVisionBackend {
  std::function<bool()> checkConnection;   // is the command channel connected?
  std::function<bool(double)> moveTo;      // false when nothing was sent
  std::function<double()> getCurZ;         // millimetres
};

struct TVisionServerOptions {
  std::string listenAddr = "0.0.0.0";
  std::uint16_t port = 60001;  // 0 picks an ephemeral port
  int checkNum = THaldenDrvConfig{}.visionCheckNum;
};

inline constexpr std::string_view VisionRequestTerminator = "#Height";
inline constexpr std::string_view VisionReplyTerminator = "\r\n";
// A client that sends more than this without a terminator is disconnected.
inline constexpr std::size_t VisionMaxRequestBytes = 64 * 1024;

namespace vision {
inline constexpr int CmdMoveTo = 1;
inline constexpr int CmdGetHeight = 2;
inline constexpr int ResultMoved = 8;
inline constexpr int ResultHeight = 2;
inline constexpr int ResultNotConnected = 10;
}  // namespace vision

class TVisionServerThread {
 public:
  TVisionServerThread(THaldenDrv& owner, const THaldenDrvConfig& config)
      : TVisionServerThread(
            TVisionBackend{[&owner] { return owner.CheckConnection(); },
                           [&owner](double z) { return owner.MoveTo(z); },
                           [&owner] { return owner.GetCurZ(); }},
            TVisionServerOptions{config.visionListenAddr, config.visionPort, config.visionCheckNum}) {}
  // When the port cannot be bound the thread still runs, serving nobody, and
  // Listening() is false.
  TVisionServerThread(TVisionBackend backend, TVisionServerOptions options);
  ~TVisionServerThread();  // stops the thread, then closes the server
  TVisionServerThread(const TVisionServerThread&) = delete;
  TVisionServerThread& operator=(const TVisionServerThread&) = delete;

  bool Listening() const { return FTcpServer != nullptr; }
  // Empty while listening; why the port could not be bound otherwise.
  std::string ListenError() const { return listenError_; }
  // "address:port" listened on (or meant to be, when ListenError() is set).
  std::string ListenAddress() const;
  std::uint16_t Port() const { return FTcpServer ? FTcpServer->Port() : 0; }
  std::size_t ClientCount() const { return FTcpServer ? FTcpServer->Count() : 0; }

  // The reply to one request text, or nothing when the request gets none.
  // Exposed so the rules can be read (and checked) without a socket.
  std::optional<std::string> Answer(std::string_view requestText) const;

 private:
  void Execute(std::stop_token stop);
  // Serves at most one request of the client; false when it was dropped.
  bool Visit(const TZqClientRef& client, bool readable);
  void Drop(const TZqClientRef& client);

  TVisionBackend backend_;
  int checkNum_;
  std::string listenAddr_;
  std::uint16_t requestedPort_;
  std::string listenError_;  // set in the constructor only
  TWakeEvent wake_;  // new connection or stop
  std::unique_ptr<TZqTcpServer> FTcpServer;
  std::jthread thread_;  // last: started when everything above exists
};

}  // namespace halden
