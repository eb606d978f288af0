// What halden-sim --replay holds for a long recording: a synthetic hour of
// a technician's session (the axis polled and moving, the front panel's
// display, the monitor chart running throughout) is written as a pcapng
// file, then read as the replay reads it. Prints the file's size, the time
// the reading takes and the process's peak memory before and after it.
// Arg: minutes of recording (60 for the hour). HALDEN_BENCH_RECORDING names
// a file to write it to and leave, for a look with other tools (halden-sim
// --replay under /usr/bin/time -v, capinfos).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "TControllerEngine.h"
#include "TPcapng.h"
#include "TRecordedController.h"
#include "haldCmdDef.h"

namespace {

using namespace halden;
namespace fs = std::filesystem;

constexpr int kRegisterRepliesPerS = 300;  // what the polling channel gets from a controller
constexpr int kDisplaysPerS = 10;
constexpr int kMonitorFramesPerS = 100;
constexpr std::uint32_t kHost = 0x7F000001;
constexpr std::uint16_t kControllerPort = 10070, kPollingPort = 40001, kCommandPort = 40002;

double PeakMegabytes() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // Linux gives kilobytes
}

// One direction of a connection as the recorder writes it: each payload a
// segment that follows the one before.
class TSyntheticStream {
 public:
  TSyntheticStream(std::uint16_t from, std::uint16_t to) : segment_{kHost, kHost, from, to, 1000, 1000, 0} {}

  void Add(std::vector<std::uint8_t>& out, std::int64_t timeUs, std::span<const std::uint8_t> payload) {
    packet_.clear();
    segment_.flags = pcapng::tcp::Psh | pcapng::tcp::Ack;
    pcapng::AppendIPv4Tcp(packet_, segment_, ipId_++, payload);
    pcapng::AppendPacket(out, std::chrono::system_clock::time_point(std::chrono::microseconds(timeUs)), packet_);
    segment_.seq += static_cast<std::uint32_t>(payload.size());
  }

 private:
  pcapng::TSegment segment_;
  std::uint16_t ipId_ = 1;
  std::vector<std::uint8_t> packet_;
};

// Writes the session a second at a time, so that writing holds little.
void WriteSession(const fs::path& path, int minutes) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return;
  std::vector<std::uint8_t> out;
  pcapng::AppendFileHeader(out, "bench_replay_memory");
  TSyntheticStream pollQueries(kPollingPort, kControllerPort), pollReplies(kControllerPort, kPollingPort);
  TSyntheticStream commands(kCommandPort, kControllerPort), commandReplies(kControllerPort, kCommandPort);
  const std::int64_t startUs = 1'700'000'000'000'000;
  const TPacket regQuery = MakeQueryRegs(1), lcdQuery = MakeQueryLcd();
  std::vector<std::uint8_t> pixels(LcdFrameSize - LcdPixelOffset);
  std::vector<std::int32_t> times(MonitorSamples), samples(MonitorSamples);
  std::uint16_t packNum = 0;
  for (int second = 0; second < minutes * 60; ++second) {
    const std::int64_t secondUs = startUs + std::int64_t{second} * 1'000'000;
    for (int i = 0; i < kRegisterRepliesPerS; ++i) {
      const std::int64_t t = secondUs + i * (1'000'000 / kRegisterRepliesPerS);
      pollQueries.Add(out, t, regQuery.view());
      // The axis moves up and down all hour: every reply a new height.
      const std::int32_t heightUm = 1000 + (second * kRegisterRepliesPerS + i) % 20000;
      const std::pair<std::uint32_t, std::int32_t> pairs[] = {
          {HeightRegister, heightUm}, {2, 1}, {3, 0}, {4, heightUm / 2}};
      pollReplies.Add(out, t + 300, sim::MakeRegisterReply(++packNum, pairs));
    }
    pixels[static_cast<std::size_t>(second) % pixels.size()] ^= 0xFF;  // the display changes once a second
    for (int i = 0; i < kDisplaysPerS; ++i) {
      const std::int64_t t = secondUs + 500 + i * (1'000'000 / kDisplaysPerS);
      commands.Add(out, t, lcdQuery.view());
      commandReplies.Add(out, t + 400, sim::MakeLcdReply(pixels));
    }
    for (int i = 0; i < kMonitorFramesPerS; ++i) {
      for (std::size_t s = 0; s < MonitorSamples; ++s) {
        times[s] = second * 1000 + i * 10 + static_cast<std::int32_t>(s);
        samples[s] = 50000 + static_cast<std::int32_t>((second * 7 + i * 13 + static_cast<int>(s)) % 4000);
      }
      commandReplies.Add(out, secondUs + 700 + i * (1'000'000 / kMonitorFramesPerS),
                         sim::MakeMonitorFrame(samples[0] - 50000, times, samples));
    }
    std::fwrite(out.data(), 1, out.size(), file);
    out.clear();
  }
  std::fclose(file);
}

void BM_ReplayLoad(benchmark::State& state) {
  const int minutes = static_cast<int>(state.range(0));
  const char* keep = std::getenv("HALDEN_BENCH_RECORDING");
  const fs::path file = keep && *keep ? fs::path(keep)
                                      : fs::temp_directory_path() /
                                            ("bench-replay-" + std::to_string(::getpid()) + ".pcapng");
  WriteSession(file, minutes);
  const double before = PeakMegabytes();
  double seconds = 0;
  std::size_t replies = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::string error;
    auto recording = sim::TRecordedController::Load(file.string(), error);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!recording) {
      state.SkipWithError(error.c_str());
      break;
    }
    replies = recording->registers.size() + recording->displays.size() + recording->monitorFrames.size();
    benchmark::DoNotOptimize(recording);
  }
  state.counters["file_MB"] = static_cast<double>(fs::file_size(file)) / 1e6;
  state.counters["load_s"] = seconds / static_cast<double>(state.iterations());
  state.counters["peak_MB_before"] = before;
  state.counters["peak_MB"] = PeakMegabytes();
  state.counters["replies_kept"] = static_cast<double>(replies);
  if (!keep || !*keep) fs::remove(file);
}
BENCHMARK(BM_ReplayLoad)->Arg(60)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
