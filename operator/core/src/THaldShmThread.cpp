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

namespace {
std::string CutShort(const std::string& why) { return why + "; the height is not published until the block is whole"; }
}  // namespace

THaldShmThread::TSource THaldShmThread::HeightOnly(std::function<double()> heightSource) {
  return [height = std::move(heightSource)] {
    TLinkSnapshot snapshot;
    snapshot.heightMm = static_cast<float>(height());
    return snapshot;
  };
}

THaldShmThread::THaldShmThread(TSource source, const std::string& blockName, TBlockAtExit atExit)
    : FSource(std::move(source)), FName(blockName), FAtExit(atExit) {
  LookAfterBlocks();
  FThread = std::jthread([this](std::stop_token stop) { Execute(stop); });
}

bool THaldShmThread::CreatedBlock() const { return FCreated.load(); }

std::string THaldShmThread::Error() const {
  std::lock_guard lock(FErrorMutex);
  return FError;
}

THaldShmThread::~THaldShmThread() {
  FThread.request_stop();
  if (FThread.joinable()) FThread.join();
}

void THaldShmThread::WakeToLookAfterBlocks() {
  {
    std::lock_guard lock(FMutex);
    FUpdatePending = true;
  }
  FWake.notify_one();
}

void THaldShmThread::Execute(std::stop_token stop) {
  platform::NameThisThread("HaldShmThread");
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(FMutex);
      // Woken by a block found cut short, or the stop;
      // the time limit keeps the State block fresh while nothing arrives.
      WaitUntilOrStop(FWake, lock, stop, std::chrono::steady_clock::now() + kPublishPeriod,
                      [this] { return FUpdatePending; });
      if (stop.stop_requested()) return;
      FUpdatePending = false;
    }
    if (LookAfterBlocks()) Publish();
  }
}

void THaldShmThread::Trouble(const std::string& why) {
  FPublishing = false;
  {
    std::lock_guard lock(FErrorMutex);
    FError = why;
  }
  if (!FWarned) Log(TLogLevel::Warning, "shared block: " + why);
  FWarned = true;
}

bool THaldShmThread::LookAfterBlocks() {
  std::lock_guard lock(FWriteMutex);
  const auto now = std::chrono::steady_clock::now();
  if (!FPublishing && now < FNextTry) return false;
  const bool removeAtEnd = FAtExit == TBlockAtExit::RemoveIfCreatedHere;
  auto retryLater = [&](const std::string& why) {
    FNextTry = now + kRetryPeriod;
    Trouble(why);
    return false;
  };
  // A block whose name was removed (the first writer ended, made it and took
  // it along) is left for one made anew under the name.
  for (std::unique_ptr<TSharedBlock>* block : {&FBlock, &FStateBlock}) {
    std::string why;
    if (*block && !(*block)->StillNamed(why)) {
      if (FPublishing) Log(TLogLevel::Warning, "shared block: " + why + "; making it anew");
      FPublishing = false;
      block->reset();
    }
  }
  for (auto [block, name] : {std::pair{&FBlock, FName}, std::pair{&FStateBlock, StateName()}}) {
    if (*block) continue;
    std::string error;
    const std::size_t size = block == &FBlock ? sizeof(THaldParamsShareMem) : sizeof(THaldStateShareMem);
    *block = TSharedBlock::OpenOrCreate(name, size, error, removeAtEnd, kBlockShareGroup);
    if (!*block) return retryLater(error + "; the height is not published");
    if (block == &FBlock) FCreated = FBlock->CreatedHere();
  }
  for (TSharedBlock* block : {FBlock.get(), FStateBlock.get()}) {
    std::string holder;
    if (!block->TryHold(holder))
      return retryLater(block->Name() + " is written by " + holder +
                        "; this program publishes nothing into it until that one ends");
  }
  for (TSharedBlock* block : {FBlock.get(), FStateBlock.get()}) {
    std::string why;
    if (block->Intact(why)) continue;
    // Found while publishing: say why, and give the other program a
    // retry period before the block is made whole again.
    if (FPublishing || !FWarned) return retryLater(CutShort(why));
    std::string error;
    if (!block->Restore(error)) return retryLater(why + " and it cannot be restored yet: " + error);
  }
  if (!FPublishing) {
    // A block made anew, restored or left by a writer that died in an update
    // gets its version and an even sequence.
    auto* state = static_cast<THaldStateShareMem*>(FStateBlock->Data());
    std::atomic_ref<std::uint32_t>(state->version).store(kStateBlockVersion, std::memory_order_relaxed);
    std::atomic_ref<std::uint32_t> sequence(state->sequence);
    if (sequence.load() % 2 != 0) sequence.fetch_add(1, std::memory_order_release);
    if (FWarned) Log(TLogLevel::Notice, "shared block: publishing in " + FName + " again");
    FWarned = false;
    {
      std::lock_guard errorLock(FErrorMutex);
      FError.clear();
    }
    FPublishing = true;
  }
  return true;
}

void THaldShmThread::WriteState(const TLinkSnapshot& snapshot) {
  auto* state = static_cast<THaldStateShareMem*>(FStateBlock->Data());
  std::atomic_ref<std::uint32_t> sequence(state->sequence);
  const std::uint32_t before = sequence.load(std::memory_order_relaxed);
  sequence.store(before + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  std::atomic_ref<std::int32_t>(state->linkState).store(static_cast<std::int32_t>(snapshot.state),
                                                        std::memory_order_relaxed);
  std::atomic_ref<float>(state->heightMm).store(snapshot.heightMm, std::memory_order_relaxed);
  std::atomic_ref<std::uint64_t>(state->lastReplyUnixMs).store(snapshot.lastReplyUnixMs, std::memory_order_relaxed);
  sequence.store(before + 2, std::memory_order_release);
}

void THaldShmThread::Publish() {
  if (!FPublishing.load()) return;
  const TLinkSnapshot snapshot = FSource();
  {
    std::lock_guard lock(FWriteMutex);
    if (!FPublishing.load()) return;
    std::string why;
    if (!FBlock->Intact(why) || !FStateBlock->Intact(why)) {
      // The thread says why and looks after it; nothing is written meanwhile.
      FPublishing = false;
      std::lock_guard errorLock(FErrorMutex);
      FError = CutShort(why);
    } else {
      // One aligned 4-byte store: a reader sees the old or the new value, never a mix.
      std::atomic_ref<std::uint32_t> word(*static_cast<std::uint32_t*>(FBlock->Data()));
      word.store(std::bit_cast<std::uint32_t>(snapshot.heightMm), std::memory_order_relaxed);
      WriteState(snapshot);
      FPublishCount.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
  WakeToLookAfterBlocks();
}

}  // namespace halden
