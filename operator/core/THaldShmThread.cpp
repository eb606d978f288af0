#include "THaldShmThread.h"

#include <pthread.h>

#include <atomic>
#include <bit>
#include <cstdio>

namespace halden {

THaldShmThread::THaldShmThread(std::function<double()> heightSource, const std::string& blockName)
    : heightSource_(std::move(heightSource)) {
  block_ = TSharedBlock::OpenOrCreate(blockName, sizeof(THaldParamsShareMem), error_);
  if (block_) {
    haldParamsInfoShareMem = static_cast<PHaldParamsShareMem>(block_->Data());
  } else {
    std::fprintf(stderr, "shared block: %s; the height is not published\n", error_.c_str());
  }
  thread_ = std::jthread([this](std::stop_token stop) { Execute(stop); });
}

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

std::uint64_t THaldShmThread::PublishCount() const {
  std::lock_guard lock(mutex_);
  return publishCount_;
}

void THaldShmThread::Execute(std::stop_token stop) {
  ::pthread_setname_np(::pthread_self(), "HaldShmThread");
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
  std::lock_guard lock(mutex_);
  ++publishCount_;
}

}  // namespace halden
