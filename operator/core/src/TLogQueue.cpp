/*
 * Keeps logging threads from waiting on a slow sink: the function from Sink queues lines up to a
 * capacity, and one writer thread passes them on in order. A line that finds the queue full is
 * dropped and counted, and the writer reports the loss once it has caught up. One mutex guards the
 * shared state but is released during each write.
 */
#include "TLogQueue.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace halden {

std::string DroppedLinesMessage(std::uint64_t count) {
  return "log: " + std::to_string(count) + (count == 1 ? " line" : " lines") +
         " dropped while the log's reader did not keep up";
}

struct TLogQueue::TState {
  TLogSink write;
  std::size_t capacity;
  std::mutex mutex;
  std::condition_variable wake;     // a line came, or the end
  std::condition_variable drained;  // the writer has nothing left
  std::deque<std::pair<TLogLevel, std::string>> lines;
  std::uint64_t dropped = 0;       // in all
  std::uint64_t droppedUnsaid = 0;  // not yet said
  // Set while a line taken from the queue is being written, so that an empty queue alone does not
  // pass for finished work.
  bool writing = false;
  bool stopping = false;

  void Run() {
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return stopping || !lines.empty(); });
      if (lines.empty()) {
        // Stopping counts only with an empty queue, so lines already queued are still written.
        if (stopping) return;
        continue;
      }
      auto [level, text] = std::move(lines.front());
      lines.pop_front();
      writing = true;
      lock.unlock();
      write(level, text);
      lock.lock();
      writing = false;
      // Caught up: the loss is said once, after the lines that did fit.
      if (lines.empty() && droppedUnsaid > 0) {
        // Taken and zeroed under the lock; lines dropped during the write below go into the next
        // message.
        const std::uint64_t count = std::exchange(droppedUnsaid, 0);
        writing = true;
        lock.unlock();
        write(TLogLevel::Warning, DroppedLinesMessage(count));
        lock.lock();
        writing = false;
      }
      if (lines.empty()) drained.notify_all();
    }
  }
};

TLogQueue::TLogQueue(TLogSink write, std::size_t capacity) : state_(std::make_shared<TState>()) {
  state_->write = std::move(write);
  // With a capacity of 0 the sink would drop every line.
  state_->capacity = capacity > 0 ? capacity : 1;
  // The thread's own share of the state is what lets the destructor detach it.
  writer_ = std::thread([state = state_] { state->Run(); });
}

TLogQueue::~TLogQueue() {
  bool caughtUp = false;
  {
    std::unique_lock lock(state_->mutex);
    caughtUp = state_->drained.wait_for(lock, kDrainAtEnd, [&] {
      return state_->lines.empty() && !state_->writing && state_->droppedUnsaid == 0;
    });
    state_->stopping = true;
  }
  state_->wake.notify_all();
  // A writer stuck in its stream keeps what it shares alive by itself.
  if (caughtUp)
    writer_.join();
  else
    writer_.detach();
}

TLogSink TLogQueue::Sink() {
  // Holds a plain pointer, so it must not be called once the queue is gone.
  return [state = state_.get()](TLogLevel level, const std::string& message) {
    {
      std::lock_guard lock(state->mutex);
      if (state->lines.size() >= state->capacity) {
        ++state->dropped;
        ++state->droppedUnsaid;
        return;
      }
      state->lines.emplace_back(level, message);
    }
    state->wake.notify_one();
  };
}

std::uint64_t TLogQueue::Dropped() const {
  std::lock_guard lock(state_->mutex);
  return state_->dropped;
}

}  // namespace halden
