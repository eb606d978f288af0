// What recording the controller link costs: the CPU of the driver's
// process (link threads and the recorder's writer) polling a controller in
// another process, with and without a recording, and the time one report
// takes on a link thread.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "THaldRecorder.h"
#include "THaldenSimProcess.h"
#include "link_test_support.h"
#include "uHaldenDrv.h"

namespace {

using namespace halden;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

fs::path BenchFile(const char* name) {
  return fs::temp_directory_path() / (std::string(name) + "-" + std::to_string(::getpid()) + ".pcapng");
}

// Arg 0: no recording; 1: recording both channels. Each repetition is 3 s
// of polling; compare cpu_percent of the two.
void BM_DriverCpu_Recording(benchmark::State& state) {
  const bool recording = state.range(0) != 0;
  sim::THaldenSimProcess controller(HALDEN_SIM_EXE, {"--port", "0", "--version-period", "0"});
  if (controller.Port() == 0) return state.SkipWithError("halden-sim did not start");
  THaldenDrv driver(LinkOnlyDriverConfig("127.0.0.1", controller.Port()));
  const fs::path file = BenchFile("bench-recording");
  std::shared_ptr<THaldRecorder> recorder;
  if (recording) {
    recorder = std::make_shared<THaldRecorder>(file.string());
    driver.TrafficTap().Attach(recorder);
  }
  if (!test::WaitUntil([&] { return driver.RegistersUpdateCount() > 100; }))
    return state.SkipWithError("no polling");
  double cpu = 0, wall = 0;
  std::uint64_t refreshes = 0;
  for (auto _ : state) {
    const double cpu0 = test::ProcessCpuSeconds();
    const auto wall0 = std::chrono::steady_clock::now();
    const std::uint64_t count0 = driver.RegistersUpdateCount();
    std::this_thread::sleep_for(3s);
    cpu += test::ProcessCpuSeconds() - cpu0;
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    refreshes += driver.RegistersUpdateCount() - count0;
  }
  state.counters["cpu_percent"] = 100.0 * cpu / wall;
  state.counters["refresh_per_s"] = static_cast<double>(refreshes) / wall;
  if (recorder) {
    driver.TrafficTap().Attach(nullptr);
    recorder->Flush();
    state.counters["file_kB_per_s"] = static_cast<double>(fs::file_size(file)) / 1024.0 / wall;
    state.counters["packets_per_s"] = static_cast<double>(recorder->PacketsWritten()) / wall;
    state.counters["dropped"] = static_cast<double>(recorder->Dropped());
  }
  recorder.reset();
  fs::remove(file);
}
BENCHMARK(BM_DriverCpu_Recording)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// One register reply's report as the polling thread makes it, while the
// writer runs: the cost a recording adds to each receive.
void BM_ReportOnLinkThread(benchmark::State& state) {
  const fs::path file = BenchFile("bench-report");
  auto recorder = std::make_shared<THaldRecorder>(file.string());
  TTrafficTap tap;
  tap.Attach(recorder);
  std::array<std::uint8_t, RegReplySize> reply{};
  const net::TSocketAddresses ends{0x7F000001, 40000, 0x7F000001, 10070};
  for (auto _ : state) tap.Report(TTrafficEvent::Received, TTrafficChannel::Polling, ends, reply);
  tap.Attach(nullptr);
  recorder->Flush();
  state.counters["dropped"] = static_cast<double>(recorder->Dropped());
  recorder.reset();
  fs::remove(file);
}
BENCHMARK(BM_ReportOnLinkThread)->Iterations(200000)->Unit(benchmark::kNanosecond);

// The same report with nothing attached: what the hook costs when no one records.
void BM_ReportWithoutRecording(benchmark::State& state) {
  TTrafficTap tap;
  std::array<std::uint8_t, RegReplySize> reply{};
  const net::TSocketAddresses ends{0x7F000001, 40000, 0x7F000001, 10070};
  for (auto _ : state) tap.Report(TTrafficEvent::Received, TTrafficChannel::Polling, ends, reply);
}
BENCHMARK(BM_ReportWithoutRecording)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
