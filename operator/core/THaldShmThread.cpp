#include "THaldShmThread.h"

#include <atomic>
#include <bit>
#include <cstdio>

#include "shm.h"
#include "system.h"

namespace halden {

TBlockAtExit BlockAtExitFor(const std::string& blockName) {
  return blockName == ProductionBlockName ? TBlockAtExit::Keep : TBlockAtExit::RemoveIfCreatedHere;
}

THaldShmThread::THaldShmThread(std::function<double()> heightSource, const std::string& blockName,
                               TBlockAtExit atExit)
    : heightSource_(std::move(heightSource)), name_(blockName) {
  block_ = TSharedBlock::OpenOrCreate(blockName, sizeof(THaldParamsShareMem), error_,
                                      atExit == TBlockAtExit::RemoveIfCreatedHere, BlockShareGroup);
  if (block_) {
    haldParamsInfoShareMem = static_cast<PHaldParamsShareMem>(block_->Data());
  } else {
    std::fprintf(stderr, "shared block: %s; the height is not published\n", error_.c_str());
  }
  thread_ = std::jthread([this](std::stop_token stop) { Execute(stop); });
}

bool THaldShmThread::CreatedBlock() const { return block_ && block_->CreatedHere(); }

THaldShmThread::~THaldShmThread() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void THaldShmThread::NotifyRegistersUpdated() {
  {
    std::lock_guard lock(mutex_);
    updatePending_ = true;
  }
  wake_.notify_one();
}

void THaldShmThread::Execute(std::stop_token stop) {
  platform::NameThisThread("HaldShmThread");
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(mutex_);
      // Woken by a register update or the stop; the time limit republishes a
      // height that changed without a notification.
      wake_.wait_for(lock, stop, PublishFallbackPeriod, [this] { return updatePending_; });
      if (stop.stop_requested()) return;
      updatePending_ = false;
    }
    Publish();
  }
}

void THaldShmThread::Publish() {
  if (haldParamsInfoShareMem == nullptr) return;
  const float height = static_cast<float>(heightSource_());
  // One aligned 4-byte store: a reader sees the old or the new value, never a mix.
  std::atomic_ref<std::uint32_t> word(*reinterpret_cast<std::uint32_t*>(haldParamsInfoShareMem));
  word.store(std::bit_cast<std::uint32_t>(height), std::memory_order_relaxed);
  publishCount_.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace halden
