// The Windows driver and vision server against the Linux halden-sim with one
// of its faults, under Wine (run-wine-attack starts the simulator and names
// its port and fault): the link's invariants hold on Windows as on Linux.
// Run without that set-up, every test is skipped.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "link_test_support.h"
#include "loopback_client.h"
#include "shared_block_reader.h"
#include "uHaldenDrv.h"
#include "vision_test_support.h"

namespace halden {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using test::TLoopbackClient;
using test::VisionExchange;
using test::WaitUntil;

struct TAttack {
  std::uint16_t port = 0;
  std::string fault;  // the simulator's options, as run-wine-attack passed them
  int hangAfterMs = 0;
};

TAttack FromEnvironment() {
  TAttack a;
  if (const char* p = std::getenv("HALDEN_ATTACK_PORT")) a.port = static_cast<std::uint16_t>(std::atoi(p));
  if (const char* f = std::getenv("HALDEN_ATTACK_FAULT")) a.fault = f;
  if (const char* h = std::getenv("HALDEN_ATTACK_HANG_MS")) a.hangAfterMs = std::atoi(h);
  return a;
}

#define REQUIRE_ATTACK(a) \
  if ((a).port == 0) GTEST_SKIP() << "run by run-wine-attack against a Linux halden-sim"

// Each silent client's flood: requests it sends and never reads the replies to.
constexpr int kFloodRequests = 200;

std::string Flood() {
  std::string s;
  for (int i = 0; i < kFloodRequests; ++i) s += json{{"CheckoutNum", 8888}, {"CMDID", 2}}.dump() + "#Height";
  return s;
}

// Vision clients that send a flood and never read their replies, with a
// small receive buffer so that their connections fill up at once.
std::vector<std::unique_ptr<TLoopbackClient>> SilentClients(std::uint16_t port, int count) {
  std::vector<std::unique_ptr<TLoopbackClient>> clients;
  const std::string flood = Flood();
  for (int i = 0; i < count; ++i) {
    clients.push_back(std::make_unique<TLoopbackClient>(port, 2048));
    clients.back()->Send(flood);
  }
  return clients;
}

// Waits until the server has worked through the silent clients' floods,
// witnessed on a connection made after them: the server serves every client
// on one thread, a few KiB of each ready one per pass (4 KiB today), so a
// reply proves that the pass before the one that read its request is over.
// A flood of F bytes is read within ceil(F / 4 KiB) passes; one marker
// exchange more than that, and every flood has been read and answered. (Were
// the share smaller, measuring would begin while floods are still answered:
// slower replies, but the bounds below only catch a hang, so the verdict
// stays.) Nothing comes back to the marker when the server is stuck on them.
::testing::AssertionResult FloodsServed(THaldenDrv& driver, TLoopbackClient& marker, std::size_t silentCount,
                                        std::chrono::milliseconds replyLimit) {
  if (!WaitUntil([&] { return driver.VisionStatus()->clients == silentCount + 1; }, replyLimit))
    return ::testing::AssertionFailure() << "the server did not list the silent clients and the marker";
  const std::size_t passes = (Flood().size() + 4095) / 4096;
  const json request{{"CheckoutNum", 8888}, {"CMDID", 2}};
  for (std::size_t i = 0; i <= passes; ++i) {
    if (!VisionExchange(marker, request, replyLimit).is_object())
      return ::testing::AssertionFailure() << "no reply to marker " << i << " behind the floods";
  }
  return ::testing::AssertionSuccess();
}

// While the controller misbehaves: every request gets a reply, a height or
// "not connected", and none waits on the controller or on clients that never
// read. A server held up by a hung or stalled controller would answer only
// once the link gives up on it, after its silence limit; one held up by a
// client that does not read would not answer at all. So half the silence
// limit bounds each reply: only such a hang reaches it, whatever the machine.
TEST(AgainstLinuxSim, VisionClientsAreServedPromptlyAndHonestly) {
  const TAttack attack = FromEnvironment();
  REQUIRE_ATTACK(attack);
  const THaldenDrvConfig config = test::VisionDriverConfig(attack.port, "HaldParamsAttack");
  const auto hangBound = config.linkTimes.silenceLimit / 2;
  const auto replyLimit = 10 * config.linkTimes.silenceLimit;
  THaldenDrv driver(config);
  ASSERT_TRUE(driver.VisionStatus().has_value());
  const std::uint16_t visionPort = driver.VisionStatus()->port;
  auto silent = SilentClients(visionPort, 20);
  // Their 4000 requests are served first (which takes Wine a few hundred
  // milliseconds); what is measured is the wait beside clients that never read.
  TLoopbackClient active(visionPort);
  ASSERT_TRUE(FloodsServed(driver, active, silent.size(), replyLimit));
  const json request{{"CheckoutNum", 8888}, {"CMDID", 2}};
  std::chrono::microseconds slowest{0};
  std::vector<long long> times;
  int heights = 0, notConnected = 0;
  // Requests go on for a while, 20 ms apart, so that they meet the fault as
  // it unfolds (a hang after three seconds, closes after twenty commands).
  const auto until = std::chrono::steady_clock::now() + 4s;
  while (std::chrono::steady_clock::now() < until) {
    const auto t0 = std::chrono::steady_clock::now();
    const json reply = VisionExchange(active, request, replyLimit);
    const auto took =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
    slowest = std::max(slowest, took);
    times.push_back(took.count());
    ASSERT_TRUE(reply.is_object()) << "every request gets a reply";
    if (reply["CMDID"] == 2)
      ++heights;
    else if (reply["CMDID"] == 10 && reply["Zpos"] == 0)
      ++notConnected;
    else
      FAIL() << reply.dump();
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_LT(slowest, hangBound) << "a vision client waited on the controller or on clients that never read";
  std::cout << "vision clients still connected: " << driver.VisionStatus()->clients << "\n";
  std::cout << "fault '" << attack.fault << "': " << heights << " heights, " << notConnected
            << " not connected, slowest reply " << slowest.count() << " us, command channel '"
            << driver.CommandStatus().detail << "', polling '" << driver.PollingStatus().detail << "'\n";
  std::sort(times.begin(), times.end());
  if (!times.empty()) std::cout << "median reply " << times[times.size() / 2] << " us\n";
}

// A controller that hangs with its connections open: once the link's silence
// limit has passed (and a reconnection with it), every request gets "not
// connected" and the last height is never served as current.
//
// What waiting on it costs is printed as a figure, as a benchmark would, not
// bounded: the CPU time of an idle process under Wine depends on the machine
// (Wine's own cost, the cores, what else runs beside it), so a bound per
// second of waiting would judge the machine, and the idle link exposes no
// count of its own events to bound the cost of each. The figure, taken with
// twenty silent clients holding unsent replies, is where a busy loop shows:
// under 0.1 s in 2 s when idle, most of the 2 s for a spinning thread.
TEST(AgainstLinuxSim, HungControllerIsNotServedAsCurrent) {
  const TAttack attack = FromEnvironment();
  REQUIRE_ATTACK(attack);
  if (attack.hangAfterMs == 0) GTEST_SKIP() << "the simulator does not hang in this run";
  const auto start = std::chrono::steady_clock::now();
  const THaldenDrvConfig config = test::VisionDriverConfig(attack.port, "HaldParamsAttack");
  const auto silenceLimit = config.linkTimes.silenceLimit;
  const auto replyLimit = 10 * silenceLimit;
  THaldenDrv driver(config);
  ASSERT_TRUE(WaitUntil([&] { return driver.IsConnected(); }, replyLimit));
  TLoopbackClient client(driver.VisionStatus()->port);
  const json request{{"CheckoutNum", 8888}, {"CMDID", 2}};
  // The simulator hangs hangAfterMs after its start, a little before ours.
  const auto hungBy = start + std::chrono::milliseconds(attack.hangAfterMs);
  ASSERT_TRUE(WaitUntil([&] { return VisionExchange(client, request, replyLimit)["CMDID"] == 10; },
                        2 * replyLimit));
  // The silence limit, a reconnection as long again, and half of it to spare.
  EXPECT_LT(std::chrono::steady_clock::now() - hungBy, 5 * silenceLimit / 2);
  EXPECT_FALSE(driver.IsConnected());
  for (int i = 0; i < 20; ++i) {
    const json reply = VisionExchange(client, request, replyLimit);
    EXPECT_EQ(reply["CMDID"], 10) << "a hung controller's last height must not come back as current";
    EXPECT_EQ(reply["Zpos"], 0);
  }
  auto silent = SilentClients(driver.VisionStatus()->port, 20);
  ASSERT_TRUE(FloodsServed(driver, client, silent.size(), replyLimit));
  const double cpuBefore = test::ProcessCpuSeconds();
  std::this_thread::sleep_for(2s);  // the figure's window
  const double cpu = test::ProcessCpuSeconds() - cpuBefore;
  EXPECT_EQ(VisionExchange(client, request, replyLimit)["CMDID"], 10) << "still served, still not connected";
  std::cout << "hung controller: " << cpu << " s CPU in 2 s of waiting\n";
}

}  // namespace
}  // namespace halden
