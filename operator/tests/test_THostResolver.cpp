// The controller address resolver with a lookup of the test's own, so a slow
// or failing resolver can be played without a network.
#include "THostResolver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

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
  THostResolver resolver(ScriptedLookup::Function(lookup), [](const std::string&) {});
  resolver.SetHost("127.0.0.1");
  const auto result = resolver.Current();
  EXPECT_EQ(result.address, "127.0.0.1");
  EXPECT_EQ(result.error, "");
  EXPECT_EQ(lookup->calls, 0);
}

TEST(THostResolver, SlowLookupNeverHoldsUpTheCaller) {
  auto lookup = std::make_shared<ScriptedLookup>();
  lookup->Hold();
  {
    THostResolver resolver(ScriptedLookup::Function(lookup), [](const std::string&) {});
    resolver.SetHost("plc.example");
    const auto t0 = std::chrono::steady_clock::now();
    const auto pending = resolver.Current();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 50ms);
    EXPECT_EQ(pending.address, "");
    EXPECT_EQ(pending.error, "") << "still looking";
    // Past the limit the name counts as failing while the lookup goes on.
    EXPECT_TRUE(WaitUntil([&] { return !resolver.Current().error.empty(); }, 5s));
    EXPECT_NE(resolver.Current().error.find("takes longer"), std::string::npos);
    lookup->Release("10.0.0.7");
    EXPECT_TRUE(WaitUntil([&] { return resolver.Current().address == "10.0.0.7"; }));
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
  std::vector<std::string> messages;
  std::mutex messagesMutex;
  THostResolver resolver(ScriptedLookup::Function(lookup), [&](const std::string& m) {
    std::lock_guard lock(messagesMutex);
    messages.push_back(m);
  });
  resolver.SetHost("plc.example");
  ASSERT_TRUE(WaitUntil([&] { return !resolver.Current().error.empty(); }));
  // Asked as often as a channel would ask (every few milliseconds).
  const auto end = std::chrono::steady_clock::now() + 2500ms;
  while (std::chrono::steady_clock::now() < end) {
    EXPECT_EQ(resolver.Current().address, "");
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_GE(lookup->calls, 2);
  EXPECT_LE(lookup->calls, 4);
  {
    std::lock_guard lock(messagesMutex);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "controller address plc.example does not resolve: no such host");
  }
  // The name starts to resolve: one more message, with the address.
  lookup->Release("10.0.0.9");
  ASSERT_TRUE(WaitUntil([&] { return resolver.Current().address == "10.0.0.9"; }, 5s));
  resolver.Current();
  std::lock_guard lock(messagesMutex);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1], "controller address plc.example resolves to 10.0.0.9");
}

TEST(THostResolver, ChangingTheHostChangesTheGeneration) {
  THostResolver resolver({}, [](const std::string&) {});
  const auto g0 = resolver.Generation();
  resolver.SetHost("127.0.0.1");
  const auto g1 = resolver.Generation();
  resolver.SetHost("127.0.0.1");
  EXPECT_EQ(resolver.Generation(), g1) << "the same address again is no change";
  resolver.SetHost("127.0.0.2");
  EXPECT_NE(resolver.Generation(), g1);
  EXPECT_NE(g1, g0);
}

}  // namespace
}  // namespace halden
