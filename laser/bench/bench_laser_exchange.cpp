// One command frame exchange against sensor-sim on a pseudo-terminal.
//
// The exchange pauses 100 ms for the reply by design, so wall time is about
// 100 ms plus the line and the simulator; the CPU time of the calling thread
// shows that it sleeps while it waits. The simulator runs in its own process
// so that its work is not counted.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "vexoFunctions.h"
#include "vexoLaserControl.h"

extern char** environ;

namespace {

class SimProcess {
 public:
  SimProcess() {
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    char* argv[] = {const_cast<char*>(SENSOR_SIM_PATH), nullptr};
    ::posix_spawn(&pid_, SENSOR_SIM_PATH, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    output_ = ::fdopen(out[0], "r");
    char line[256] = {};
    if (output_ && std::fgets(line, sizeof line, output_)) path_ = line;
    if (!path_.empty() && path_.back() == '\n') path_.pop_back();
  }
  ~SimProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (output_) std::fclose(output_);
  }
  const std::string& Path() const { return path_; }

 private:
  pid_t pid_ = -1;
  FILE* output_ = nullptr;
  std::string path_;
};

void BM_StatusExchange(benchmark::State& state) {
  SimProcess sim;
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
