// THaldShmThread: publishes the current Z height (millimetres, single
// precision) in the 4-byte shared block "HaldParams" for other local
// programs. The height comes from a source function (the driver's GetCurZ).
// The driver publishes each fresh register reply on the polling thread
// (Publish); this thread republishes at least every kPublishFallbackPeriod
// and whenever NotifyRegistersUpdated asks.
//
// The production block is never removed: a reader that opened it once (a
// robot program) must find the same block again after this program restarts,
// and a second instance must not remove the block under the first.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>


namespace halden {

class TSharedBlock;  // the platform's shared block

// The content of the block.
struct THaldParamsShareMem {
  float curZPos;  // millimetres, little-endian IEEE 754 single precision
};
static_assert(sizeof(THaldParamsShareMem) == 4);
using PHaldParamsShareMem = THaldParamsShareMem*;

inline constexpr const char* kProductionBlockName = "HaldParams";
// The group of the service's own user; operators who join it publish into
// the same block as the service, in turns (the block is group-writable).
inline constexpr const char* kBlockShareGroup = "haldenapp";

enum class TBlockAtExit { Keep, RemoveIfCreatedHere };
// The production block is kept; a block of another name (a test's) is
// removed at the end when this program made it.
TBlockAtExit BlockAtExitFor(const std::string& blockName);

class THaldShmThread {
 public:
  static constexpr std::chrono::milliseconds kPublishFallbackPeriod{1000};

  // blockName without a leading slash, e.g. "HaldParams". When the block
  // cannot be made the thread still runs, publishing nothing.
  THaldShmThread(std::function<double()> heightSource, const std::string& blockName)
      : THaldShmThread(std::move(heightSource), blockName, BlockAtExitFor(blockName)) {}
  THaldShmThread(std::function<double()> heightSource, const std::string& blockName, TBlockAtExit atExit);
  ~THaldShmThread();  // stops the thread, unmaps, removes the block as atExit says
  THaldShmThread(const THaldShmThread&) = delete;
  THaldShmThread& operator=(const THaldShmThread&) = delete;

  // Wakes the thread to publish the height now.
  void NotifyRegistersUpdated();
  // Publishes the height on the caller's thread: one 4-byte store.
  void Publish();

  bool FileMappingSuccessFalg() const { return FBlock != nullptr; }
  bool CreatedBlock() const;
  const std::string& Error() const { return FError; }
  std::string Name() const { return FName; }                           // as given, without the leading slash
  std::uint64_t PublishCount() const { return FPublishCount.load(); }  // writes so far

 private:
  void Execute(std::stop_token stop);

  std::function<double()> FHeightSource;
  const std::string FName;
  std::string FError;
  std::unique_ptr<TSharedBlock> FBlock;
  PHaldParamsShareMem haldParamsInfoShareMem = nullptr;
  mutable std::mutex FMutex;
  std::condition_variable_any FWake;
  bool FUpdatePending = true;  // publish once at start
  std::atomic<std::uint64_t> FPublishCount{0};
  std::jthread FThread;  // last: started when everything above exists
};

}  // namespace halden
