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
#include "wait_until.h"

namespace halden {
namespace {

using namespace std::chrono_literals;
using test::WaitUntil;

// A lookup that answers what the test says, when the test says so.
struct ScriptedLookup {
  std::mutex mutex;
  std::condition_variable cv;
  bool released = true;
  std::string answer;  // empty: fails with "no such host"
  std::atomic<int> calls{0};

  // The lookup keeps the script alive: it may outlive the resolver.
  static THostResolver::TLookup Function(std::shared_ptr<ScriptedLookup> self) {
    return [self](const std::string&, std::string& error) {
      ++self->calls;
      std::unique_lock lock(self->mutex);
      self->cv.wait(lock, [&] { return self->released; });
      if (self->answer.empty()) error = "no such host";
      return self->answer;
    };
  }
  void Hold() {
    std::lock_guard lock(mutex);
    released = false;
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
    const auto t0 = std::chrono::steady_clock::now();
    const auto pending = resolver.PollResult();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 50ms);
    EXPECT_EQ(pending.address, "");
    EXPECT_EQ(pending.error, "") << "still looking";
    // Past the limit the name counts as failing while the lookup goes on.
    EXPECT_TRUE(WaitUntil([&] { return !resolver.PollResult().error.empty(); }, 5s));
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
  // Asked as often as a channel would ask (every few milliseconds).
  const auto end = std::chrono::steady_clock::now() + 2500ms;
  while (std::chrono::steady_clock::now() < end) {
    EXPECT_EQ(resolver.PollResult().address, "");
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_GE(lookup->calls, 2);
  EXPECT_LE(lookup->calls, 4);
  {
    std::lock_guard lock(messagesMutex);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0],
              std::pair(TLogLevel::Warning,
                        std::string("controller address plc.example does not resolve: no such host")));
  }
  // The name starts to resolve: one more message, with the address.
  lookup->Release("10.0.0.9");
  ASSERT_TRUE(WaitUntil([&] { return resolver.PollResult().address == "10.0.0.9"; }, 5s));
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
  const int first = lookup->calls;
  const auto end = std::chrono::steady_clock::now() + 1200ms;
  while (std::chrono::steady_clock::now() < end) {
    resolver.PollResult();
    std::this_thread::sleep_for(2ms);
  }
  // 10 + 20 + 40 + 80 ms, then every 80 ms: about 16 in 1.2 s; without the
  // back-off it would be over 100, and with it stuck at the first wait 120.
  EXPECT_LE(lookup->calls - first, 24);
  EXPECT_GE(lookup->calls - first, 6) << "lookups go on";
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

  resolver.AddressFailing(generation, 100ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(lookup->calls, 1) << "not unreachable long enough yet";

  lookup->Release("");  // the name fails for now
  std::this_thread::sleep_for(300ms);
  resolver.AddressFailing(generation, 400ms);
  ASSERT_TRUE(WaitUntil([&] { return lookup->calls == 2; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(resolver.PollResult().address, "127.0.0.3") << "a failed look again keeps the address";
  resolver.AddressFailing(generation, 500ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(lookup->calls, 2) << "at most once per interval";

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
