// haldenpages-screenshot: opens the main window on an in-process simulated
// controller, samples the capacitance at 1 ms for a few seconds and reads the
// calibration, and saves a picture of each page for the documentation.
//   QT_QPA_PLATFORM=offscreen haldenpages-screenshot OUTDIR
// writes OUTDIR/haldenapp-monitor.png, haldenapp-calibration-curve.png and
// haldenapp-calibration-loss.png.
#include <QApplication>
#include <QComboBox>
#include <QEventLoop>
#include <QMessageBox>
#include <QTimer>
#include <cstdio>

#include "HaldenApp.h"
#include "HaldenCapPos.h"
#include "HaldenMonitor.h"
#include "HaldenRem.h"
#include "THaldenSim.h"

namespace {

void RunEventsFor(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

bool Save(QWidget& window, const QString& dir, const char* name) {
  const QString path = dir + QLatin1Char('/') + QLatin1String(name);
  if (window.grab().save(path)) return true;
  std::fprintf(stderr, "haldenpages-screenshot: cannot write %s\n", qPrintable(path));
  return false;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 2) {
    std::fputs("usage: haldenpages-screenshot OUTDIR\n", stderr);
    return 2;
  }
  QApplication app(argc, argv);
  halden::SetUpApplication(app);
  const QString outDir = QString::fromLocal8Bit(argv[1]);

  halden::sim::THaldenSimOptions simOptions;
  simOptions.listenAddr = "127.0.0.1";
  simOptions.port = 0;
  halden::sim::THaldenSim sim(simOptions);

  halden::THaldenDrvConfig config;
  config.tcpHost = "127.0.0.1";
  config.tcpPort = sim.Port();
  config.visionEnabled = false;
  config.shmEnabled = false;
  halden::TfrmHaldenRem window(config);
  window.show();
  RunEventsFor(1000);

  window.ShowMonitorPage();
  auto* monitor = qobject_cast<TFrmHaldenMonitor*>(window.Page(halden::TfrmHaldenRem::TPage::Monitor));
  if (!monitor) return 1;
  monitor->btnStartMonitorClick();
  RunEventsFor(8000);
  if (!Save(window, outDir, "haldenapp-monitor.png")) return 1;

  window.ShowCapPosPage();
  auto* capPos = qobject_cast<TFrmHaldenCapPos*>(window.Page(halden::TfrmHaldenRem::TPage::CapPos));
  if (!capPos) return 1;
  // The first read may come before the replies; close the message and read again.
  QTimer closeMessages;
  QObject::connect(&closeMessages, &QTimer::timeout, [] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) box->accept();
  });
  closeMessages.start(50);
  capPos->btnCapPosClick();
  RunEventsFor(300);
  capPos->btnCapPosClick();
  RunEventsFor(300);
  if (!Save(window, outDir, "haldenapp-calibration-curve.png")) return 1;

  capPos->cbbPercnet->setCurrentIndex(0);  // "1mm"
  capPos->cbbPercnetChange();
  RunEventsFor(300);
  return Save(window, outDir, "haldenapp-calibration-loss.png") ? 0 : 1;
}
