// One command frame exchange against sensor-sim on a pseudo-terminal.
//
// The exchange pauses 100 ms for the reply by design, so wall time is about
// 100 ms plus the line and the simulator; the CPU time of the calling thread
// shows that it sleeps while it waits. The simulator runs in its own process
// so that its work is not counted.
#include <benchmark/benchmark.h>

#include <string>

#include "sensor_sim_process.h"
#include "vexoFunctions.h"
#include "vexoLaserControl.h"

namespace {

void BM_StatusExchange(benchmark::State& state) {
  sensor_sim::SimProcess sim(SENSOR_SIM_PATH);
  vexo::APPsetMessageHandler([](const std::string&, int) {});
  TSerialComClass sensor;
  if (sim.Path().empty() || !sensor.openPort(sim.Path())) {
    state.SkipWithError("sensor-sim did not start");
    return;
  }
  std::int64_t failed = 0;
  for (auto _ : state) {
    TDeviceSensorStatus status;
    if (!sensor.getDeviceSensorStatus(status)) ++failed;
    benchmark::DoNotOptimize(status);
  }
  sensor.closePort();
  vexo::APPsetMessageHandler(nullptr);
  state.counters["failed"] = static_cast<double>(failed);
}
BENCHMARK(BM_StatusExchange)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30)->Repetitions(3);

}  // namespace

BENCHMARK_MAIN();
