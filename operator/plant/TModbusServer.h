// Modbus TCP server for a plant's PLC: the input registers of TModbusRequest
// and, when allowed, the move target. One thread of its own serves every
// client from one poll loop; a client only ever costs its own bytes: frames
// are gathered without waiting, replies are sent without blocking (a client
// that does not read its replies is dropped), and past the cap the client
// idle the longest makes room for a new one.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TAddressFilter.h"
#include "TPlantSource.h"

namespace halden::plant {

struct TModbusConfig {
  std::string listenAddr = "0.0.0.0";
  std::uint16_t port = 502;  // 0 picks a free port
  TAddressFilter allow;  // no blocks: every address
  bool writes = false;
  std::size_t maxClients = 16;
  std::chrono::milliseconds bindRetry{5000};
};

class TModbusServer {
 public:
  TModbusServer(TPlantSource& source, TModbusConfig config);
  ~TModbusServer();  // stops the thread and closes every connection
  TModbusServer(const TModbusServer&) = delete;
  TModbusServer& operator=(const TModbusServer&) = delete;

  // The port listened on; 0 while not listening.
  std::uint16_t Port() const { return port_.load(); }
  // Waits until the server listens or the limit passes.
  bool WaitListening(std::chrono::milliseconds limit) const;
  std::size_t Clients() const { return clients_.load(); }
  // Connections closed by the server: refused addresses, broken streams,
  // clients that did not read, clients evicted at the cap.
  std::uint64_t Dropped() const { return dropped_.load(); }
  std::uint64_t Requests() const { return requests_.load(); }
  const TModbusConfig& Config() const { return config_; }

 private:
  void Run();

  TPlantSource& source_;
  const TModbusConfig config_;
  int wakeRead_ = -1;
  int wakeWrite_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint16_t> port_{0};
  std::atomic<std::size_t> clients_{0};
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> requests_{0};
  mutable std::mutex listenMutex_;
  mutable std::condition_variable listening_;
  std::thread thread_;
};

}  // namespace halden::plant
