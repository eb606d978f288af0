// haldenapp-screenshot: opens the main window on an in-process simulated
// controller and saves a picture of it, for the documentation; optionally
// also the settings dialog after a network test of the simulator's address.
//   QT_QPA_PLATFORM=offscreen haldenapp-screenshot WINDOW.png [DIALOG.png]
#include <cstdio>

#include <QApplication>
#include <QPushButton>

#include "HaldCfgDlg.h"
#include "HaldenApp.h"
#include "SimulatedWindow.h"

int main(int argc, char* argv[]) {
  if (argc != 2 && argc != 3) {
    std::fputs("usage: haldenapp-screenshot WINDOW.png [DIALOG.png]\n", stderr);
    return 2;
  }
  QApplication app(argc, argv);
  halden::SetUpApplication(app);
  constexpr const char* tool = "haldenapp-screenshot";

  halden::TSimulatedWindow simulated;
  halden::TfrmHaldenRem& window = simulated.window;
  window.show();

  // Give the display something to show: a height reached by a move.
  halden::RunEventsFor(500);
  window.Driver().MoveTo(12.5);
  halden::RunEventsFor(2000);
  if (!halden::SaveGrab(window, QString::fromLocal8Bit(argv[1]), tool)) return 1;

  if (argc == 3) {
    halden::TdlgHaldenCfg dialog(&window);
    dialog.SetHostIP(QString::fromStdString(window.Driver().TcpHost()));
    dialog.show();
    dialog.btnCheckNetwork()->click();
    halden::RunEventsFor(100);
    if (!halden::SaveGrab(dialog, QString::fromLocal8Bit(argv[2]), tool)) return 1;
  }
  return 0;
}
