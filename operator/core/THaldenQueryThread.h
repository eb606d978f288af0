// THaldenQueryThread: the register-polling channel. Holds a second
// connection to the controller and sends the register query over and over,
// copying every register value that comes back into its owner's cache
// (TRegisterSink: the driver).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <thread>

#include "THaldLink.h"
#include "TRegisterSink.h"

namespace halden {

// Advances a packet counter: 1, 2, ... 32767, then 1 again (also from any
// value outside that range). Returns the new number.
std::uint16_t AdvancePackNum(std::atomic<std::int32_t>& packNum);

class THaldenQueryThread {
 public:
  static constexpr int kWorkSize = 2048;

  // The thread starts as the last step of construction.
  THaldenQueryThread(TRegisterSink& owner, const TLinkEndpoint& endpoint);
  ~THaldenQueryThread();  // requests stop and joins
  THaldenQueryThread(const THaldenQueryThread&) = delete;
  THaldenQueryThread& operator=(const THaldenQueryThread&) = delete;

  bool CheckConnection(std::stop_token stop = {}) { return FLink.CheckConnection(stop); }
  bool Connected() const { return FLink.Connected(); }
  TChannelStatus Status() const { return FLink.Status(); }
  TLinkState State() const { return FLink.State(); }
  std::uint16_t NextPackNum() { return AdvancePackNum(FLink.FPackNum); }
  void QueryRegs();
  // Waits up to timeoutMs and takes at most one reply; 0 when nothing was
  // taken (also while a reply is still incomplete), else the length field
  // of the packet taken.
  int GetResponse(int timeoutMs);
  // Copies the {specifier, value} pairs of a reply into the owner's cache.
  void AnalyzePacket(const std::uint8_t* buf, int size);

 private:
  void Execute(std::stop_token stop);
  // Once a second: register replies per second over that second.
  void MeasureRefreshRate(std::chrono::steady_clock::time_point now);

  TRegisterSink& FOwner;
  THaldLink FLink;
  std::array<std::uint8_t, kWorkSize> FWork{};
  std::chrono::steady_clock::time_point FRateWindowStart;
  std::uint64_t FRateWindowCount = 0;
  std::jthread FThread;  // last: starts after everything above exists
};

}  // namespace halden
