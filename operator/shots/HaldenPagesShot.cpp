// haldenpages-screenshot: opens the main window on an in-process simulated
// controller, samples the capacitance at 1 ms for a few seconds and reads the
// calibration, and saves a picture of each page for the documentation.
//   QT_QPA_PLATFORM=offscreen haldenpages-screenshot [--lang en] OUTDIR
// writes OUTDIR/haldenapp-monitor.png, haldenapp-monitor-cursors.png (zoomed,
// with cursors A and B), haldenapp-calibration-curve.png,
// haldenapp-calibration-cursors.png and haldenapp-calibration-loss.png ("-en"
// before ".png" with --lang en).
#include <QApplication>
#include <QComboBox>
#include <QMessageBox>
#include <QTimer>
#include <cstdio>

#include "HaldChartTools.h"
#include "HaldenApp.h"
#include "HaldenCapPos.h"
#include "HaldenMonitor.h"
#include "SimulatedWindow.h"
#include "qcustomplot.h"

namespace {

// Zooms the chart's times to [from, to] of its data and places cursors A and
// B at the fractions a and b of the data (fractions of the whole run).
void MeasureOn(halden::THaldChartTools& tools, QCustomPlot& chart, QCPGraph& graph, double from, double to, double a,
               double b) {
  const auto data = graph.data();
  if (data->isEmpty()) return;
  auto keyAt = [&](double fraction) { return data->at(static_cast<int>(fraction * (data->size() - 1)))->key; };
  chart.xAxis->setRange(keyAt(from), keyAt(to));
  tools.PlaceCursor(halden::TChartCursor::A, keyAt(a));
  tools.PlaceCursor(halden::TChartCursor::B, keyAt(b));
  chart.replot();
}

}  // namespace

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  halden::SetUpApplication(app);
  const QStringList all = QApplication::arguments().mid(1);
  const QStringList rest = halden::TakeLanguage(app, all);
  if (rest.size() != 1) {
    std::fputs("usage: haldenpages-screenshot [--lang en] OUTDIR\n", stderr);
    return 2;
  }
  constexpr const char* tool = "haldenpages-screenshot";
  const QString outDir = rest[0] + QLatin1Char('/');
  const QString suffix = rest.size() == all.size() ? QStringLiteral(".png") : u'-' + all[1] + QStringLiteral(".png");

  halden::TSimulatedWindow simulated;
  halden::TfrmHaldenRem& window = simulated.window;
  window.show();
  halden::RunEventsFor(1000);

  window.ShowMonitorPage();
  auto* monitor = qobject_cast<halden::TFrmHaldenMonitor*>(window.Page(halden::TfrmHaldenRem::TPage::Monitor));
  if (!monitor) return 1;
  monitor->btnStartMonitorClick();
  halden::RunEventsFor(8000);
  if (!halden::SaveGrab(window, outDir + "haldenapp-monitor" + suffix, tool)) return 1;
  monitor->btnStopMonitorClick();
  halden::RunEventsFor(300);
  MeasureOn(*monitor->CapTools(), *monitor->chtCap(), *monitor->LsCap(), 0.45, 0.55, 0.47, 0.52);
  halden::RunEventsFor(300);
  if (!halden::SaveGrab(window, outDir + "haldenapp-monitor-cursors" + suffix, tool)) return 1;

  window.ShowCapPosPage();
  auto* capPos = qobject_cast<halden::TFrmHaldenCapPos*>(window.Page(halden::TfrmHaldenRem::TPage::CapPos));
  if (!capPos) return 1;
  // The first read may come before the replies; close the message and read again.
  QTimer closeMessages;
  QObject::connect(&closeMessages, &QTimer::timeout, [] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) box->accept();
  });
  closeMessages.start(50);
  capPos->btnCapPosClick();
  halden::RunEventsFor(300);
  capPos->btnCapPosClick();
  halden::RunEventsFor(300);
  if (!halden::SaveGrab(window, outDir + "haldenapp-calibration-curve" + suffix, tool)) return 1;
  MeasureOn(*capPos->CurveTools(), *capPos->chtCapPos(), *capPos->LsCapPos(), 0.2, 0.7, 0.3, 0.6);
  halden::RunEventsFor(300);
  if (!halden::SaveGrab(window, outDir + "haldenapp-calibration-cursors" + suffix, tool)) return 1;
  capPos->CurveTools()->ClearCursors();

  capPos->cbbPercnet()->setCurrentIndex(0);  // "1mm"
  capPos->cbbPercnetChange();
  halden::RunEventsFor(300);
  return halden::SaveGrab(window, outDir + "haldenapp-calibration-loss" + suffix, tool) ? 0 : 1;
}
