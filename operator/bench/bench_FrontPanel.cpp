// Front panel on the offscreen platform against the in-process simulated
// controller: how soon a display image is asked for after a key is released
// (and how soon the changed image is on the panel), and how soon after the
// command channel connects the first display image is asked for.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QMouseEvent>
#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "HaldKeyPanel.h"
#include "HaldenCtrl.h"
#include "HaldenRem.h"
#include "SimulatedWindow.h"
#include "THaldenSim.h"
#include "uHaldenDrv.h"

namespace {

using namespace halden;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

QApplication& App() {
  static int argc = 1;
  static char name[] = "bench_FrontPanel";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    return new QApplication(argc, argv);
  }();
  return *app;
}

template <class Pred>
bool ProcessUntil(Pred pred, std::chrono::milliseconds limit = 10s) {
  const auto end = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() >= end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    std::this_thread::sleep_for(100us);
  }
  return true;
}

void ReportPercentiles(benchmark::State& state, const char* prefix, std::vector<double> ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[static_cast<std::size_t>(q * static_cast<double>(ms.size() - 1))]; };
  state.counters[std::string(prefix) + "p50_ms"] = at(0.50);
  state.counters[std::string(prefix) + "p99_ms"] = at(0.99);
  state.counters[std::string(prefix) + "max_ms"] = ms.back();
}

void Click(QWidget* key, QEvent::Type type) {
  QMouseEvent event(type, QPointF(5, 5), key->mapToGlobal(QPointF(5, 5)), Qt::LeftButton,
                    type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
  QCoreApplication::sendEvent(key, &event);
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Key release (down and up arrows in turn, so the menu line moves each time)
// to the display query reaching the controller, and to the changed image on
// the panel.
void BM_KeyReleaseToDisplayQuery(benchmark::State& state) {
  App();
  sim::THaldenSim sim(LoopbackSimOptions());
  TfrmHaldenRem window(LinkOnlyDriverConfig("127.0.0.1", sim.Port()));
  window.show();
  auto* panel = qobject_cast<TFrmHaldenCtrl*>(window.Page(TfrmHaldenRem::TPage::Ctrl));
  if (!panel ||
      !ProcessUntil([&] { return window.Driver().IsConnected() && !panel->LcdBitmap().isNull(); })) {
    state.SkipWithError("no link to the simulated controller");
    return;
  }
  ProcessUntil([] { return false; }, 500ms);  // the first images in
  std::vector<double> toQuery, toImage;
  int round = 0;
  for (auto _ : state) {
    THaldKeyPanel* key = panel->KeyByTag(round++ % 2 == 0 ? 26 : 27);
    Click(key, QEvent::MouseButtonPress);
    ProcessUntil([&] { return sim.Stats().lastKeyEvent == 1; });
    const QImage before = panel->LcdBitmap();
    const auto queries = sim.Stats().lcdQueries;
    const auto released = Clock::now();
    Click(key, QEvent::MouseButtonRelease);
    ProcessUntil([&] { return sim.Stats().lcdQueries > queries; }, 1s);
    toQuery.push_back(Ms(Clock::now() - released));
    ProcessUntil([&] { return panel->LcdBitmap() != before; }, 1s);
    toImage.push_back(Ms(Clock::now() - released));
    // Release at a random phase of the display tick.
    ProcessUntil([] { return false; }, std::chrono::milliseconds(20 + 37 * round % 180));
  }
  ReportPercentiles(state, "query_", toQuery);
  ReportPercentiles(state, "image_", toImage);
}
BENCHMARK(BM_KeyReleaseToDisplayQuery)->Iterations(100)->Unit(benchmark::kMillisecond)->UseRealTime();

// From the command connection's accept to its first display query, with the
// window made at once (the program's start) and with the controller coming
// later (a reconnect).
void BM_FirstDisplayQueryAfterConnect(benchmark::State& state) {
  App();
  const bool controllerFirst = state.range(0) == 1;
  std::vector<double> afterConnect, afterStart;
  for (auto _ : state) {
    auto sim = std::make_unique<sim::THaldenSim>(LoopbackSimOptions());
    const std::uint16_t port = sim->Port();
    if (!controllerFirst) sim.reset();
    const auto start = Clock::now();
    TfrmHaldenRem window(LinkOnlyDriverConfig("127.0.0.1", port));
    window.show();
    if (!controllerFirst) {
      ProcessUntil([] { return false; }, 300ms);
      auto options = LoopbackSimOptions();
      options.port = port;
      sim = std::make_unique<sim::THaldenSim>(options);
    }
    auto firstQuery = [&]() -> std::optional<sim::TSimConnectionInfo> {
      for (const auto& info : sim->Connections())
        if (info.firstLcdQueryAt != Clock::time_point{}) return info;
      return std::nullopt;
    };
    if (!ProcessUntil([&] { return firstQuery().has_value(); })) {
      state.SkipWithError("no display query");
      return;
    }
    const auto info = *firstQuery();
    afterConnect.push_back(Ms(info.firstLcdQueryAt - info.acceptedAt));
    afterStart.push_back(Ms(info.firstLcdQueryAt - start));
  }
  ReportPercentiles(state, "after_connect_", afterConnect);
  ReportPercentiles(state, "after_start_", afterStart);
}
BENCHMARK(BM_FirstDisplayQueryAfterConnect)
    ->Arg(1)
    ->Arg(0)
    ->ArgName("controller_first")
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
