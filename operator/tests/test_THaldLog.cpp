// The core's one log: the line each level gives, the sink a program sets,
// and the core's parts logging through it at their levels (a block that
// cannot be made, a vision port that is taken and then frees, a name that
// does not resolve).
#ifndef _WIN32
#include <unistd.h>
#endif
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "THaldLog.h"
#include "THaldShmThread.h"
#include "TLogQueue.h"
#include "THostResolver.h"
#include "TVisionServerThread.h"
#include "wait_until.h"

namespace halden {
namespace {

using namespace std::chrono_literals;
using test::WaitUntil;

// Collects what reaches the sink while it is set.
class CollectedLog {
 public:
  CollectedLog()
      : scope_([this](TLogLevel level, const std::string& message) {
          std::lock_guard lock(mutex_);
          lines_.emplace_back(level, message);
        }) {}
  std::vector<std::pair<TLogLevel, std::string>> Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // The level of the first line that starts with `start`, if any came.
  std::optional<std::pair<TLogLevel, std::string>> Find(const std::string& start) const {
    for (const auto& line : Lines())
      if (line.second.starts_with(start)) return line;
    return std::nullopt;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<TLogLevel, std::string>> lines_;
  TScopedLogSink scope_;  // last: removed before the lines go
};

TEST(THaldLog, JournalPrefixIsTheLevelsPriority) {
  const struct {
    TLogLevel level;
    const char* journal;
  } cases[] = {{TLogLevel::Error, "<3>"},
               {TLogLevel::Warning, "<4>"},
               {TLogLevel::Notice, "<5>"},
               {TLogLevel::Info, "<6>"},
               {TLogLevel::Debug, "<7>"}};
  for (const auto& c : cases) {
    EXPECT_EQ(LogLine(c.level, "vision server: listening on 0.0.0.0:60001", true),
              std::string(c.journal) + "vision server: listening on 0.0.0.0:60001");
    EXPECT_EQ(LogLine(c.level, "vision server: listening on 0.0.0.0:60001", false),
              "vision server: listening on 0.0.0.0:60001")
        << "a terminal sees the message alone";
  }
  EXPECT_EQ(LogLine(TLogLevel::Error, "HaldenApp cannot start: first\nsecond", true),
            "<3>HaldenApp cannot start: first\n<3>second")
      << "every line of a message keeps its priority";
  EXPECT_TRUE(IsAtLeast(TLogLevel::Error, TLogLevel::Notice));
  EXPECT_TRUE(IsAtLeast(TLogLevel::Notice, TLogLevel::Notice));
  EXPECT_FALSE(IsAtLeast(TLogLevel::Info, TLogLevel::Notice));
}

TEST(THaldLog, WithoutASinkMessagesArePlainStderrLines) {
  testing::internal::CaptureStderr();
  Log(TLogLevel::Warning, "shared block: gone; the height is not published");
  Log(TLogLevel::Debug, "second");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "shared block: gone; the height is not published\nsecond\n");
}

#ifdef _WIN32
long ThisThreadId() { return 1; }
// Windows has no cheap look at another thread's state: the removal's own
// order (it returns only after the call ended) is what is checked there.
bool ThreadIsAsleep(long) { return true; }
#else
long ThisThreadId() { return static_cast<long>(::gettid()); }
// The state letter of /proc's stat line, after the name in parentheses.
bool ThreadIsAsleep(long id) {
  std::ifstream stat("/proc/self/task/" + std::to_string(id) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto nameEnd = line.rfind(')');
  return nameEnd != std::string::npos && nameEnd + 2 < line.size() &&
         (line[nameEnd + 2] == 'S' || line[nameEnd + 2] == 'D');
}
#endif

// Removing a sink waits for calls in progress: whatever the sink refers to
// (a status bar) may go right after.
TEST(THaldLog, RemovingTheSinkWaitsForACallInProgress) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> callEnded{false};
  SetLogSink([&](TLogLevel, const std::string&) {
    entered.set_value();
    released.wait();
    callEnded = true;
  });
  std::thread logger([] { Log(TLogLevel::Error, "from a worker"); });
  entered.get_future().wait();
  std::atomic<bool> removed{false};
  std::atomic<bool> endedBeforeRemoval{false};
  std::atomic<long> removerId{0};
  std::thread remover([&] {
    removerId = ThisThreadId();
    SetLogSink({});
    endedBeforeRemoval = callEnded.load();
    removed = true;
  });
  // The remover is asleep inside the removal (nothing else there sleeps)
  // or, wrongly, through it.
  ASSERT_TRUE(WaitUntil([&] { return removed || (removerId != 0 && ThreadIsAsleep(removerId)); }));
  EXPECT_FALSE(removed.load()) << "the sink was removed while a call was still in it";
  release.set_value();
  remover.join();
  logger.join();
  EXPECT_TRUE(callEnded.load());
  EXPECT_TRUE(removed.load());
  EXPECT_TRUE(endedBeforeRemoval.load()) << "the removal returned before the call in progress ended";
}

// A program sets its sink for the whole run and a narrower one for a while
// (the window's status bar): when the narrower one ends, the first is back.
TEST(THaldLog, ScopedSinksRestoreTheOneTheyReplaced) {
  CollectedLog outer;
  {
    CollectedLog inner;
    Log(TLogLevel::Notice, "to the inner");
    EXPECT_EQ(inner.Lines().size(), 1u);
  }
  Log(TLogLevel::Notice, "to the outer");
  ASSERT_EQ(outer.Lines().size(), 1u);
  EXPECT_EQ(outer.Lines()[0].second, "to the outer");
}

// Loggers on several threads never wait for one another: each call reaches
// the sink whole, none is lost.
TEST(THaldLog, ManyThreadsLogAtOnce) {
  CollectedLog log;
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 250; ++i)
        Log(TLogLevel::Info, "thread " + std::to_string(t) + " line " + std::to_string(i));
    });
  threads.clear();
  EXPECT_EQ(log.Lines().size(), 1000u);
}

// A writer stuck in its stream (stderr into a pipe nobody reads) holds up
// no one who logs: the queue takes what fits, drops and counts the rest, and
// once the writer has caught up says once how many went.
TEST(LogQueue, AStuckWriterHoldsUpNobodyAndTheLossIsSaidOnce) {
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  std::vector<std::string> written;
  TLogQueue queue(
      [&](TLogLevel, const std::string& line) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return released; });
        written.push_back(line);
        changed.notify_all();
      },
      4);
  const TLogSink sink = queue.Sink();
  for (int i = 0; i < 50; ++i) sink(TLogLevel::Info, "line " + std::to_string(i));
  // One line is in the writer's hands (or still queued), four more fit.
  EXPECT_GE(queue.Dropped(), 45u);
  EXPECT_LE(queue.Dropped(), 46u);
  const std::uint64_t dropped = queue.Dropped();
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
  const std::size_t kept = 50 - dropped;
  std::unique_lock lock(mutex);
  ASSERT_TRUE(changed.wait_for(lock, test::kPatience, [&] { return written.size() == kept + 1; }));
  // Which lines found room depends on when the writer took its first one;
  // those that did keep their order.
  int previous = -1;
  for (std::size_t i = 0; i < kept; ++i) {
    ASSERT_EQ(written[i].rfind("line ", 0), 0u) << written[i];
    const int number = std::stoi(written[i].substr(5));
    EXPECT_GT(number, previous) << "in order";
    previous = number;
  }
  EXPECT_EQ(written[kept], DroppedLinesMessage(dropped));
  lock.unlock();
  sink(TLogLevel::Info, "after");
  lock.lock();
  ASSERT_TRUE(changed.wait_for(lock, test::kPatience, [&] { return written.size() == kept + 2; }));
  EXPECT_EQ(written.back(), "after") << "the loss is said once, not again";
}

TEST(THaldLog, CorePartsLogThroughTheSinkAtTheirLevels) {
  CollectedLog log;
  {
    // A block name the system refuses: a warning, and the service runs on.
    THaldShmThread block([] { return 0.0; }, "no/such/block", TBlockAtExit::RemoveIfCreatedHere);
    EXPECT_FALSE(block.FileMappingSuccessFalg());
  }
  const auto shm = log.Find("shared block: ");
  ASSERT_TRUE(shm.has_value());
  EXPECT_EQ(shm->first, TLogLevel::Warning);
  EXPECT_TRUE(shm->second.ends_with("; the height is not published")) << shm->second;

  {
    // A vision port that is taken: an error; once it frees, a notice.
    const TVisionBackend backend{[] { return false; }, [](double) { return false; }, [] { return 0.0; }};
    auto taken = std::make_unique<TVisionServerThread>(backend, TVisionServerOptions{"127.0.0.1", 0});
    const std::uint16_t port = taken->Port();
    ASSERT_NE(port, 0);
    TVisionServerOptions options{"127.0.0.1", port};
    options.bindRetry = 50ms;
    TVisionServerThread server(backend, options);
    const std::string address = "127.0.0.1:" + std::to_string(port);
    const auto refused = log.Find("vision server: cannot listen on " + address + ": ");
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->first, TLogLevel::Error);
    EXPECT_TRUE(refused->second.ends_with("; trying again every 50 ms")) << refused->second;
    taken.reset();
    ASSERT_TRUE(WaitUntil([&] { return server.Listening(); }));
    ASSERT_TRUE(WaitUntil([&] { return log.Find("vision server: listening on " + address).has_value(); }));
    EXPECT_EQ(log.Find("vision server: listening on " + address)->first, TLogLevel::Notice);
  }

  {
    // A resolver without a log of its own reports through the sink.
    THostResolver resolver(
        [](const std::string&, std::string& error) {
          error = "no such host";
          return std::string();
        },
        {});
    resolver.SetHost("plc.example");
    ASSERT_TRUE(WaitUntil([&] {
      resolver.PollResult();
      return log.Find("controller address plc.example does not resolve: no such host").has_value();
    }));
    EXPECT_EQ(log.Find("controller address plc.example")->first, TLogLevel::Warning);
  }
}

}  // namespace
}  // namespace halden
