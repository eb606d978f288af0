// haldenapp-screenshot: opens the main window on an in-process simulated
// controller and saves a picture of it, for the documentation; optionally
// also the settings dialog after a network test of the simulator's address,
// and the status bar once the controller has gone and the vision port is
// held by another program, the whole window at that moment, and the
// first window enlarged.
//   QT_QPA_PLATFORM=offscreen haldenapp-screenshot [--lang en] WINDOW.png [DIALOG.png [STATUS.png [LOST.png [LARGE.png]]]]
#include <cstdio>
#include <memory>

#include <QApplication>
#include <QPushButton>
#include <QStatusBar>

#include "HaldCfgDlg.h"
#include "HaldenApp.h"
#include "SimulatedWindow.h"
#include "TZqTcpServer.h"

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  halden::SetUpApplication(app);
  const QStringList files = halden::TakeLanguage(app, QApplication::arguments().mid(1));
  if (files.isEmpty() || files.size() > 5) {
    std::fputs("usage: haldenapp-screenshot [--lang en] WINDOW.png [DIALOG.png [STATUS.png [LOST.png [LARGE.png]]]]\n", stderr);
    return 2;
  }
  constexpr const char* tool = "haldenapp-screenshot";

  {
    halden::TSimulatedWindow simulated;
    halden::TfrmHaldenRem& window = simulated.window;
    window.show();

    // Give the display something to show: a height reached by a move.
    halden::RunEventsFor(500);
    window.Driver().MoveTo(12.5);
    halden::RunEventsFor(2000);
    if (!halden::SaveGrab(window, files[0], tool)) return 1;
    if (files.size() == 5) {
      // The same window enlarged, as on a full-HD screen.
      window.resize(1600, 900);
      halden::RunEventsFor(500);
      if (!halden::SaveGrab(window, files[4], tool)) return 1;
      window.resize(811, 429);
      halden::RunEventsFor(300);
    }

    if (files.size() >= 2) {
      halden::TdlgHaldenCfg dialog(&window);
      dialog.SetHostIP(QString::fromStdString(window.Driver().TcpHost()));
      dialog.show();
      dialog.btnCheckNetwork()->click();
      halden::RunEventsFor(300);
      if (!halden::SaveGrab(dialog, files[1], tool)) return 1;
    }
  }

  if (files.size() >= 3) {
    // A controller that went away, and a vision port another program holds.
    auto sim = std::make_unique<halden::sim::THaldenSim>(halden::LoopbackSimOptions());
    halden::TZqTcpServer holder("127.0.0.1", 0);
    halden::THaldenDrvConfig config = halden::ScreenshotDriverConfig(sim->Port());
    config.visionPort = holder.Port();
    halden::TfrmHaldenRem window(config);
    window.show();
    halden::RunEventsFor(1500);
    sim.reset();
    halden::RunEventsFor(4500);
    if (!halden::SaveGrab(*window.StatusBar(), files[2], tool)) return 1;
    // The whole window at that moment: the front panel says it too.
    if (files.size() >= 4 && !halden::SaveGrab(window, files[3], tool)) return 1;
  }
  return 0;
}
