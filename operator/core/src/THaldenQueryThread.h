// THaldenQueryThread: the register-polling channel. Holds a second
// connection to the controller and sends the register query over and over,
// copying the newest register reply that came back into its owner's cache
// (TRegisterSink: the driver), and reporting replies and silence to the
// liveness unit.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "THaldLink.h"
#include "TLinkLiveness.h"
#include "TPacketFramer.h"
#include "TRegisterSink.h"

namespace halden {

// Advances a packet counter: 1, 2, ... 32767, then 1 again (also from any
// value outside that range). Returns the new number.
std::uint16_t AdvancePackNum(std::atomic<std::int32_t>& packNum);

class THaldenQueryThread {
 public:
  static constexpr int kWorkSize = 2048;  // the longest packet the channel takes

  // The thread starts as the last step of construction; the liveness unit
  // must outlive the channel.
  THaldenQueryThread(TRegisterSink& owner, const TLinkEndpoint& endpoint, TLinkLiveness& liveness);
  ~THaldenQueryThread();  // requests stop and joins
  THaldenQueryThread(const THaldenQueryThread&) = delete;
  THaldenQueryThread& operator=(const THaldenQueryThread&) = delete;

  // Stops the thread and waits for it; afterwards nothing calls the owner.
  void Stop();

  bool EnsureConnected(std::stop_token stop = {}) { return FLink.EnsureConnected(stop); }
  bool Connected() const { return FLink.Connected(); }
  TChannelStatus Status() const { return FLink.Status(); }
  TLinkState State() const { return FLink.State(); }
  std::uint16_t NextPackNum() { return AdvancePackNum(FLink.FPackNum); }
  void QueryRegs();
  // Waits up to timeoutMs for input and takes everything that waits; the
  // newest whole register reply goes into the cache (an older one is never
  // served after a newer has arrived). True when one did.
  bool TakeReplies(int timeoutMs);
  // Copies the {specifier, value} pairs of a reply into the owner's cache.
  void AnalyzePacket(const std::uint8_t* buf, int size);

 private:
  void Execute(std::stop_token stop);
  // Once a second: register replies per second over that second.
  void MeasureRefreshRate(std::chrono::steady_clock::time_point now);

  TRegisterSink& FOwner;
  TLinkLiveness& FLiveness;
  THaldLink FLink;
  TPacketFramer FFramer;
  std::vector<std::uint8_t> FRead;
  std::vector<TFramedItem> FFramed;
  std::chrono::steady_clock::time_point FRateWindowStart;
  std::uint64_t FRateWindowCount = 0;
  std::jthread FThread;  // last: starts after everything above exists
};

}  // namespace halden
