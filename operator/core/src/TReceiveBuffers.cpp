/*
 * Keeps the latest copy of each kind of received block, so that one thread can store while others
 * read. The Store methods overwrite a whole block under mutex_, and the getters return copies made
 * under the same lock, so a reader gets a complete block and never a mix of two. No history is
 * kept: a block that is not read before the next store is lost.
 */
#include "TReceiveBuffers.h"

#include <cstring>

namespace halden {

TReceiveBuffers::TReceiveBuffers() {
  // Preset header: length 1552 (packet number 0), kind 10 with the reply flag.
  WriteU32(monitor_.data(), static_cast<std::uint32_t>(MonitorFrameSize));
  // With Monitor at 10 the value is 10 | 256 = 266.
  WriteU16(monitor_.data() + 4, static_cast<std::uint16_t>(kind::Monitor | (1 << 8)));
}

TMonitorFrame TReceiveBuffers::MonitorFrame() const {
  std::lock_guard lock(mutex_);
  return monitor_;
}

TLcdFrame TReceiveBuffers::LcdFrame() const {
  std::lock_guard lock(mutex_);
  return lcd_;
}

TCaliTable TReceiveBuffers::CaliCapTable() const {
  std::lock_guard lock(mutex_);
  return caliCap_;
}

TCaliTable TReceiveBuffers::CaliPosTable() const {
  std::lock_guard lock(mutex_);
  return caliPos_;
}

namespace {
// Takes no lock itself, so the caller must hold mutex_ while the table is read.
std::int32_t TableEntry(const TCaliTable& table, int idx) {
  // A zero for a bad index looks the same as a stored zero.
  if (idx < 0 || idx >= static_cast<int>(CaliTableEntries)) return 0;
  // Entries are 4 bytes each behind an 8-byte head: index 3 is read at offset 20.
  return ReadI32(table.data() + 8 + 4 * idx);
}
}  // namespace

std::int32_t TReceiveBuffers::CaliCapEntry(int idx) const {
  std::lock_guard lock(mutex_);
  return TableEntry(caliCap_, idx);
}

std::int32_t TReceiveBuffers::CaliPosEntry(int idx) const {
  std::lock_guard lock(mutex_);
  return TableEntry(caliPos_, idx);
}

// Frame and connection number are read under one lock, so they belong to the same store.
TMonitorFrame TReceiveBuffers::MonitorFrame(std::uint64_t& connection) const {
  std::lock_guard lock(mutex_);
  connection = monitorConnection_;
  return monitor_;
}

// Copies monitor_.size() bytes without a length to check, so the caller must have received that
// many.
void TReceiveBuffers::StoreMonitorFrame(const std::uint8_t* data, std::uint64_t connection) {
  std::lock_guard lock(mutex_);
  std::memcpy(monitor_.data(), data, monitor_.size());
  monitorConnection_ = connection;
}

void TReceiveBuffers::StoreLcdFrame(const std::uint8_t* data) {
  std::lock_guard lock(mutex_);
  std::memcpy(lcd_.data(), data, lcd_.size());
}

void TReceiveBuffers::StoreCaliCapTable(const std::uint8_t* data) {
  std::lock_guard lock(mutex_);
  std::memcpy(caliCap_.data(), data, caliCap_.size());
}

void TReceiveBuffers::StoreCaliPosTable(const std::uint8_t* data) {
  std::lock_guard lock(mutex_);
  std::memcpy(caliPos_.data(), data, caliPos_.size());
}

std::array<std::uint8_t, 6> TReceiveBuffers::MonitorHeader() const {
  std::lock_guard lock(mutex_);
  std::array<std::uint8_t, 6> head{};
  std::memcpy(head.data(), monitor_.data(), head.size());
  return head;
}

}  // namespace halden
