// THaldenQueryThread: the register-polling channel. Holds a second
// connection to the controller and sends the register query over and over,
// copying every register value that comes back into the driver's cache.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <stop_token>
#include <thread>

#include "THaldLink.h"

namespace halden {

class THaldenDrv;

// Advances a packet counter: 1, 2, ... 32767, then 1 again (also from any
// value outside that range). Returns the new number.
std::uint16_t AdvancePackNum(std::atomic<std::int32_t>& packNum);

class THaldenQueryThread {
 public:
  static constexpr int kWorkSize = 2048;

  // The thread starts as the last step of construction.
  explicit THaldenQueryThread(THaldenDrv& owner);
  ~THaldenQueryThread();  // requests stop and joins
  THaldenQueryThread(const THaldenQueryThread&) = delete;
  THaldenQueryThread& operator=(const THaldenQueryThread&) = delete;

  bool CheckConnection(std::stop_token stop = {}) { return FLink.CheckConnection(stop); }
  bool Connected() const { return FLink.Connected(); }
  std::uint16_t NextPackNum() { return AdvancePackNum(FLink.FPackNum); }
  void QueryRegs();
  // Waits up to timeoutMs and takes at most one reply; 0 when nothing was
  // taken, else the length field of the packet.
  int GetResponse(int timeoutMs);
  // Copies the {specifier, value} pairs of a reply into the driver's cache.
  void AnalyzePacket(const std::uint8_t* buf, int size);

 private:
  void Execute(std::stop_token stop);

  THaldenDrv& FOwner;
  THaldLink FLink;
  std::array<std::uint8_t, kWorkSize> work_{};
  std::jthread thread_;  // last: starts after everything above exists
};

}  // namespace halden
