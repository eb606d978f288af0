// TControllerServer: the I/O around a controller engine. It listens, accepts,
// reads what each client sends into the engine and writes the engine's
// replies when they fall due, on one thread of its own. A hung engine gets
// nothing read, written or accepted; a client that leaves more than the
// engine's limit unread is closed. While the engine is off (an outage of a
// recording) it stops listening, so that connection attempts are refused as
// by a controller that is switched off, and listens again on the same port
// once the engine is on.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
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

  std::uint16_t Port() const { return port_; }
  // False while an outage has it not listening.
  bool Listening() const { return listening_.load(); }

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
  void Wake();
  // The outage: nothing listens, nothing is read or written until the
  // engine is on again or the server stops; what came meanwhile is dropped.
  void SitOutOutage(std::stop_token stop, std::vector<TServed>& served);
  void WaitUntil(std::stop_token stop, TSimClock::time_point until);
  void StopListening(std::vector<TServed>& served);
  bool ListenAgain();

  TControllerEngine& engine_;
  const std::string listenAddr_;
  std::unique_ptr<TZqTcpServer> server_;  // null while not listening; replaced under wakeMutex_
  const std::uint16_t port_;
  std::atomic<bool> listening_{true};
  std::mutex wakeMutex_;
  std::condition_variable wakeCv_;
  bool woken_ = false;
  std::jthread thread_;  // last: starts after everything above exists
};

}  // namespace halden::sim
