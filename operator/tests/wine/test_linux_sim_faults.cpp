// The Windows driver and vision server against the Linux halden-sim with one
// of its faults, under Wine (run-wine-attack starts the simulator and names
// its port and fault): the link's invariants hold on Windows as on Linux.
// Run without that set-up, every test is skipped.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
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

// Vision clients that send requests and never read their replies, with a
// small receive buffer so that their connections fill up at once.
std::vector<std::unique_ptr<TLoopbackClient>> SilentClients(std::uint16_t port, int count) {
  std::vector<std::unique_ptr<TLoopbackClient>> clients;
  const std::string flood = [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += json{{"CheckoutNum", 8888}, {"CMDID", 2}}.dump() + "#Height";
    return s;
  }();
  for (int i = 0; i < count; ++i) {
    clients.push_back(std::make_unique<TLoopbackClient>(port, 2048));
    clients.back()->Send(flood);
  }
  return clients;
}

// While the controller misbehaves: every request gets a reply, a height or
// "not connected", and each comes quickly although many clients never read.
TEST(AgainstLinuxSim, VisionClientsAreServedPromptlyAndHonestly) {
  const TAttack attack = FromEnvironment();
  REQUIRE_ATTACK(attack);
  THaldenDrv driver(test::VisionDriverConfig(attack.port, "HaldParamsAttack"));
  ASSERT_TRUE(driver.VisionStatus().has_value());
  const std::uint16_t visionPort = driver.VisionStatus()->port;
  auto silent = SilentClients(visionPort, 20);
  // Their 4000 requests are served first (which takes Wine a few hundred
  // milliseconds); what is measured is the wait on clients that never read.
  std::this_thread::sleep_for(1500ms);
  TLoopbackClient active(visionPort);
  const json request{{"CheckoutNum", 8888}, {"CMDID", 2}};
  std::chrono::microseconds slowest{0};
  std::vector<long long> times;
  int heights = 0, notConnected = 0;
  const auto until = std::chrono::steady_clock::now() + 4s;
  while (std::chrono::steady_clock::now() < until) {
    const auto t0 = std::chrono::steady_clock::now();
    const json reply = VisionExchange(active, request, 5s);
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
  EXPECT_LT(slowest, 200ms) << "a vision client waited on the controller or on clients that never read";
  std::cout << "vision clients still connected: " << driver.VisionStatus()->clients << "\n";
  std::cout << "fault '" << attack.fault << "': " << heights << " heights, " << notConnected
            << " not connected, slowest reply " << slowest.count() << " us, command channel '"
            << driver.CommandStatus().detail << "', polling '" << driver.PollingStatus().detail << "'\n";
  std::sort(times.begin(), times.end());
  if (!times.empty()) std::cout << "median reply " << times[times.size() / 2] << " us\n";
}

// A controller that hangs with its connections open: within about a second
// every request gets "not connected" (the last height is never served as
// current), and the idle process does not spin meanwhile.
TEST(AgainstLinuxSim, HungControllerIsNotServedAsCurrentAndNothingSpins) {
  const TAttack attack = FromEnvironment();
  REQUIRE_ATTACK(attack);
  if (attack.hangAfterMs == 0) GTEST_SKIP() << "the simulator does not hang in this run";
  const auto start = std::chrono::steady_clock::now();
  THaldenDrv driver(test::VisionDriverConfig(attack.port, "HaldParamsAttack"));
  ASSERT_TRUE(WaitUntil([&] { return driver.IsConnected(); }, 5s));
  TLoopbackClient client(driver.VisionStatus()->port);
  const json request{{"CheckoutNum", 8888}, {"CMDID", 2}};
  // The simulator hangs hangAfterMs after its start, a little before ours.
  const auto hungBy = start + std::chrono::milliseconds(attack.hangAfterMs);
  ASSERT_TRUE(WaitUntil([&] { return VisionExchange(client, request, 5s)["CMDID"] == 10; }, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - hungBy, 2500ms);
  EXPECT_FALSE(driver.IsConnected());
  for (int i = 0; i < 20; ++i) {
    const json reply = VisionExchange(client, request, 5s);
    EXPECT_EQ(reply["CMDID"], 10) << "a hung controller's last height must not come back as current";
    EXPECT_EQ(reply["Zpos"], 0);
  }
  auto silent = SilentClients(driver.VisionStatus()->port, 20);
  std::this_thread::sleep_for(500ms);
  const double cpuBefore = test::ProcessCpuSeconds();
  std::this_thread::sleep_for(2s);
  const double cpu = test::ProcessCpuSeconds() - cpuBefore;
  EXPECT_LT(cpu, 0.3) << "waiting on a hung controller and silent clients should cost next to nothing";
  std::cout << "hung controller: " << cpu << " s CPU in 2 s of waiting\n";
}

}  // namespace
}  // namespace halden
