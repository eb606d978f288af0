// THaldShmThread: publishes the current Z height (millimetres, single
// precision) in the 4-byte shared block "HaldParams" for other local
// programs, and beside it the 24-byte block "HaldParamsState", which says
// whether that height is current (see docs/protocol.md). Both come from a
// source function (the driver's LinkSnapshot). The driver publishes each
// fresh register reply on the polling thread (Publish); this thread
// republishes at least every kPublishPeriod and looks after the blocks: one
// that cannot be made or reserved, one that another program cuts short and
// one that another writer holds are each warned about once, and published
// into again as soon as they can be.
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

#include "TLinkSnapshot.h"

namespace halden {

class TSharedBlock;  // the platform's shared block

// The content of the block.
struct THaldParamsShareMem {
  float curZPos;  // millimetres, little-endian IEEE 754 single precision
};
static_assert(sizeof(THaldParamsShareMem) == 4);
using PHaldParamsShareMem = THaldParamsShareMem*;

// The State block beside it, little-endian. A reader takes the sequence,
// the fields, then the sequence again, and retries while it is odd (an
// update is under way) or changed.
struct THaldStateShareMem {
  std::uint32_t version;          // kStateBlockVersion
  std::uint32_t sequence;         // odd while being updated; +2 per update
  std::int32_t linkState;         // THeightLinkState: 0 live, 1 no reply for 1 s or more, 2 not connected
  float heightMm;                 // the value HaldParams holds
  std::uint64_t lastReplyUnixMs;  // last whole register reply, ms since the Unix epoch; 0 = none yet
};
static_assert(sizeof(THaldStateShareMem) == 24);
inline constexpr std::uint32_t kStateBlockVersion = 1;
inline constexpr const char* kStateBlockSuffix = "State";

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
  // The State block is rewritten at least this often.
  static constexpr std::chrono::milliseconds kPublishPeriod{100};
  // A block that cannot be made, held or restored is tried again this often.
  static constexpr std::chrono::milliseconds kRetryPeriod{1000};

  using TSource = std::function<TLinkSnapshot()>;
  // blockName without a leading slash, e.g. "HaldParams". When the block
  // cannot be made the thread still runs, publishing nothing until it can.
  THaldShmThread(TSource source, const std::string& blockName)
      : THaldShmThread(std::move(source), blockName, BlockAtExitFor(blockName)) {}
  THaldShmThread(TSource source, const std::string& blockName, TBlockAtExit atExit);
  // A height with no link behind it (tools, tests): the State block says
  // "not connected" beside it.
  THaldShmThread(std::function<double()> heightSource, const std::string& blockName)
      : THaldShmThread(HeightOnly(std::move(heightSource)), blockName) {}
  THaldShmThread(std::function<double()> heightSource, const std::string& blockName, TBlockAtExit atExit)
      : THaldShmThread(HeightOnly(std::move(heightSource)), blockName, atExit) {}
  ~THaldShmThread();  // stops the thread, unmaps, removes the blocks as atExit says
  THaldShmThread(const THaldShmThread&) = delete;
  THaldShmThread& operator=(const THaldShmThread&) = delete;

  // Publishes on the caller's thread: the height in one 4-byte store, the
  // State block under its sequence. Nothing while the blocks are not usable.
  void Publish();

  // Publishing: both blocks made, held by this writer and whole.
  bool FileMappingSuccessFalg() const { return FPublishing.load(); }
  bool CreatedBlock() const;
  std::string Error() const;  // why nothing is published; empty while publishing
  std::string Name() const { return FName; }                           // as given, without the leading slash
  std::string StateName() const { return FName + kStateBlockSuffix; }  // the State block's
  std::uint64_t PublishCount() const { return FPublishCount.load(); }  // writes so far

 private:
  static TSource HeightOnly(std::function<double()> heightSource);
  void Execute(std::stop_token stop);
  // Makes, holds and checks the blocks; true when they can be published into.
  bool LookAfterBlocks();
  // Not publishing, for this reason: warned once until publishing again.
  void Trouble(const std::string& why);
  void WriteState(const TLinkSnapshot& snapshot);
  // Wakes the thread to look after a block that Publish found cut short.
  void WakeToLookAfterBlocks();

  TSource FSource;
  const std::string FName;
  const TBlockAtExit FAtExit;
  mutable std::mutex FErrorMutex;
  std::string FError;
  bool FWarned = false;  // thread only (and the constructor before it)
  std::chrono::steady_clock::time_point FNextTry{};
  std::mutex FWriteMutex;  // one writer at a time; guards the blocks
  std::unique_ptr<TSharedBlock> FBlock;
  std::unique_ptr<TSharedBlock> FStateBlock;
  std::atomic<bool> FCreated{false};
  std::atomic<bool> FPublishing{false};
  mutable std::mutex FMutex;
  std::condition_variable_any FWake;
  bool FUpdatePending = true;  // publish once at start
  std::atomic<std::uint64_t> FPublishCount{0};
  std::jthread FThread;  // last: started when everything above exists
};

}  // namespace halden
