// What the plant services cost the controller link and the vision port: the
// register refresh rate and the vision round trip's p50/p99 with the
// services off, then with MQTT publishing to a real broker at 10 Hz and a
// Modbus client reading all input registers every 10 ms. Prints figures.
#include <modbus.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

#include "TDriverPlantSource.h"
#include "THaldenSim.h"
#include "TPlantServices.h"
#include "plant_test_support.h"
#include "vision_test_support.h"

using namespace halden;
using namespace halden::plant;
using Clock = std::chrono::steady_clock;

namespace {

// Result of one run; modbusReads stays 0 when the services are off.
struct TFigures {
  double registerRate = 0;
  double p50us = 0, p99us = 0;
  std::uint64_t modbusReads = 0;
};

// Builds its own simulator, driver and services on each call, so no run inherits connections or
// counts from the one before.
TFigures Measure(bool plantOn, int seconds) {
  sim::THaldenSimOptions options;
  options.port = 0;
  sim::THaldenSim controller(options);
  const THaldenDrvConfig config = halden::test::VisionDriverConfig(controller.Port(), "HaldParamsBench");
  THaldenDrv driver(config);
  if (!halden::test::WaitUntil([&] { return driver.IsConnected(); })) throw std::runtime_error("no controller");
  // The order of these declarations matters: locals are destroyed in reverse, so the services stop
  // while the source they read and the broker they publish to still exist.
  std::unique_ptr<plant::test::TBroker> broker;
  std::unique_ptr<TDriverPlantSource> source;
  std::unique_ptr<TPlantServices> services;
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> reads{0};
  std::thread poller;
  if (plantOn) {
    broker = std::make_unique<plant::test::TBroker>();
    source = std::make_unique<TDriverPlantSource>(driver, TMoveLimits{});
    TPlantConfig plant;
    plant.mqtt.emplace();
    plant.mqtt->host = "127.0.0.1";
    plant.mqtt->port = broker->Port();
    plant.mqtt->topicPrefix = "bench";
    plant.modbus.emplace();
    plant.modbus->listenAddr = "127.0.0.1";
    plant.modbus->port = 0;
    services = std::make_unique<TPlantServices>(*source, plant);
    // The configured port is 0, so the real one is asked for only after the server listens.
    services->Modbus()->WaitListening(std::chrono::seconds(10));
    const std::uint16_t port = services->Modbus()->Port();
    // `port` is captured by value because it goes out of scope with this block while the thread
    // runs on.
    poller = std::thread([&, port] {
      modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
      if (modbus_connect(ctx) != 0) return;
      std::uint16_t regs[10];
      while (!stop.load()) {
        if (modbus_read_input_registers(ctx, 0, 10, regs) == 10) reads.fetch_add(1);
        // The pause comes on top of the read itself, so the rate stays a little below 100 reads
        // per second.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      modbus_close(ctx);
      modbus_free(ctx);
    });
  }
  halden::test::TLoopbackClient client(driver.VisionStatus()->port);
  std::vector<double> rtts;
  // Taken right before the clock starts, so replies that arrived during the set-up do not count.
  const std::uint64_t before = driver.RegistersUpdateCount();
  const auto start = Clock::now();
  // One exchange at a time: the next starts when the last was answered. The limit is checked only
  // between exchanges, so the loop overruns it slightly and the rate below divides by the measured
  // time.
  while (Clock::now() - start < std::chrono::seconds(seconds)) {
    const auto t0 = Clock::now();
    const auto reply = halden::test::VisionExchange(client, {{"CheckoutNum", config.visionCheckNum}, {"CMDID", 2}});
    if (reply.is_null()) throw std::runtime_error("no vision reply");
    rtts.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  TFigures figures;
  figures.registerRate = static_cast<double>(driver.RegistersUpdateCount() - before) / elapsed;
  std::sort(rtts.begin(), rtts.end());
  // Picks a sorted sample without interpolating: of 1000 round trips, index 500 is the p50 and
  // index 990 the p99.
  figures.p50us = rtts[rtts.size() / 2];
  figures.p99us = rtts[rtts.size() * 99 / 100];
  // The poller must see `stop` before the join, and its count is final only after it. That count
  // includes reads made before the measured stretch began.
  stop.store(true);
  if (poller.joinable()) poller.join();
  figures.modbusReads = reads.load();
  return figures;
}

}  // namespace

// Arguments are the seconds per run and the rounds. The defaults, 5 and 3, make six runs, or 30
// seconds of measuring plus set-up.
int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  std::printf("%-6s %-5s %12s %10s %10s %12s\n", "round", "plant", "registers/s", "p50 us", "p99 us", "modbus reads");
  for (int round = 1; round <= rounds; ++round) {
    // Off and on take turns within a round, so a slow change in the machine's load touches both.
    for (bool on : {false, true}) {
      const TFigures f = Measure(on, seconds);
      std::printf("%-6d %-5s %12.1f %10.1f %10.1f %12llu\n", round, on ? "on" : "off", f.registerRate, f.p50us, f.p99us,
                  static_cast<unsigned long long>(f.modbusReads));
      // Shows each row as it is done, even when stdout is a pipe or a file and thus fully
      // buffered.
      std::fflush(stdout);
    }
  }
}
