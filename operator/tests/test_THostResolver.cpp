// The controller address resolver with a lookup of the test's own, so a slow
// or failing resolver can be played without a network.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "THostResolver.h"
#include "link_test_support.h"

namespace halden {
namespace {

using namespace std::chrono_literals;
using test::HoldsUntil;
using test::WaitUntil;
using Clock = std::chrono::steady_clock;

// A lookup that answers what the test says, when the test says so.
struct ScriptedLookup {
  std::mutex mutex;
  std::condition_variable cv;
  bool released = true;
  std::string answer;  // empty: fails with "no such host"
  std::atomic<int> calls{0};
  std::vector<Clock::time_point> callTimes;  // under mutex

  // The lookup keeps the script alive: it may outlive the resolver.
  static THostResolver::TLookup Function(std::shared_ptr<ScriptedLookup> self) {
    return [self](const std::string&, std::string& error) {
      std::unique_lock lock(self->mutex);
      self->callTimes.push_back(Clock::now());
      ++self->calls;
      self->cv.wait(lock, [&] { return self->released; });
      if (self->answer.empty()) error = "no such host";
      return self->answer;
    };
  }
  void Hold() {
    std::lock_guard lock(mutex);
    released = false;
  }
  // Call i began at least this long after call i - 1 (i >= 1).
  Clock::duration GapBefore(std::size_t i) {
    std::lock_guard lock(mutex);
    return callTimes.at(i) - callTimes.at(i - 1);
  }
  Clock::time_point CallTime(std::size_t i) {
    std::lock_guard lock(mutex);
    return callTimes.at(i);
  }
  void Release(std::string result) {
    {
      std::lock_guard lock(mutex);
      answer = std::move(result);
      released = true;
    }
    cv.notify_all();
  }
};

TEST(THostResolver, DottedAddressNeedsNoLookup) {
  auto lookup = std::make_shared<ScriptedLookup>();
  THostResolver resolver(ScriptedLookup::Function(lookup), [](TLogLevel, const std::string&) {});
  resolver.SetHost("127.0.0.1");
  const auto result = resolver.PollResult();
  EXPECT_EQ(result.address, "127.0.0.1");
  EXPECT_EQ(result.error, "");
  EXPECT_EQ(lookup->calls, 0);
}

TEST(THostResolver, SlowLookupNeverHoldsUpTheCaller) {
  auto lookup = std::make_shared<ScriptedLookup>();
  lookup->Hold();
  {
    THostResolver resolver(ScriptedLookup::Function(lookup), [](TLogLevel, const std::string&) {});
    resolver.SetHost("plc.example");
    // The lookup is under way and held: a caller that waited for it would
    // never come back from these.
    ASSERT_TRUE(WaitUntil([&] { return lookup->calls == 1; }));
    const auto pending = resolver.PollResult();
    EXPECT_EQ(pending.address, "");
    EXPECT_EQ(pending.error, "") << "still looking";
    // Past the limit the name counts as failing while the lookup goes on.
    EXPECT_TRUE(WaitUntil([&] { return !resolver.PollResult().error.empty(); }, 3 * THostResolver::kLookupLimit));
    EXPECT_NE(resolver.PollResult().error.find("takes longer"), std::string::npos);
    lookup->Release("10.0.0.7");
    EXPECT_TRUE(WaitUntil([&] { return resolver.PollResult().address == "10.0.0.7"; }));
    EXPECT_EQ(lookup->calls, 1) << "no second lookup while the first one runs";
    lookup->Hold();
    resolver.SetHost("other.example");
  }
  // The resolver is gone while its lookup still runs: nothing waits for it,
  // and the lookup ends harmlessly once released.
  lookup->Release("");
}

TEST(THostResolver, FailedNameIsRetriedAboutOnceASecondAndReportedOnce) {
  auto lookup = std::make_shared<ScriptedLookup>();
  std::vector<std::pair<TLogLevel, std::string>> messages;
  std::mutex messagesMutex;
  THostResolver resolver(ScriptedLookup::Function(lookup), [&](TLogLevel level, const std::string& m) {
    std::lock_guard lock(messagesMutex);
    messages.emplace_back(level, m);
  });
  resolver.SetHost("plc.example");
  ASSERT_TRUE(WaitUntil([&] { return !resolver.PollResult().error.empty(); }));
  // Asked as often as a channel would ask (every 2 ms), until the retry,
  // which comes a retry wait after the first failure, has failed too.
  EXPECT_TRUE(HoldsUntil([&] { return resolver.PollResult().address.empty(); }, [&] { return lookup->calls >= 2; },
                         10 * THostResolver::kRetryAfter));
  ASSERT_GE(lookup->calls, 2);
  EXPECT_GE(lookup->GapBefore(1), THostResolver::kRetryAfter);
  {
    std::lock_guard lock(messagesMutex);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0],
              std::pair(TLogLevel::Warning,
                        std::string("controller address plc.example does not resolve: no such host")));
  }
  // The name starts to resolve: one more message, with the address.
  lookup->Release("10.0.0.9");
  ASSERT_TRUE(WaitUntil([&] { return resolver.PollResult().address == "10.0.0.9"; }, 10 * THostResolver::kRetryAfter));
  EXPECT_GE(lookup->GapBefore(2), 2 * THostResolver::kRetryAfter) << "the second failure in a row doubles the wait";
  resolver.PollResult();
  std::lock_guard lock(messagesMutex);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1],
            std::pair(TLogLevel::Notice, std::string("controller address plc.example resolves to 10.0.0.9")));
}

TEST(THostResolver, ChangingTheHostChangesTheGeneration) {
  THostResolver resolver({}, [](TLogLevel, const std::string&) {});
  const auto g0 = resolver.Generation();
  resolver.SetHost("127.0.0.1");
  const auto g1 = resolver.Generation();
  resolver.SetHost("127.0.0.1");
  EXPECT_EQ(resolver.Generation(), g1) << "the same address again is no change";
  resolver.SetHost("127.0.0.2");
  EXPECT_NE(resolver.Generation(), g1);
  EXPECT_NE(g1, g0);
}

// A name that keeps failing is looked up less and less often, up to the
// longest wait (here scaled down: 10 ms doubling to 80 ms).
TEST(THostResolver, FailingNameBacksOffUpToTheLongestWait) {
  auto lookup = std::make_shared<ScriptedLookup>();
  THostResolver::TTimes times;
  times.retryAfter = 10ms;
  times.retryAtMost = 80ms;
  THostResolver resolver(
      ScriptedLookup::Function(lookup), [](TLogLevel, const std::string&) {}, times);
  resolver.SetHost("plc.example");
  ASSERT_TRUE(WaitUntil([&] { return !resolver.PollResult().error.empty(); }));
  // Asked every 2 ms, as a channel would, until nine more lookups came.
  constexpr int kRetries = 9;
  ASSERT_TRUE(WaitUntil([&] {
    resolver.PollResult();
    return lookup->calls >= 1 + kRetries;
  })) << "lookups go on";
  // Each wait at least doubles the one before (10, 20, 40, 80 ms), then
  // stays at the longest: unbounded doubling would make the last one
  // 2.56 s, far beyond the generous ceiling (it only catches that).
  for (int i = 1; i <= kRetries; ++i) {
    const auto wait = std::min(times.retryAfter * (1 << (i - 1)), times.retryAtMost);
    EXPECT_GE(lookup->GapBefore(static_cast<std::size_t>(i)), wait) << "retry " << i;
  }
  EXPECT_LT(lookup->GapBefore(kRetries), 8 * times.retryAtMost) << "the wait keeps doubling past the longest";
}

// A name whose address stays unreachable is looked up again, at most once
// per interval; a look again that fails keeps the address in use.
TEST(THostResolver, UnreachableAddressOfANameIsLookedUpAgain) {
  auto lookup = std::make_shared<ScriptedLookup>();
  lookup->Release("127.0.0.3");
  THostResolver::TTimes times;
  times.lookAgainAfter = 300ms;
  THostResolver resolver(
      ScriptedLookup::Function(lookup), [](TLogLevel, const std::string&) {}, times);
  resolver.SetHost("plc.example");
  ASSERT_TRUE(WaitUntil([&] { return resolver.PollResult().address == "127.0.0.3"; }));
  const auto generation = resolver.Generation();
  ASSERT_EQ(lookup->calls, 1);

  // A lookup is started (and counted) within the call that starts it.
  resolver.AddressFailing(generation, 100ms);
  EXPECT_EQ(resolver.LookupsStarted(), 1u) << "not unreachable long enough yet";

  lookup->Release("");  // the name fails for now
  ASSERT_TRUE(WaitUntil([&] {
    resolver.AddressFailing(generation, 400ms);
    return lookup->calls == 2;
  }));
  EXPECT_GE(lookup->GapBefore(1), times.lookAgainAfter) << "looked again before the interval";
  // For half an interval after it, asked as a channel would: the failed look
  // again keeps the address, and no other starts.
  EXPECT_TRUE(HoldsUntil(
      [&] {
        resolver.AddressFailing(generation, 500ms);
        return resolver.LookupsStarted() == 2 && resolver.PollResult().address == "127.0.0.3";
      },
      [&] { return Clock::now() - lookup->CallTime(1) >= times.lookAgainAfter / 2; }))
      << "a failed look again keeps the address, and comes at most once per interval";

  lookup->Release("127.0.0.2");
  ASSERT_TRUE(WaitUntil([&] {
    resolver.AddressFailing(generation, 1s);
    return resolver.PollResult().address == "127.0.0.2";
  })) << "the controller moved: the new address is taken";
  resolver.AddressFailing(generation + 1, 1h);
  EXPECT_EQ(resolver.Generation(), generation) << "a look again is no change of host";
}

}  // namespace
}  // namespace halden
