// TControllerServer: the I/O around a controller engine. It listens, accepts,
// reads what each client sends into the engine and writes the engine's
// replies when they fall due, on one thread of its own. A hung engine gets
// nothing read, written or accepted; a client that leaves more than the
// engine's limit unread is closed.
#pragma once

#include <cstdint>
#include <string>
#include <thread>

#include "TControllerEngine.h"
#include "TZqTcpServer.h"

namespace halden::sim {

class TControllerServer {
 public:
  // Listens on listenAddr:port (0 picks an ephemeral port) and serves the
  // engine, which must outlive the server; throws std::runtime_error when it
  // cannot listen.
  TControllerServer(TControllerEngine& engine, const std::string& listenAddr, std::uint16_t port);
  ~TControllerServer();  // closes every connection and stops listening
  TControllerServer(const TControllerServer&) = delete;
  TControllerServer& operator=(const TControllerServer&) = delete;

  std::uint16_t Port() const { return server_.Port(); }

 private:
  struct TServed {
    TZqClientRef client;
    TControllerEngine::TConnId id = 0;
    bool dead = false;
    bool slowReader = false;
  };

  void Execute(std::stop_token stop);
  void AcceptListed(const std::vector<TZqClientRef>& listed, std::vector<TServed>& served);
  void Read(TServed& s);
  void Write(TServed& s);
  void RemoveDead(std::vector<TServed>& served);

  TControllerEngine& engine_;
  TZqTcpServer server_;
  std::jthread thread_;  // last: starts after everything above exists
};

}  // namespace halden::sim
