// TLogQueue: hands log lines to a writer on a thread of its own, so that a
// stream nobody reads (stderr into a full pipe) holds up that thread alone,
// never a worker, the vision port or the user-interface thread. The queue is
// bounded; what does not fit is dropped and counted, and once the writer has
// caught up it says how many lines were lost, once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

#include "THaldLog.h"

namespace halden {

class TLogQueue {
 public:
  static constexpr std::size_t kDefaultCapacity = 4096;  // lines
  // How long the end waits for the writer to put out what is queued; a
  // writer that is stuck is left behind (the program ends all the same).
  static constexpr std::chrono::milliseconds kDrainAtEnd{1000};

  explicit TLogQueue(TLogSink write, std::size_t capacity = kDefaultCapacity);
  ~TLogQueue();
  TLogQueue(const TLogQueue&) = delete;
  TLogQueue& operator=(const TLogQueue&) = delete;

  // A sink that queues and returns at once; valid while this object lives.
  TLogSink Sink();
  std::uint64_t Dropped() const;  // lines dropped so far

 private:
  struct TState;  // shared with the writer thread, which may outlive this object
  std::shared_ptr<TState> state_;
  std::thread writer_;
};

// What the writer says after lines were dropped.
std::string DroppedLinesMessage(std::uint64_t count);

}  // namespace halden
