// THaldShmThread: publishes the current Z height (millimetres, single
// precision) in the 4-byte shared block "HaldParams" for other local
// programs. It writes when the driver reports fresh registers, and at the
// latest every PublishFallbackPeriod otherwise.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "shm_platform.h"
#include "uHaldenDrv.h"

namespace halden {

// The content of the block.
struct THaldParamsShareMem {
  float curZPos;  // millimetres, little-endian IEEE 754 single precision
};
static_assert(sizeof(THaldParamsShareMem) == 4);
using PHaldParamsShareMem = THaldParamsShareMem*;

class THaldShmThread {
 public:
  static constexpr std::chrono::milliseconds PublishFallbackPeriod{50};

  THaldShmThread(THaldenDrv& owner, const THaldenDrvConfig& config)
      : THaldShmThread([&owner] { return owner.GetCurZ(); }, config.shmName) {}
  // blockName without a leading slash, e.g. "HaldParams". When the block
  // cannot be made the thread still runs, publishing nothing.
  THaldShmThread(std::function<double()> heightSource, const std::string& blockName);
  ~THaldShmThread();  // stops the thread, unmaps, removes the block if made here
  THaldShmThread(const THaldShmThread&) = delete;
  THaldShmThread& operator=(const THaldShmThread&) = delete;

  // Wakes the thread to publish the height now (called after register updates).
  void NotifyRegistersUpdated();

  bool FileMappingSuccessFalg() const { return block_ != nullptr; }
  bool CreatedBlock() const { return block_ && block_->CreatedHere(); }
  const std::string& Error() const { return error_; }
  std::uint64_t PublishCount() const;  // writes so far, for tests of idle behaviour

 private:
  void Execute(std::stop_token stop);
  void Publish();

  std::function<double()> heightSource_;
  std::string error_;
  std::unique_ptr<TSharedBlock> block_;
  PHaldParamsShareMem haldParamsInfoShareMem = nullptr;
  mutable std::mutex mutex_;
  std::condition_variable_any wake_;
  bool updatePending_ = true;  // publish once at start
  std::uint64_t publishCount_ = 0;
  std::jthread thread_;  // last: started when everything above exists
};

}  // namespace halden
