// The controller link on loopback: how often the register cache is
// refreshed, how long a reply takes from arrival to filing, how long one
// send takes while the controller reads nothing, the CPU the driver's
// workers use while connected and idle (also against a minimal polling
// loop, as does the whole operator program), right after the controller
// went and while it cannot be reached. The simulated controller runs as its
// own process where its CPU time must not count.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "THaldenSim.h"
#include "THaldenSimProcess.h"
#include "TZqTcpServer.h"
#include "link_test_support.h"
#include "uHaldenDrv.h"

namespace {

using namespace halden;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

template <class Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = 10s) {
  const auto end = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Every worker of the driver, with the services on ephemeral or private names.
THaldenDrvConfig FullConfig(std::uint16_t controllerPort) {
  THaldenDrvConfig config;
  config.tcpHost = "127.0.0.1";
  config.tcpPort = controllerPort;
  config.visionListenAddr = "127.0.0.1";
  config.visionPort = 0;
  config.shmName = "HaldParamsBench" + std::to_string(::getpid());
  return config;
}

// Only the two channels: the delays are theirs alone.
THaldenDrvConfig LinkOnlyConfig(std::uint16_t controllerPort) {
  THaldenDrvConfig config = FullConfig(controllerPort);
  config.visionEnabled = false;
  config.shmEnabled = false;
  return config;
}

void ReportPercentiles(benchmark::State& state, std::vector<double> micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) { return micros[static_cast<std::size_t>(q * static_cast<double>(micros.size() - 1))]; };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["max_us"] = micros.back();
}

// Refreshes of the register cache per second with a prompt controller.
void BM_RegisterRefreshRate(benchmark::State& state) {
  sim::THaldenSimProcess controller(HALDEN_SIM_EXE, {"--port", "0", "--version-period", "0"});
  if (controller.Port() == 0) return state.SkipWithError("halden-sim did not start");
  THaldenDrv drv(FullConfig(controller.Port()));
  if (!WaitFor([&] { return drv.RegistersUpdateCount() > 10; })) return state.SkipWithError("no register replies");
  std::uint64_t seen = drv.RegistersUpdateCount();
  for (auto _ : state) seen = drv.WaitRegistersUpdated(seen, 1s);
  state.counters["refreshes_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RegisterRefreshRate)->Iterations(5000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A controller played by the benchmark itself, so that the moment a reply
// is written is known exactly: it accepts the driver's two connections and
// tells them apart by the register queries of the polling channel.
class ScriptedController {
 public:
  ScriptedController() : server_("127.0.0.1", 0) {}
  std::uint16_t Port() const { return server_.Port(); }

  bool AcceptBoth() {
    if (!WaitFor([&] { return server_.Count() == 2; })) return false;
    const TZqClientRef conns[2] = {server_.Client(0), server_.Client(1)};
    std::string arrived[2];
    // The polling channel starts querying once its drain is over.
    return WaitFor([&] {
      for (std::size_t i = 0; i < 2; ++i) {
        conns[i]->ReceiveSome(256);
        arrived[i] += conns[i]->TakeAll();
        if (arrived[i].size() >= 2 &&
            ReadU16(reinterpret_cast<const std::uint8_t*>(arrived[i].data())) == 88) {
          polling_ = conns[i];
          command_ = conns[1 - i];
          pollingInput_ = arrived[i];
          return true;
        }
      }
      return false;
    });
  }

  // Reads one whole register query from the polling connection.
  bool ReadQuery() {
    constexpr std::size_t kQuerySize = 88;
    while (pollingInput_.size() < kQuerySize) {
      if (!polling_->WaitReadable(1000)) return false;
      const TReadResult result = polling_->ReceiveSome(kQuerySize - pollingInput_.size());
      if (result == TReadResult::WouldBlock) continue;
      if (result != TReadResult::Data) return false;
      pollingInput_ += polling_->TakeAll();
    }
    pollingInput_.erase(0, kQuerySize);
    return true;
  }

  TZqClientSocket& Command() { return *command_; }
  TZqClientSocket& Polling() { return *polling_; }

 private:
  TZqTcpServer server_;
  TZqClientRef command_, polling_;
  std::string pollingInput_;  // received from the polling channel, not yet read as a query
};

bool SendAll(TZqClientSocket& connection, const std::vector<std::uint8_t>& bytes) {
  return connection.SendAll({reinterpret_cast<const char*>(bytes.data()), bytes.size()}, 1s);
}

// From the last byte of a display image written by the controller to the
// command channel releasing LcdFrameReady.
void BM_ReplyToFilingDelay_LcdImage(benchmark::State& state) {
  ScriptedController controller;
  THaldenDrv drv(LinkOnlyConfig(controller.Port()));
  if (!controller.AcceptBoth()) return state.SkipWithError("the driver did not connect");
  std::this_thread::sleep_for(100ms);  // past the command channel's drain
  const auto image = sim::MakeLcdReply(std::vector<std::uint8_t>(LcdFrameSize - LcdPixelOffset, 0x5A));
  std::vector<double> micros;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    SendAll(controller.Command(), image);
    const bool filed = drv.Buffers().LcdFrameReady.WaitFor(1s);
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    if (!filed) return state.SkipWithError("image not filed");
    state.SetIterationTime(us / 1e6);
    micros.push_back(us);
  }
  ReportPercentiles(state, std::move(micros));
}
BENCHMARK(BM_ReplyToFilingDelay_LcdImage)->Iterations(2000)->UseManualTime()->Unit(benchmark::kMicrosecond);

// From a register reply written by the controller to its value in the cache.
void BM_ReplyToFilingDelay_Registers(benchmark::State& state) {
  ScriptedController controller;
  THaldenDrv drv(LinkOnlyConfig(controller.Port()));
  if (!controller.AcceptBoth()) return state.SkipWithError("the driver did not connect");
  std::vector<double> micros;
  std::int32_t z = 0;
  std::vector<std::pair<std::uint32_t, std::int32_t>> pairs;
  for (std::uint32_t spec : PolledRegisters) pairs.emplace_back(spec, 0);
  for (auto _ : state) {
    if (!controller.ReadQuery()) return state.SkipWithError("no register query");
    pairs[1].second = ++z;
    const auto reply = sim::MakeRegisterReply(1, pairs);
    const std::uint64_t seen = drv.RegistersUpdateCount();
    const auto t0 = Clock::now();
    SendAll(controller.Polling(), reply);
    while (drv.GetRegs(1) != z) {
      if (drv.WaitRegistersUpdated(seen, 1s) == seen) return state.SkipWithError("reply not filed");
    }
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    state.SetIterationTime(us / 1e6);
    micros.push_back(us);
  }
  ReportPercentiles(state, std::move(micros));
}
BENCHMARK(BM_ReplyToFilingDelay_Registers)->Iterations(2000)->UseManualTime()->Unit(benchmark::kMicrosecond);

// From the moment a restarted controller listens again (after 150 ms away)
// until both channels are back: register replies are being filed and a
// display query is answered on the command channel.
void BM_BothChannelsBackAfterRestart(benchmark::State& state) {
  sim::THaldenSimOptions options;
  options.port = 0;
  options.versionReportPeriodMs = 0;
  auto controller = std::make_unique<sim::THaldenSim>(options);
  options.port = controller->Port();
  THaldenDrv drv(LinkOnlyConfig(options.port));
  auto bothBack = [&] {
    const std::uint64_t seen = drv.RegistersUpdateCount();
    return WaitFor([&] {
      drv.QueryLcd();
      return drv.Buffers().LcdFrameReady.WaitFor(20ms) && drv.RegistersUpdateCount() > seen;
    });
  };
  if (!bothBack()) return state.SkipWithError("the driver did not connect");
  std::vector<double> micros;
  for (auto _ : state) {
    controller.reset();
    std::this_thread::sleep_for(150ms);
    const auto t0 = Clock::now();
    controller = std::make_unique<sim::THaldenSim>(options);
    if (!bothBack()) return state.SkipWithError("the channels did not come back");
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    state.SetIterationTime(us / 1e6);
    micros.push_back(us);
  }
  ReportPercentiles(state, std::move(micros));
}
BENCHMARK(BM_BothChannelsBackAfterRestart)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

// One key command while the controller reads nothing: a send never waits for
// the controller (once its queue is full the connection is given up and
// later sends return at once). Target: the slowest send under 50 ms.
void BM_SendKeyCmd_ControllerNotReading(benchmark::State& state) {
  sim::THaldenSimOptions options;
  options.port = 0;
  options.versionReportPeriodMs = 0;
  sim::THaldenSim controller(options);
  THaldenDrv drv(LinkOnlyConfig(controller.Port()));
  if (!WaitFor([&] { return drv.IsConnected(); })) return state.SkipWithError("the driver did not connect");
  controller.SetHung(true);
  std::vector<double> micros;
  int key = 0;
  std::int64_t whileConnected = 0;
  for (auto _ : state) {
    if (drv.IsCommandConnected()) ++whileConnected;
    const auto t0 = Clock::now();
    drv.SendKeyCmd(++key % 1000, 1);
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    state.SetIterationTime(us / 1e6);
    micros.push_back(us);
  }
  controller.SetHung(false);
  state.counters["sends_while_connected"] = static_cast<double>(whileConnected);
  ReportPercentiles(state, std::move(micros));
}
BENCHMARK(BM_SendKeyCmd_ControllerNotReading)->Iterations(200000)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The register polling the protocol needs and nothing more, written the
// plain C way: send the query, block until the reply is in, sleep 1 ms. What
// the driver with all its workers is measured against.
struct TLoopFigures {
  double cpuSeconds = 0;
  double wallSeconds = 0;
  std::uint64_t replies = 0;
};

double ThreadCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(usage.ru_utime) + s(usage.ru_stime);
}

bool RunMinimalPollingLoop(std::uint16_t port, std::chrono::milliseconds duration, TLoopFigures& figures) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return false;
  }
  const TPacket query = MakeQueryRegs(1);
  unsigned char reply[RegReplySize];
  const timespec pause{0, 1000000};
  const double cpu0 = ThreadCpuSeconds();
  const auto t0 = Clock::now();
  bool ok = true;
  while (ok && Clock::now() - t0 < duration) {
    ok = ::send(fd, query.bytes.data(), query.size, MSG_NOSIGNAL) == static_cast<ssize_t>(query.size);
    std::size_t got = 0;
    while (ok && got < sizeof reply) {
      const ssize_t n = ::recv(fd, reply + got, sizeof reply - got, 0);
      ok = n > 0;
      if (ok) got += static_cast<std::size_t>(n);
    }
    if (ok) ++figures.replies;
    ::nanosleep(&pause, nullptr);
  }
  figures.cpuSeconds = ThreadCpuSeconds() - cpu0;
  figures.wallSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
  ::close(fd);
  return ok;
}

// The driver with all four workers and the minimal loop at the same time,
// each against a simulated controller process of its own, so that the load
// of the machine falls on both alike. The loop runs on a thread of this
// process and counts its own CPU; the driver's is the process's less the
// loop's. cpu_ratio is the driver's CPU over the loop's; refresh_ratio its
// register replies per second over the loop's.
void BM_DriverVsMinimalPollingLoop(benchmark::State& state) {
  sim::THaldenSimProcess loopController(HALDEN_SIM_EXE, {"--port", "0", "--version-period", "0"});
  sim::THaldenSimProcess driverController(HALDEN_SIM_EXE, {"--port", "0", "--version-period", "0"});
  if (loopController.Port() == 0 || driverController.Port() == 0) return state.SkipWithError("halden-sim did not start");
  THaldenDrv drv(FullConfig(driverController.Port()));
  if (!WaitFor([&] { return drv.IsConnected() && drv.RegistersUpdateCount() > 10; }))
    return state.SkipWithError("the driver did not connect");
  std::this_thread::sleep_for(500ms);  // past the start-up
  TLoopFigures loop, driver;
  for (auto _ : state) {
    const std::uint64_t replies0 = drv.RegistersUpdateCount();
    const double cpu0 = test::ProcessCpuSeconds();
    const auto t0 = Clock::now();
    bool ok = false;
    std::thread([&] { ok = RunMinimalPollingLoop(loopController.Port(), 6s, loop); }).join();
    driver.wallSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
    driver.cpuSeconds = test::ProcessCpuSeconds() - cpu0 - loop.cpuSeconds;
    driver.replies = drv.RegistersUpdateCount() - replies0;
    if (!ok) return state.SkipWithError("the minimal loop lost its controller");
  }
  auto percent = [](const TLoopFigures& f) { return 100.0 * f.cpuSeconds / f.wallSeconds; };
  auto rate = [](const TLoopFigures& f) { return static_cast<double>(f.replies) / f.wallSeconds; };
  state.counters["loop_cpu_percent"] = percent(loop);
  state.counters["driver_cpu_percent"] = percent(driver);
  state.counters["cpu_ratio"] = percent(driver) / percent(loop);
  state.counters["loop_refresh_per_s"] = rate(loop);
  state.counters["driver_refresh_per_s"] = rate(driver);
  state.counters["refresh_ratio"] = rate(driver) / rate(loop);
}
BENCHMARK(BM_DriverVsMinimalPollingLoop)->Iterations(1)->Repetitions(5)->Unit(benchmark::kSecond)->UseRealTime();

#ifdef HALDEN_APP_EXE
// The operator program as its users run it, a process of its own.
class TAppProcess {
 public:
  TAppProcess(std::uint16_t controllerPort, bool headless) {
    const std::string tag = std::to_string(::getpid());
    settings_ = "/tmp/halden-bench-" + tag + ".ini";
    std::vector<std::string> args = {HALDEN_APP_EXE, "--host", "127.0.0.1", "--port", std::to_string(controllerPort),
                                     "--vision-listen", "127.0.0.1", "--vision-port", "0",
                                     "--shared-block", "HaldParamsBenchApp" + tag, "--settings", settings_};
    if (headless) args.emplace_back("--headless");
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // The window needs no display; this process itself opens none.
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Its link log would only interleave with the figures.
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (::posix_spawn(&pid_, argv[0], &quiet, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&quiet);
  }
  ~TAppProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::remove(settings_.c_str());
  }
  TAppProcess(const TAppProcess&) = delete;
  TAppProcess& operator=(const TAppProcess&) = delete;

  bool Running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

  // Time on a CPU of its threads so far, in nanoseconds from the scheduler
  // (the clock-tick figures of /proc/PID/stat are too coarse for 0.1 % of a
  // core). Its threads live as long as the program, so none is missed.
  double CpuSeconds() const {
    std::error_code error;
    std::uint64_t nanoseconds = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task", error)) {
      std::ifstream schedstat(task.path() / "schedstat");
      std::uint64_t onCpu = 0;
      if (schedstat >> onCpu) nanoseconds += onCpu;
    }
    return static_cast<double>(nanoseconds) / 1e9;
  }

 private:
  pid_t pid_ = -1;
  std::string settings_;
};

// The whole operator program (all its workers, and with range 0 its front
// panel window on the offscreen platform) and the minimal loop at the same
// time, each against a simulated controller process of its own.
// cpu_ratio is the program's CPU over the loop's.
void BM_WholeProgramVsMinimalPollingLoop(benchmark::State& state) {
  const bool headless = state.range(0) != 0;
  state.SetLabel(headless ? "headless" : "front panel window");
  sim::THaldenSimProcess loopController(HALDEN_SIM_EXE, {"--port", "0", "--version-period", "0"});
  sim::THaldenSimProcess appController(HALDEN_SIM_EXE, {"--port", "0", "--version-period", "0"});
  if (loopController.Port() == 0 || appController.Port() == 0) return state.SkipWithError("halden-sim did not start");
  TAppProcess app(appController.Port(), headless);
  std::this_thread::sleep_for(3s);  // past the start-up and the first connection
  if (!app.Running()) return state.SkipWithError("HaldenApp did not start");
  TLoopFigures loop;
  double appPercent = 0;
  for (auto _ : state) {
    const double cpu0 = app.CpuSeconds();
    const auto t0 = Clock::now();
    bool ok = false;
    std::thread([&] { ok = RunMinimalPollingLoop(loopController.Port(), 10s, loop); }).join();
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    appPercent = 100.0 * (app.CpuSeconds() - cpu0) / wall;
    if (!ok) return state.SkipWithError("the minimal loop lost its controller");
  }
  const double loopPercent = 100.0 * loop.cpuSeconds / loop.wallSeconds;
  state.counters["loop_cpu_percent"] = loopPercent;
  state.counters["app_cpu_percent"] = appPercent;
  state.counters["cpu_ratio"] = appPercent / loopPercent;
}
BENCHMARK(BM_WholeProgramVsMinimalPollingLoop)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// The whole program (range 0: with its front panel window) while nothing
// listens at the controller's address, once both channels have had time to
// give it up for unreachable.
void BM_WholeProgramCpu_ControllerUnreachable(benchmark::State& state) {
  const bool headless = state.range(0) != 0;
  state.SetLabel(headless ? "headless" : "front panel window");
  const std::uint16_t closedPort = test::ClosedLoopbackPort();
  TAppProcess app(closedPort, headless);
  std::this_thread::sleep_for(5s);
  if (!app.Running()) return state.SkipWithError("HaldenApp did not start");
  for (auto _ : state) {
    const double cpu0 = app.CpuSeconds();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(10s);
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    state.counters["app_cpu_percent"] = 100.0 * (app.CpuSeconds() - cpu0) / wall;
  }
}
BENCHMARK(BM_WholeProgramCpu_ControllerUnreachable)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Repetitions(2)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
#endif

// CPU of this process (the driver and all four workers) over two seconds of
// wall time; the simulated controller runs in its own process.
void MeasureCpu(benchmark::State& state, THaldenDrv& drv) {
  for (auto _ : state) {
    const double cpu0 = test::ProcessCpuSeconds();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(2s);
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    state.counters["cpu_percent_of_one_core"] = 100.0 * (test::ProcessCpuSeconds() - cpu0) / wall;
  }
  state.counters["register_refreshes"] = static_cast<double>(drv.RegistersUpdateCount());
}

void BM_DriverCpu_ConnectedIdle(benchmark::State& state) {
  sim::THaldenSimProcess controller(HALDEN_SIM_EXE, {"--port", "0"});
  if (controller.Port() == 0) return state.SkipWithError("halden-sim did not start");
  THaldenDrv drv(FullConfig(controller.Port()));
  if (!WaitFor([&] { return drv.IsCommandConnected() && drv.RegistersUpdateCount() > 10; }))
    return state.SkipWithError("the driver did not connect");
  MeasureCpu(state, drv);
}
BENCHMARK(BM_DriverCpu_ConnectedIdle)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DriverCpu_ControllerUnreachable(benchmark::State& state) {
  const std::uint16_t closedPort = test::ClosedLoopbackPort();
  THaldenDrv drv(FullConfig(closedPort));
  // Measured once both channels have given the controller up for unreachable.
  if (!WaitFor([&] {
        return drv.CommandStatus().state == TLinkState::Unreachable &&
               drv.PollingStatus().state == TLinkState::Unreachable;
      }))
    return state.SkipWithError("the channels never called the controller unreachable");
  MeasureCpu(state, drv);
}
BENCHMARK(BM_DriverCpu_ControllerUnreachable)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The first two seconds after a connected controller went away, before the
// channels call it unreachable: they reconnect, but must not spin. Target:
// under 30 % of one core.
void BM_DriverCpu_ControllerJustGone(benchmark::State& state) {
  sim::THaldenSimProcess controller(HALDEN_SIM_EXE, {"--port", "0", "--version-period", "0"});
  if (controller.Port() == 0) return state.SkipWithError("halden-sim did not start");
  THaldenDrv drv(FullConfig(controller.Port()));
  if (!WaitFor([&] { return drv.IsConnected(); })) return state.SkipWithError("the driver did not connect");
  controller.Stop();
  if (!WaitFor([&] { return !drv.IsCommandConnected() && !drv.IsPollingConnected(); }))
    return state.SkipWithError("the channels did not notice the controller going");
  MeasureCpu(state, drv);
}
BENCHMARK(BM_DriverCpu_ControllerJustGone)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
