// Vision request round trips through the real driver, whose channels talk
// to the simulated controller in this process (loopback only): latency
// percentiles with 1 client and with 500 quiet clients connected, requests
// per second with 10 busy clients, and a soak: 200 abusive clients and one
// that floods requests and never reads, for 60 s, beside two well-behaved
// clients (one keeps its connection, one connects for each request), with
// the process's memory growth.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <random>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "THaldenSim.h"
#include "TTestTcpClient.h"
#include "TVisionServerThread.h"
#include "uHaldenDrv.h"

namespace {

using namespace halden;
using Clock = std::chrono::steady_clock;

constexpr int QuietClients = 500;

void RaiseDescriptorLimit(rlim_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= wanted) return;
  limit.rlim_cur = std::min(wanted, limit.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// A client of the vision port; throws when it cannot connect.
std::unique_ptr<test::TTestTcpClient> Connect(std::uint16_t port, std::size_t receiveBuffer = 0) {
  auto client = std::make_unique<test::TTestTcpClient>();
  if (!client->Connect("127.0.0.1", port, 5000, receiveBuffer))
    throw std::runtime_error("cannot connect to the vision server");
  return client;
}

// One request out, one "\r\n"-terminated reply in.
class VisionClient {
 public:
  VisionClient(std::uint16_t port, int checkNum)
      : client_(Connect(port)),
        request_("{\"CheckoutNum\":" + std::to_string(checkNum) + ",\"CMDID\":2}#Height") {}

  bool RoundTrip() {
    if (!client_->SendAllWithin(request_.data(), static_cast<int>(request_.size()), 5000)) return false;
    std::string reply;
    char buf[512];
    while (reply.find("\r\n") == std::string::npos) {
      if (!client_->SelectForRead(5000)) return false;
      const int n = client_->ReceiveBuf(buf, sizeof buf);
      if (n == -2) continue;
      if (n <= 0) return false;
      reply.append(buf, static_cast<std::size_t>(n));
    }
    return reply.find("\"CMDID\":2") != std::string::npos;
  }

 private:
  std::unique_ptr<test::TTestTcpClient> client_;
  std::string request_;
};

// The simulator and a driver connected to it, shared by all benchmarks.
struct Rig {
  sim::THaldenSim controller{[] {
    sim::THaldenSimOptions o;
    o.port = 0;
    return o;
  }()};
  std::unique_ptr<THaldenDrv> driver;

  Rig() {
    THaldenDrvConfig config;
    config.tcpHost = "127.0.0.1";
    config.tcpPort = controller.Port();
    config.visionListenAddr = "127.0.0.1";
    config.visionPort = 0;
    config.visionMaxClients = 1000;  // the quiet clients are served, not refused
    config.shmName = "HaldParamsBench" + std::to_string(::getpid());
    driver = std::make_unique<THaldenDrv>(config);
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!driver->IsCommandConnected() || driver->RegistersUpdateCount() == 0) {
      if (Clock::now() > deadline) throw std::runtime_error("driver did not connect to the simulator");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  std::uint16_t VisionPort() const { return driver->VisionStatus()->port; }
  int CheckNum() const { return driver->Config().visionCheckNum; }
};

Rig& TheRig() {
  static Rig rig;
  return rig;
}

double Percentile(std::vector<double>& samples, double q) {
  if (samples.empty()) return 0;
  const auto k = static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1));
  std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(k), samples.end());
  return samples[k];
}

void BM_VisionRoundTrip(benchmark::State& state) {
  Rig& rig = TheRig();
  std::vector<std::unique_ptr<VisionClient>> quiet;
  for (int i = 0; i < state.range(0); ++i) {
    quiet.push_back(std::make_unique<VisionClient>(rig.VisionPort(), rig.CheckNum()));
  }
  VisionClient active(rig.VisionPort(), rig.CheckNum());
  while (rig.driver->VisionStatus()->clients < quiet.size() + 1) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!active.RoundTrip()) {
      state.SkipWithError("no reply");
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  state.counters["quiet_clients"] = static_cast<double>(state.range(0));
  state.counters["p50_us"] = Percentile(micros, 0.50);
  const double p99 = Percentile(micros, 0.99);
  state.counters["p99_us"] = p99;
  // The quiet clients' cost, against the run with none (which runs first).
  static double aloneP99 = 0;
  if (state.range(0) == 0) aloneP99 = p99;
  if (state.range(0) > 0 && aloneP99 > 0) state.counters["p99_vs_alone"] = p99 / aloneP99;
}
BENCHMARK(BM_VisionRoundTrip)->Arg(0)->Arg(QuietClients)->Iterations(20000)->UseRealTime();

// Ten clients, each with one request outstanding at a time.
void BM_VisionBusyClients(benchmark::State& state) {
  Rig& rig = TheRig();
  VisionClient client(rig.VisionPort(), rig.CheckNum());
  for (auto _ : state) {
    if (!client.RoundTrip()) {
      state.SkipWithError("no reply");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VisionBusyClients)->Threads(10)->MinTime(3.0)->UseRealTime();

// Resident memory of this process in kB, from /proc.
long ResidentKb() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long value = 0;
  while (status >> key) {
    if (key == "VmRSS:") {
      status >> value;
      return value;
    }
    status.ignore(256, '\n');
  }
  return 0;
}

// CPU seconds used so far by this process's thread of that name (0 when
// there is none), from /proc.
double ThreadCpuSeconds(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string taskName;
    if (!std::getline(comm, taskName) || taskName != name) continue;
    std::ifstream statFile(task.path() / "stat");
    std::string stat;
    std::getline(statFile, stat);
    // Fields after the name (which may hold spaces): state is field 3,
    // utime and stime are fields 14 and 15.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i >= 14) ticks += std::stod(field);
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  return 0;
}

// Clients that each send a chunk about every 10 ms (NextChunk) and read and
// drop whatever comes back. A client the server drops connects again.
class Abusers {
 public:
  Abusers(std::uint16_t port, int count) : port_(port), clients_(static_cast<std::size_t>(count)) {
    for (auto& client : clients_) client = Connect(port_);
    thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
  }
  std::uint64_t BytesSent() const { return sent_.load(); }
  std::uint64_t Reconnects() const { return reconnects_.load(); }

 private:
  void Run(std::stop_token stop) {
    std::mt19937 rng(15);
    std::string chunk;
    char sink[4096];
    while (!stop.stop_requested()) {
      const auto next = Clock::now() + std::chrono::milliseconds(10);
      for (auto& client : clients_) {
        NextChunk(rng, chunk);
        const int n = client->SendSome(chunk.data(), static_cast<int>(chunk.size()));
        if (n > 0) sent_ += static_cast<std::uint64_t>(n);
        int got = 0;
        while ((got = client->ReceiveBuf(sink, sizeof sink)) > 0) {
        }
        if (got == 0 || got == -1 || n == -1) {  // dropped by the server
          client = Connect(port_);
          ++reconnects_;
        }
      }
      std::this_thread::sleep_until(next);
    }
  }

  // Mostly random bytes, a terminator after one in eight; now and then a
  // real request, an empty one (the server drops the client) or more than
  // the request cap without a terminator (dropped too).
  static void NextChunk(std::mt19937& rng, std::string& chunk) {
    chunk.clear();
    const unsigned pick = rng() % 4096;
    if (pick < 64) {
      chunk = "#Height#Height";
      return;
    }
    if (pick < 192) {
      chunk = "{\"CheckoutNum\":8888,\"CMDID\":2}#Height";
      return;
    }
    if (pick < 320) chunk = "{\"CheckoutNum\":8888,\"CMDID\":";
    const std::size_t length = pick == 4095 ? kVisionMaxRequestBytes + 16 * 1024 : 1 + rng() % 256;
    for (std::size_t i = 0; i < length; ++i) chunk.push_back(static_cast<char>(rng()));
    if (pick != 4095 && rng() % 8 == 0) chunk += "#Height";
  }

  std::uint16_t port_;
  std::vector<std::unique_ptr<test::TTestTcpClient>> clients_;
  std::atomic<std::uint64_t> sent_{0};
  std::atomic<std::uint64_t> reconnects_{0};
  std::jthread thread_;
};

// A client that sends requests as fast as the port takes them and never
// reads a reply, with a small receive buffer; when the server drops it, it
// comes back.
class NonReader {
 public:
  NonReader(std::uint16_t port, int checkNum)
      : port_(port), request_("{\"CheckoutNum\":" + std::to_string(checkNum) + ",\"CMDID\":2}#Height") {
    thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
  }
  std::uint64_t Drops() const { return drops_.load(); }

 private:
  void Run(std::stop_token stop) {
    std::string burst;
    for (int i = 0; i < 64; ++i) burst += request_;
    auto client = Connect(port_, 4096);
    while (!stop.stop_requested()) {
      const int n = client->SendSome(burst.data(), static_cast<int>(burst.size()));
      if (n == -1) {
        client = Connect(port_, 4096);
        ++drops_;
      } else if (n == -2) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the port takes nothing now
      }
    }
  }

  std::uint16_t port_;
  std::string request_;
  std::atomic<std::uint64_t> drops_{0};
  std::jthread thread_;
};

// The soak: two clients ask for the height every 20 ms for 60 s, one over
// its own connection, one over a new connection for each request, while 200
// others abuse the port and one never reads. Reports both clients' latency
// and how much the resident memory of the process (server, driver,
// simulator) grew. With the argument 0 the same two clients run without the
// abuse: the latency this machine gives them anyway, to read the first run by.
void BM_VisionSoak(benchmark::State& state) {
  Rig& rig = TheRig();
  constexpr int AbusiveClients = 200;
  const auto Duration = std::chrono::seconds(state.range(0) != 0 ? 60 : 20);
  constexpr auto Period = std::chrono::milliseconds(20);
  const bool abuse = state.range(0) != 0;
  for (auto _ : state) {
    VisionClient good(rig.VisionPort(), rig.CheckNum());
    std::optional<Abusers> abusers;
    std::optional<NonReader> nonReader;
    if (abuse) {
      abusers.emplace(rig.VisionPort(), AbusiveClients);
      nonReader.emplace(rig.VisionPort(), rig.CheckNum());
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));  // all connected and sending
    const long rssBefore = ResidentKb();
    long rssMax = rssBefore;
    const double serverCpuBefore = ThreadCpuSeconds("VisionServer");
    const auto soakStart = Clock::now();
    std::vector<double> millis;
    std::vector<double> freshMillis;  // connect, request and reply
    int failures = 0;
    int freshFailures = 0;
    const auto end = Clock::now() + Duration;
    for (auto next = Clock::now(); next < end; next += Period) {
      std::this_thread::sleep_until(next);
      auto start = Clock::now();
      if (good.RoundTrip()) {
        millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      } else {
        ++failures;
      }
      start = Clock::now();
      try {
        VisionClient fresh(rig.VisionPort(), rig.CheckNum());
        if (fresh.RoundTrip()) {
          freshMillis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        } else {
          ++freshFailures;
        }
      } catch (const std::runtime_error&) {
        ++freshFailures;
      }
      rssMax = std::max(rssMax, ResidentKb());
    }
    const long rssAfter = ResidentKb();
    state.counters["server_cpu_pct"] = 100.0 * (ThreadCpuSeconds("VisionServer") - serverCpuBefore) /
                                       std::chrono::duration<double>(Clock::now() - soakStart).count();
    state.counters["requests"] = static_cast<double>(millis.size());
    state.counters["failed"] = failures;
    state.counters["p50_ms"] = Percentile(millis, 0.50);
    state.counters["p99_ms"] = Percentile(millis, 0.99);
    state.counters["max_ms"] = Percentile(millis, 1.0);
    state.counters["fresh_failed"] = freshFailures;
    state.counters["fresh_p50_ms"] = Percentile(freshMillis, 0.50);
    state.counters["fresh_p99_ms"] = Percentile(freshMillis, 0.99);
    state.counters["fresh_max_ms"] = Percentile(freshMillis, 1.0);
    state.counters["nonreader_drops"] = abuse ? static_cast<double>(nonReader->Drops()) : 0;
    state.counters["rss_peak_growth_MB"] = static_cast<double>(rssMax - rssBefore) / 1024.0;
    state.counters["rss_start_MB"] = static_cast<double>(rssBefore) / 1024.0;
    state.counters["rss_growth_MB"] = static_cast<double>(rssAfter - rssBefore) / 1024.0;
    state.counters["abuse_MB_sent"] = abuse ? static_cast<double>(abusers->BytesSent()) / 1e6 : 0;
    state.counters["abuser_reconnects"] = abuse ? static_cast<double>(abusers->Reconnects()) : 0;
  }
}
BENCHMARK(BM_VisionSoak)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  RaiseDescriptorLimit(4096);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
