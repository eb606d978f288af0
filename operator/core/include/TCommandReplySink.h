// What the command channel files its replies into and reports to. The driver
// implements it; the channel sees nothing else of the driver, so a test can
// run a channel against a stand-in.
#pragma once

#include <chrono>
#include <cstdint>

#include "TReceiveBuffers.h"

namespace halden {

class TCommandReplySink {
 public:
  // Monitor frames, display images and calibration tables.
  virtual TReceiveBuffers& Buffers() = 0;
  // The periodic version report and the self-capacitance reply.
  virtual void SetSvnversion(int v) = 0;
  virtual void SetCapSelf(int v) = 0;
  virtual void SetCapRange(int v) = 0;
  // A display image was filed (after its buffer and signal).
  virtual void LcdFiled() = 0;
  // The channel made a new connection, counted by its link's serial.
  virtual void CommandConnected(std::uint64_t connection) = 0;
  // The connection is given up as dead (the controller acknowledged nothing
  // sent on it, or answers nothing at all, for a silence limit): what went
  // out on it after `allAcknowledgedAt` may never have arrived.
  virtual void CommandLost(std::uint64_t connection, std::chrono::steady_clock::time_point allAcknowledgedAt) = 0;

 protected:
  ~TCommandReplySink() = default;
};

}  // namespace halden
