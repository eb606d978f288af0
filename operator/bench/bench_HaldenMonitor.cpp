// Monitor page on the offscreen platform: the cost of one block of 192
// samples added to a chart that already holds 36,000, both charts replotted
// and painted (a 60 Hz frame is 16.7 ms), and how long the window's thread is
// ever kept busy during a whole run at 1 ms up to the 36,000-sample stop.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "HaldChartTools.h"
#include "HaldenMonitor.h"
#include "SimulatedWindow.h"
#include "monitor_page_access.h"
#include "qcustomplot.h"
#include "uHaldenDrv.h"

namespace {

using halden::TFrmHaldenMonitor;
using halden::TFrmHaldenMonitorTestAccess;

QApplication& App() {
  static int argc = 1;
  static char name[] = "bench_HaldenMonitor";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    return new QApplication(argc, argv);
  }();
  return *app;
}

// A block as the controller sends it: times from firstMs, one per periodMs,
// and a noisy falling capacitance.
halden::TMonitorFrame MakeBlock(std::int32_t firstMs, std::int32_t periodMs) {
  halden::TMonitorFrame frame{};
  for (std::size_t i = 0; i < halden::MonitorSamples; ++i) {
    const auto t = firstMs + static_cast<std::int32_t>(i) * periodMs;
    halden::WriteU32(frame.data() + halden::MonitorTimeOffset + 4 * i, static_cast<std::uint32_t>(t));
    const auto cap = 20000 - (t / 10) % 5000 + static_cast<std::int32_t>((i * 7919) % 37);
    halden::WriteU32(frame.data() + halden::MonitorCapOffset + 4 * i, static_cast<std::uint32_t>(cap));
  }
  halden::WriteU32(frame.data() + halden::MonitorDiffOffset, static_cast<std::uint32_t>(firstMs % 300));
  return frame;
}

// The page as the main window shows it (its content area), on a driver with
// no controller (nobody listens on loopback port 1): blocks reach it through
// the same hand-over the worker uses.
struct TPageOnScreen {
  halden::THaldenDrv drv{halden::LinkOnlyDriverConfig("127.0.0.1", 1)};
  TFrmHaldenMonitor page{drv};
  int replots = 0;
  std::int32_t nextMs = 0;

  TPageOnScreen() {
    page.resize(731, 404);
    page.show();
    QObject::connect(page.chtCap(), &QCustomPlot::afterReplot, [this] { ++replots; });
    page.btnStartMonitorClick();
  }

  // Hands over one block and runs the UI thread until the chart has replotted.
  void PlotOneBlock() {
    const int before = replots;
    TFrmHaldenMonitorTestAccess::PostBlock(page, MakeBlock(nextMs, 1));
    nextMs += static_cast<std::int32_t>(halden::MonitorSamples);
    while (replots == before) QCoreApplication::processEvents();
    page.chtCap()->repaint();
    page.chtCapDif()->repaint();
  }

  void FillTo(int samples) {
    while (page.LsCap()->dataCount() < samples) PlotOneBlock();
  }

  // Drops the oldest block so the chart keeps a constant size.
  void DropOldestBlock() {
    auto data = page.LsCap()->data();
    if (data->size() <= static_cast<int>(halden::MonitorSamples)) return;
    data->removeBefore(data->at(static_cast<int>(halden::MonitorSamples))->key);
  }
};

void BM_AddBlockAndReplot(benchmark::State& state) {
  App();
  TPageOnScreen screen;
  const int points = static_cast<int>(state.range(0));
  screen.FillTo(points);
  std::vector<double> ms;
  for (auto _ : state) {
    state.PauseTiming();
    screen.DropOldestBlock();
    state.ResumeTiming();
    QElapsedTimer timer;
    timer.start();
    screen.PlotOneBlock();
    ms.push_back(timer.nsecsElapsed() / 1e6);
  }
  std::sort(ms.begin(), ms.end());
  state.counters["points"] = screen.page.LsCap()->dataCount();
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  state.counters["max_ms"] = ms.back();
}
BENCHMARK(BM_AddBlockAndReplot)->Arg(4000)->Arg(36000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The same while a technician measures: cursors A and B placed and the times
// zoomed to the middle half of the data (not following). Before each block,
// untimed, the zoom and the cursors are moved back onto the data, which the
// dropped blocks shift.
void BM_AddBlockAndReplotWithCursorsAndZoom(benchmark::State& state) {
  App();
  TPageOnScreen screen;
  const int points = static_cast<int>(state.range(0));
  screen.FillTo(points);
  halden::THaldChartTools& tools = *screen.page.CapTools();
  std::vector<double> ms;
  for (auto _ : state) {
    state.PauseTiming();
    screen.DropOldestBlock();
    const auto data = screen.page.LsCap()->data();
    auto keyAt = [&](double fraction) { return data->at(static_cast<int>(fraction * (data->size() - 1)))->key; };
    screen.page.chtCap()->xAxis->setRange(keyAt(0.25), keyAt(0.75));
    tools.PlaceCursor(halden::TChartCursor::A, keyAt(0.4));
    tools.PlaceCursor(halden::TChartCursor::B, keyAt(0.6));
    QCoreApplication::processEvents();  // their replot, not the block's
    state.ResumeTiming();
    QElapsedTimer timer;
    timer.start();
    screen.PlotOneBlock();
    ms.push_back(timer.nsecsElapsed() / 1e6);
  }
  if (tools.FollowLatest()) state.SkipWithError("the zoom did not hold");
  std::sort(ms.begin(), ms.end());
  state.counters["points"] = screen.page.LsCap()->dataCount();
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  state.counters["max_ms"] = ms.back();
}
BENCHMARK(BM_AddBlockAndReplotWithCursorsAndZoom)->Arg(36000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Sampling at 1 ms from the simulated controller through the driver: how long
// the user-interface thread is ever kept from its events. A 1 ms precise
// timer on the UI thread measures the longest gap between its ticks; CPU is
// that thread's time. 40 s reach the 36,000-sample stop.
void BM_UiStallWhileSampling(benchmark::State& state) {
  App();
  halden::sim::THaldenSim sim(halden::LoopbackSimOptions());
  halden::THaldenDrv drv(halden::LinkOnlyDriverConfig("127.0.0.1", sim.Port()));
  while (!drv.IsCommandConnected()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // past the input drain

  TFrmHaldenMonitor page(drv);
  page.resize(731, 404);
  page.show();
  const auto runFor = std::chrono::seconds(state.range(0));

  for (auto _ : state) {
    page.btnStartMonitorClick();
    QElapsedTimer clock;
    clock.start();
    qint64 last = clock.nsecsElapsed();
    std::vector<double> gapsMs;
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    probe.setInterval(1);
    QObject::connect(&probe, &QTimer::timeout, [&] {
      const qint64 now = clock.nsecsElapsed();
      gapsMs.push_back((now - last) / 1e6);
      last = now;
    });
    probe.start();
    QEventLoop loop;
    QTimer::singleShot(runFor, &loop, &QEventLoop::quit);
    loop.exec();
    probe.stop();
    page.btnStopMonitorClick();
    std::sort(gapsMs.begin(), gapsMs.end());
    state.counters["samples"] = page.SampleCount();
    state.counters["blocks"] = page.BlockCount();
    state.counters["gap_median_ms"] = gapsMs[gapsMs.size() / 2];
    state.counters["gap_p99_ms"] = gapsMs[gapsMs.size() * 99 / 100];
    state.counters["gap_max_ms"] = gapsMs.back();
  }
}
BENCHMARK(BM_UiStallWhileSampling)->Arg(40)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
