// The vision server and the height publisher as the driver creates them,
// with the driver's channels connected to a stand-in controller on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "THaldShmThread.h"
#include "THaldenSim.h"
#include "TVisionServerThread.h"
#include "haldCmdDef.h"
#include "link_test_support.h"
#include "loopback_client.h"
#include "shared_block_reader.h"
#include "uHaldenDrv.h"
#include "vision_test_support.h"

namespace halden {
namespace {

using json = nlohmann::json;
using test::TLoopbackClient;
using test::VisionExchange;
using test::WaitUntil;

TEST(VisionWithDriver, DefaultsAreThePublishedValues) {
  const THaldenDrvConfig defaults;
  EXPECT_EQ(defaults.visionPort, 60001);
  EXPECT_EQ(defaults.visionListenAddr, "0.0.0.0");
  EXPECT_EQ(defaults.visionCheckNum, 8888);
  EXPECT_EQ(defaults.shmName, "HaldParams");
}

TEST(VisionWithDriver, HeightAndMoveReachTheController) {
  sim::THaldenSimOptions options;
  options.port = 0;
  options.speedMmPerS = 100.0;
  sim::THaldenSim controller(options);
  const THaldenDrvConfig config = test::VisionDriverConfig(controller.Port(), "HaldParamsDrv");
  THaldenDrv driver(config);
  ASSERT_TRUE(driver.VisionStatus().has_value());
  ASSERT_TRUE(WaitUntil([&] { return driver.IsConnected(); }));

  TLoopbackClient client(driver.VisionStatus()->port);
  const json moved =
      VisionExchange(client, {{"CheckoutNum", config.visionCheckNum}, {"CMDID", 1}, {"Zpos", 5.5}});
  EXPECT_EQ(moved, (json{{"CheckoutNum", config.visionCheckNum}, {"CMDID", 8}, {"Zpos", 5.5}}));
  EXPECT_TRUE(WaitUntil([&] { return controller.Stats().lastMoveToUm == 5500; }));
  ASSERT_TRUE(WaitUntil([&] { return driver.GetRegs(1) == 5500; })) << "the axis should arrive";

  const json height = VisionExchange(client, {{"CheckoutNum", config.visionCheckNum}, {"CMDID", 2}});
  EXPECT_EQ(height, (json{{"CheckoutNum", config.visionCheckNum}, {"CMDID", 2}, {"Zpos", 5.5}}));

  // A wrong check number gets nothing while the controller is connected.
  ASSERT_TRUE(client.Send(json{{"CheckoutNum", config.visionCheckNum + 1}, {"CMDID", 2}}.dump() + "#Height"));
  EXPECT_TRUE(client.StaysSilent(std::chrono::milliseconds(100)));
}

// A controller that hangs with its connections open must not have its last
// height served as current: within two seconds every request gets result
// 10, and within three seconds of it answering again the height is back.
TEST(VisionWithDriver, HungControllerIsReportedNotConnectedAndComesBack) {
  sim::THaldenSimOptions options;
  options.port = 0;
  sim::THaldenSim controller(options);
  const THaldenDrvConfig config = test::VisionDriverConfig(controller.Port(), "HaldParamsDrv");
  THaldenDrv driver(config);
  ASSERT_TRUE(WaitUntil([&] { return driver.IsConnected(); }));
  TLoopbackClient client(driver.VisionStatus()->port);
  const json request{{"CheckoutNum", config.visionCheckNum}, {"CMDID", 2}};
  ASSERT_EQ(VisionExchange(client, request)["CMDID"], 2);

  controller.SetHung(true);
  const auto hungAt = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitUntil([&] { return VisionExchange(client, request)["CMDID"] == 10; }));
  const auto noticedAfter = std::chrono::steady_clock::now() - hungAt;
  // The bound itself is a second; the rest is slack for a loaded machine.
  EXPECT_LT(noticedAfter, std::chrono::milliseconds(2500));
  EXPECT_GE(noticedAfter, std::chrono::milliseconds(900))
      << "a controller that answers is never called silent early";
  const TChannelStatus polling = driver.PollingStatus();
  EXPECT_NE(polling.state, TLinkState::Connected);
  EXPECT_EQ(polling.detail, "no reply for 1 s");
  EXPECT_FALSE(driver.IsConnected());

  controller.SetHung(false);
  const auto releasedAt = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitUntil([&] { return VisionExchange(client, request)["CMDID"] == 2; }));
  EXPECT_LT(std::chrono::steady_clock::now() - releasedAt, std::chrono::milliseconds(3500));
  EXPECT_EQ(driver.PollingStatus().state, TLinkState::Connected);
  EXPECT_EQ(driver.CommandStatus().state, TLinkState::Connected);
}

// With the controller unreachable, no vision client waits on the channels'
// connection attempts: every one of several busy clients gets result 10
// about as fast as any reply.
TEST(VisionWithDriver, UnreachableControllerAnswersEveryClientAtOnce) {
  THaldenDrvConfig config = test::VisionDriverConfig(test::ClosedLoopbackPort(), "HaldParamsDrv");
  // Long attempts: a reply that waited on one would stand out on any machine.
  config.linkTimes.connectAttempt = std::chrono::milliseconds(1000);
  THaldenDrv driver(config);
  constexpr int kClients = 6;
  constexpr int kRequests = 15;
  std::vector<std::unique_ptr<TLoopbackClient>> clients;
  for (int i = 0; i < kClients; ++i)
    clients.push_back(std::make_unique<TLoopbackClient>(driver.VisionStatus()->port));
  std::atomic<int> notConnected{0};
  std::vector<std::chrono::microseconds> slowest(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      for (int r = 0; r < kRequests; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        const json reply =
            VisionExchange(*clients[static_cast<std::size_t>(i)], {{"CheckoutNum", 8888}, {"CMDID", 2}});
        const auto took =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
        slowest[static_cast<std::size_t>(i)] = std::max(slowest[static_cast<std::size_t>(i)], took);
        if (reply.is_object() && reply["CMDID"] == 10 && reply["Zpos"] == 0) ++notConnected;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(notConnected, kClients * kRequests);
  // A reply that waited on a connection attempt would take about as long.
  EXPECT_LT(*std::max_element(slowest.begin(), slowest.end()), config.linkTimes.connectAttempt / 2);
  EXPECT_EQ(driver.CommandStatus().state == TLinkState::Connected, false);
}

TEST(VisionWithDriver, WithoutControllerEveryRequestGetsNotConnected) {
  THaldenDrv driver(test::VisionDriverConfig(test::ClosedLoopbackPort(), "HaldParamsDrv"));
  ASSERT_TRUE(driver.VisionStatus().has_value());
  TLoopbackClient client(driver.VisionStatus()->port);
  for (const json& request :
       {json{{"CheckoutNum", 8888}, {"CMDID", 1}, {"Zpos", 5.5}}, json{{"CheckoutNum", 1}, {"CMDID", 2}}}) {
    SCOPED_TRACE(request.dump());
    const json reply = VisionExchange(client, request);
    ASSERT_TRUE(reply.is_object());
    EXPECT_EQ(reply["CMDID"], 10);
    EXPECT_EQ(reply["Zpos"], 0);
  }
}

TEST(VisionWithDriver, PublishedBlockFollowsTheRegisterCache) {
  sim::THaldenSimOptions options;
  options.port = 0;
  options.speedMmPerS = 100.0;
  sim::THaldenSim controller(options);
  const THaldenDrvConfig config = test::VisionDriverConfig(controller.Port(), "HaldParamsDrv");
  THaldenDrv driver(config);
  ASSERT_TRUE(driver.BlockStatus().has_value());
  ASSERT_TRUE(driver.BlockStatus()->ready);
  test::BlockReader reader(config.shmName);
  ASSERT_TRUE(reader.Open());
  ASSERT_TRUE(WaitUntil([&] { return driver.IsConnected(); }));
  // The height travels from a register reply through the cache to the block.
  ASSERT_TRUE(driver.MoveTo(12.345));
  ASSERT_TRUE(WaitUntil([&] { return driver.GetRegs(1) == 12345; })) << "the axis should arrive";
  EXPECT_TRUE(WaitUntil([&] { return reader.Height() == 12.345f; }));
}

}  // namespace
}  // namespace halden
