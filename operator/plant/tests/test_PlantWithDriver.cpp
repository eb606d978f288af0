// Both plant services on a real driver and the simulated controller: the
// height a PLC reads and a broker gets is the controller's, moves from each
// reach it, and a controller that goes away shows as such.
#include <gtest/gtest.h>

#include "TDriverPlantSource.h"
#include "THaldenSim.h"
#include "TMqttPayloads.h"
#include "TPlantServices.h"
#include "plant_test_support.h"
#include "vision_test_support.h"

namespace halden::plant::test {
namespace {

// mbpoll's output; values to write come after the host.
std::string MbpollWords(std::uint16_t port, std::vector<std::string> options, std::vector<std::string> writes = {}) {
  std::vector<std::string> argv{"mbpoll", "-m", "tcp", "-p", std::to_string(port), "-0", "-1", "-o", "5"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back("127.0.0.1");
  argv.insert(argv.end(), writes.begin(), writes.end());
  TChild child(argv);
  std::string out;
  while (auto line = child.ReadLine()) out += *line + "\n";
  child.Wait();
  return out;
}

TEST(PlantWithDriver, HeightLinkAndMovesThroughBothServices) {
  sim::THaldenSimOptions options;
  options.port = 0;
  options.speedMmPerS = 100.0;
  auto controller = std::make_unique<sim::THaldenSim>(options);
  THaldenDrv driver(halden::test::VisionDriverConfig(controller->Port(), "HaldParamsPlant"));
  ASSERT_TRUE(WaitUntil([&] { return driver.IsConnected(); }));
  TBroker broker;
  ASSERT_TRUE(broker.Ready());

  TMoveLimits limits;
  limits.minMm = -10;
  limits.maxMm = 150;
  TDriverPlantSource source(driver, limits);
  TPlantConfig config;
  config.mqtt.emplace();
  config.mqtt->host = "127.0.0.1";
  config.mqtt->port = broker.Port();
  config.mqtt->topicPrefix = "plant/drv";
  config.mqtt->commands = true;
  config.modbus.emplace();
  config.modbus->listenAddr = "127.0.0.1";
  config.modbus->port = 0;
  config.modbus->writes = true;
  TPlantServices services(source, config);
  ASSERT_TRUE(services.Modbus()->WaitListening(kPatience));
  ASSERT_TRUE(WaitUntil([&] { return services.Mqtt()->Connected(); }));

  // A move over Modbus: target 12.345 mm in micrometres, high word first.
  const std::string written = MbpollWords(services.Modbus()->Port(), {"-t", "4", "-r", "100"}, {"0", "12345"});
  EXPECT_NE(written.find("Written 2 references"), std::string::npos) << written;
  ASSERT_TRUE(WaitUntil([&] { return driver.GetRegs(1) == 12345; })) << "the axis should arrive";
  EXPECT_TRUE(WaitUntil([&] {
    return MbpollWords(services.Modbus()->Port(), {"-t", "3:int", "-B", "-r", "0", "-c", "1"}).find("[0]: \t12345") !=
           std::string::npos;
  }));

  // The broker's subscriber sees the link live and the height; a move outside the bounds is refused.
  TChild sub({"stdbuf", "-oL", "mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker.Port()), "-q", "1", "-t",
              "plant/drv/#", "-F", "%t|%p", "-d"});
  ASSERT_TRUE(sub.WaitFor("SUBACK"));
  EXPECT_TRUE(sub.WaitFor("plant/drv/link|{\"since\":"));
  EXPECT_TRUE(sub.WaitFor(",\"z\":12.345}"));
  TChild refused({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker.Port()), "-q", "1", "-t",
                  "plant/drv/cmd/move", "-m", R"({"z":500,"id":"far"})"});
  ASSERT_EQ(refused.Wait(), 0);
  EXPECT_TRUE(sub.WaitFor(R"(plant/drv/cmd/result|{"id":"far","reason":"outside the move bounds -10 .. 150 mm","result":"refused"})"));
  TChild moved({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker.Port()), "-q", "1", "-t",
                "plant/drv/cmd/move", "-m", R"({"z":20,"id":"near"})"});
  ASSERT_EQ(moved.Wait(), 0);
  EXPECT_TRUE(sub.WaitFor(R"(plant/drv/cmd/result|{"id":"near","reason":null,"result":"sent"})"));
  ASSERT_TRUE(WaitUntil([&] { return driver.GetRegs(1) == 20000; }));

  // The controller gone: the link is no longer live on either, and a move is not sent.
  controller.reset();
  EXPECT_TRUE(sub.WaitFor(R"(plant/drv/link|{"since":)"));
  ASSERT_TRUE(WaitUntil([&] { return driver.LinkSnapshot().state == THeightLinkState::NotConnected; }));
  EXPECT_TRUE(WaitUntil([&] {
    return MbpollWords(services.Modbus()->Port(), {"-t", "3", "-r", "4", "-c", "1"}).find("[4]: \t2") != std::string::npos;
  }));
  const std::string failed = MbpollWords(services.Modbus()->Port(), {"-t", "4", "-r", "100"}, {"0", "1000"});
  EXPECT_EQ(failed.find("Written 2 references"), std::string::npos) << failed;
}

}  // namespace
}  // namespace halden::plant::test
