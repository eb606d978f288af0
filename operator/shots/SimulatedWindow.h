// The main window on an in-process simulated controller, for the screenshot
// programs that make the documentation's pictures (and the page benchmarks).
// Only loopback and ephemeral ports, and a shared block of the program's own.
#pragma once

#include <cstdio>
#include <string>

#include <QCoreApplication>

#include <QEventLoop>
#include <QString>
#include <QTimer>
#include <QWidget>

#include "HaldenApp.h"
#include "HaldenRem.h"
#include "THaldenSim.h"

namespace halden {

inline sim::THaldenSimOptions LoopbackSimOptions() {
  sim::THaldenSimOptions options;
  options.listenAddr = "127.0.0.1";
  options.port = 0;
  return options;
}

// The services on as in production, but on loopback: the status bar shows them.
inline THaldenDrvConfig ScreenshotDriverConfig(std::uint16_t port) {
  THaldenDrvConfig config = LinkOnlyDriverConfig("127.0.0.1", port);
  config.visionEnabled = true;
  config.visionListenAddr = "127.0.0.1";
  config.visionPort = 0;
  config.shmEnabled = true;
  config.shmName = "HaldParams-screenshot-" + std::to_string(QCoreApplication::applicationPid());
  return config;
}

struct TSimulatedWindow {
  sim::THaldenSim sim{LoopbackSimOptions()};
  TfrmHaldenRem window{ScreenshotDriverConfig(sim.Port())};
};

// "--lang en" in front of a tool's arguments: the English texts. Returns the
// arguments after it.
inline QStringList TakeLanguage(QCoreApplication& app, QStringList arguments) {
  if (arguments.size() >= 2 && arguments[0] == QLatin1String("--lang")) {
    InstallTranslation(app, arguments[1]);
    arguments.remove(0, 2);
  }
  return arguments;
}

// Lets timers and replies run for a while on the user-interface thread.
inline void RunEventsFor(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

inline bool SaveGrab(QWidget& widget, const QString& path, const char* tool) {
  if (widget.grab().save(path)) return true;
  std::fprintf(stderr, "%s: cannot write %s\n", tool, qPrintable(path));
  return false;
}

}  // namespace halden
