// A status query and a file read against sensor-sim on a pseudo-terminal,
// with the plain exchange (the full 100 ms reply pause) and the fast one
// (the reply read as soon as it is whole). The simulator paces its answers
// at 115200 baud (a pty itself has no line rate), so the figures compare
// with the wire time: the bytes of command and reply at 10 bits each.
// The simulator runs in its own process so that its work is not counted.
#include <benchmark/benchmark.h>

#include <functional>
#include <string>

#include "sensor_sim_process.h"
#include "vexoFunctions.h"
#include "vexoLaserControl.h"

namespace {

constexpr double kBaud = 115200;

double WireMs(int bytes) { return bytes * 10 * 1000.0 / kBaud; }

// Runs `operation` on a fresh simulator with the exchange as `fast` says;
// counters: the wire time of its bytes and wall time over wire time.
void RunAgainstSimulator(benchmark::State& state, int wireBytes, const std::function<bool(TSerialComClass&)>& operation) {
  sensor_sim::SimProcess sim(SENSOR_SIM_PATH, {"--line-rate"});
  vexo::APPsetMessageHandler([](const std::string&, int) {});
  TSerialComClass sensor;
  sensor.setTrace(false);
  sensor.setFastExchange(state.range(0) != 0);
  if (sim.Path().empty() || !sensor.openPort(sim.Path())) {
    state.SkipWithError("sensor-sim did not start");
    return;
  }
  std::int64_t failed = 0;
  for (auto _ : state) {
    if (!operation(sensor)) ++failed;
  }
  sensor.closePort();
  vexo::APPsetMessageHandler(nullptr);
  state.counters["failed"] = static_cast<double>(failed);
  state.counters["wire_ms"] = WireMs(wireBytes);
  state.counters["x_wire"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * WireMs(wireBytes) / 1000.0,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// 16 bytes out, 16 back.
void BM_StatusQuery(benchmark::State& state) {
  RunAgainstSimulator(state, 32, [](TSerialComClass& sensor) {
    TDeviceSensorStatus status;
    return sensor.getDeviceSensorStatus(status);
  });
}

// 16 bytes out, a 16-byte frame and the 512-byte file block back.
void BM_FileRead(benchmark::State& state) {
  RunAgainstSimulator(state, 16 + 16 + 512, [](TSerialComClass& sensor) {
    std::string text;
    return sensor.getProgramInfo(text);
  });
}

BENCHMARK(BM_StatusQuery)->ArgName("fast")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);
BENCHMARK(BM_FileRead)->ArgName("fast")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

}  // namespace

BENCHMARK_MAIN();
