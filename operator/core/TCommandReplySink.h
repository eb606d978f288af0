// What the command channel files its replies into and reports to. The driver
// implements it; the channel sees nothing else of the driver, so a test can
// run a channel against a stand-in.
#pragma once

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
  // The controller as a whole is judged hung (the polling channel's view):
  // a new command connection is held back from Connected meanwhile.
  virtual bool ControllerJudgedHung() const = 0;

 protected:
  ~TCommandReplySink() = default;
};

}  // namespace halden
