// Receive buffers of the command channel. The channel copies a whole packet
// in under the buffer's lock; readers always get a whole copy.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>

#include "TCappedSignal.h"
#include "haldCmdDef.h"

namespace halden {

using TMonitorFrame = std::array<std::uint8_t, MonitorFrameSize>;
using TLcdFrame = std::array<std::uint8_t, LcdFrameSize>;
using TCaliTable = std::array<std::uint8_t, CaliTableSize>;

class TReceiveBuffers {
 public:
  TReceiveBuffers();

  TCappedSignal MonitorFrameReady;
  TCappedSignal LcdFrameReady;

  TMonitorFrame MonitorFrame() const;
  TLcdFrame LcdFrame() const;
  TCaliTable CaliCapTable() const;
  TCaliTable CaliPosTable() const;
  // One i32 entry of a table without copying the whole table; 0 outside 0..511.
  std::int32_t CaliCapEntry(int idx) const;
  std::int32_t CaliPosEntry(int idx) const;

  // The latest block and the command connection (its serial) it came on.
  TMonitorFrame MonitorFrame(std::uint64_t& connection) const;

  // Writer side (command channel only).
  void StoreMonitorFrame(const std::uint8_t* data, std::uint64_t connection);  // MonitorFrameSize bytes
  void StoreLcdFrame(const std::uint8_t* data);      // LcdFrameSize bytes
  void StoreCaliCapTable(const std::uint8_t* data);  // CaliTableSize bytes
  void StoreCaliPosTable(const std::uint8_t* data);  // CaliTableSize bytes
  // The first six bytes of the monitor buffer: what the next frame is matched against.
  std::array<std::uint8_t, 6> MonitorHeader() const;

 private:
  mutable std::mutex mutex_;
  TMonitorFrame monitor_{};
  std::uint64_t monitorConnection_ = 0;
  TLcdFrame lcd_{};
  TCaliTable caliCap_{};
  TCaliTable caliPos_{};
};

}  // namespace halden
