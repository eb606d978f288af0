// The vision server and the height publisher as the driver creates them,
// with the driver's channels connected to a stand-in controller on loopback.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <span>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "THaldShmThread.h"
#include "TVisionServerThread.h"
#include "TZqTcpServer.h"
#include "haldCmdDef.h"
#include "link_test_support.h"
#include "loopback_client.h"
#include "shared_block_reader.h"
#include "uHaldenDrv.h"

namespace halden {
namespace {

using json = nlohmann::json;
using test::LoopbackClient;
using test::WaitUntil;

// Accepts the driver's connections and records what arrives on each; it
// never answers, so the register cache keeps what the test puts there.
class SilentController {
 public:
  std::uint16_t Port() const { return server_.Port(); }
  std::size_t Connections() const { return server_.Count(); }
  // Reads what has arrived and tells whether any connection carried bytes.
  bool Received(std::span<const std::uint8_t> bytes) {
    for (const auto& c : server_.Clients()) {
      while (c->ReceiveSome(4096) == TZqClientSocket::TReceiveResult::Data) {
      }
      // Keep the stream bounded: polling queries arrive every millisecond.
      std::string& seen = streams_[c.get()];
      seen += c->TakeAll();
      const std::string_view wanted(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      if (seen.find(wanted) != std::string::npos) return true;
      if (seen.size() > 1 << 20) seen.erase(0, seen.size() - wanted.size());
    }
    return false;
  }

 private:
  TZqTcpServer server_{"127.0.0.1", 0};
  std::map<const TZqClientSocket*, std::string> streams_;
};

THaldenDrvConfig LoopbackConfig(std::uint16_t controllerPort) {
  THaldenDrvConfig config;
  config.tcpHost = "127.0.0.1";
  config.tcpPort = controllerPort;
  config.visionListenAddr = "127.0.0.1";
  config.visionPort = 0;
  config.shmName = test::UniqueBlockName("HaldParamsDrv");
  return config;
}

json Exchange(LoopbackClient& client, const json& request) {
  if (!client.Send(request.dump() + "#Height")) return nullptr;
  const auto line = client.ReadLine();
  if (!line || line->size() < 2) return nullptr;
  return json::parse(line->substr(0, line->size() - 2), nullptr, false);
}

TEST(VisionWithDriver, DefaultsAreThePublishedValues) {
  const THaldenDrvConfig defaults;
  EXPECT_EQ(defaults.visionPort, 60001);
  EXPECT_EQ(defaults.visionListenAddr, "0.0.0.0");
  EXPECT_EQ(defaults.visionCheckNum, 8888);
  EXPECT_EQ(defaults.shmName, "HaldParams");
}

TEST(VisionWithDriver, HeightAndMoveReachTheController) {
  SilentController controller;
  const THaldenDrvConfig config = LoopbackConfig(controller.Port());
  THaldenDrv driver(config);
  ASSERT_NE(driver.VisionServerThread(), nullptr);
  ASSERT_TRUE(WaitUntil([&] { return driver.IsCommandConnected(); }));
  driver.SetRegister(1, 12345);

  LoopbackClient client(driver.VisionServerThread()->Port());
  const json height = Exchange(client, {{"CheckoutNum", config.visionCheckNum}, {"CMDID", 2}});
  EXPECT_EQ(height, (json{{"CheckoutNum", config.visionCheckNum}, {"CMDID", 2}, {"Zpos", 12.345}}));

  const json moved = Exchange(client, {{"CheckoutNum", config.visionCheckNum}, {"CMDID", 1}, {"Zpos", 5.5}});
  EXPECT_EQ(moved, (json{{"CheckoutNum", config.visionCheckNum}, {"CMDID", 8}, {"Zpos", 5.5}}));
  const auto motion = MakeMoveTo(5.5);  // the packet for 5500 micrometres
  ASSERT_TRUE(motion.has_value());
  EXPECT_TRUE(WaitUntil([&] { return controller.Received(motion->view()); }));

  // A wrong check number gets nothing while the controller is connected.
  ASSERT_TRUE(client.Send(json{{"CheckoutNum", config.visionCheckNum + 1}, {"CMDID", 2}}.dump() + "#Height"));
  EXPECT_TRUE(client.StaysSilent(std::chrono::milliseconds(100)));
}

TEST(VisionWithDriver, WithoutControllerEveryRequestGetsNotConnected) {
  THaldenDrv driver(LoopbackConfig(test::ClosedLoopbackPort()));
  ASSERT_NE(driver.VisionServerThread(), nullptr);
  LoopbackClient client(driver.VisionServerThread()->Port());
  for (const json& request : {json{{"CheckoutNum", 8888}, {"CMDID", 1}, {"Zpos", 5.5}},
                              json{{"CheckoutNum", 1}, {"CMDID", 2}}}) {
    SCOPED_TRACE(request.dump());
    const json reply = Exchange(client, request);
    ASSERT_TRUE(reply.is_object());
    EXPECT_EQ(reply["CMDID"], 10);
    EXPECT_EQ(reply["Zpos"], 0);
  }
}

TEST(VisionWithDriver, PublishedBlockFollowsTheRegisterCache) {
  const THaldenDrvConfig config = LoopbackConfig(test::ClosedLoopbackPort());
  THaldenDrv driver(config);
  ASSERT_NE(driver.HaldShmThread(), nullptr);
  ASSERT_TRUE(driver.HaldShmThread()->FileMappingSuccessFalg());
  test::BlockReader reader(config.shmName);
  ASSERT_TRUE(reader.Open());
  EXPECT_TRUE(WaitUntil([&] { return reader.Height() == 0.0f; }));
  driver.SetRegister(1, 12345);
  driver.NotifyRegistersUpdated();
  EXPECT_TRUE(WaitUntil([&] { return reader.Height() == 12.345f; }));
}

}  // namespace
}  // namespace halden
