/*
 * Keeps a height value current in a shared memory block. The worker thread waits for a
 * notification or the fallback period, then calls Publish, which other threads may also call
 * directly. FMutex guards just the pending flag; the height itself goes out as one atomic store.
 */
#include "THaldShmThread.h"

#include <atomic>
#include <bit>

#include "StopAwareSleep.h"
#include "THaldLog.h"
#include "shm.h"
#include "system.h"

namespace halden {

TBlockAtExit BlockAtExitFor(const std::string& blockName) {
  return blockName == kProductionBlockName ? TBlockAtExit::Keep : TBlockAtExit::RemoveIfCreatedHere;
}

THaldShmThread::THaldShmThread(std::function<double()> heightSource, const std::string& blockName,
                               TBlockAtExit atExit)
    : FHeightSource(std::move(heightSource)), FName(blockName) {
  FBlock = TSharedBlock::OpenOrCreate(blockName, sizeof(THaldParamsShareMem), FError,
                                      atExit == TBlockAtExit::RemoveIfCreatedHere, kBlockShareGroup);
  if (FBlock) {
    // Stays null when the block could not be opened, which is what Publish tests.
    haldParamsInfoShareMem = static_cast<PHaldParamsShareMem>(FBlock->Data());
  } else {
    Log(TLogLevel::Warning, "shared block: " + FError + "; the height is not published");
  }
  FThread = std::jthread([this](std::stop_token stop) { Execute(stop); });
}

bool THaldShmThread::CreatedBlock() const { return FBlock && FBlock->CreatedHere(); }

// The thread is joined before the members go, so its last Publish can't write to a block already
// unmapped.
THaldShmThread::~THaldShmThread() {
  FThread.request_stop();
  if (FThread.joinable()) FThread.join();
}

void THaldShmThread::NotifyRegistersUpdated() {
  {
    std::lock_guard lock(FMutex);
    // A flag, not a count: several notifications before the thread wakes lead to one publication.
    FUpdatePending = true;
  }
  FWake.notify_one();
}

void THaldShmThread::Execute(std::stop_token stop) {
  platform::NameThisThread("HaldShmThread");
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(FMutex);
      // Woken by a register update or the stop; the time limit republishes a
      // height that changed without a notification.
      WaitUntilOrStop(FWake, lock, stop, std::chrono::steady_clock::now() + kPublishFallbackPeriod,
                      [this] { return FUpdatePending; });
      if (stop.stop_requested()) return;
      // Cleared before publishing, so a notification that arrives during Publish causes another
      // round.
      FUpdatePending = false;
    }
    Publish();
  }
}

void THaldShmThread::Publish() {
  if (haldParamsInfoShareMem == nullptr) return;
  // Runs without FMutex, possibly on two threads at once, so the height source must allow
  // concurrent calls.
  const float height = static_cast<float>(FHeightSource());
  // One aligned 4-byte store: a reader sees the old or the new value, never a mix.
  std::atomic_ref<std::uint32_t> word(*reinterpret_cast<std::uint32_t*>(haldParamsInfoShareMem));
  // The float's bits are stored unchanged: 12.5 becomes 0x41480000. Relaxed order is enough
  // because no other data is published along with this word.
  word.store(std::bit_cast<std::uint32_t>(height), std::memory_order_relaxed);
  FPublishCount.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace halden
