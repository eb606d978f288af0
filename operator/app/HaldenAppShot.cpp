// haldenapp-screenshot: opens the main window on an in-process simulated
// controller and saves a picture of it, for the documentation; optionally
// also the settings dialog after a network test of the simulator's address.
//   QT_QPA_PLATFORM=offscreen haldenapp-screenshot WINDOW.png [DIALOG.png]
#include <cstdio>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <QPushButton>

#include "HaldCfgDlg.h"
#include "HaldenApp.h"
#include "HaldenRem.h"
#include "THaldenSim.h"

namespace {

void RunEventsFor(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 2 && argc != 3) {
    std::fputs("usage: haldenapp-screenshot WINDOW.png [DIALOG.png]\n", stderr);
    return 2;
  }
  QApplication app(argc, argv);
  halden::SetUpApplication(app);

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

  // Give the display something to show: a height reached by a move.
  RunEventsFor(500);
  window.Driver().MoveTo(12.5);
  RunEventsFor(2000);

  if (!window.grab().save(QString::fromLocal8Bit(argv[1]))) {
    std::fprintf(stderr, "haldenapp-screenshot: cannot write %s\n", argv[1]);
    return 1;
  }
  if (argc == 3) {
    halden::TdlgHaldenCfg dialog(&window);
    dialog.SetHostIP(QString::fromStdString(window.Driver().TcpHost()));
    dialog.show();
    dialog.btnCheckNetwork()->click();
    RunEventsFor(100);
    if (!dialog.grab().save(QString::fromLocal8Bit(argv[2]))) {
      std::fprintf(stderr, "haldenapp-screenshot: cannot write %s\n", argv[2]);
      return 1;
    }
  }
  return 0;
}
