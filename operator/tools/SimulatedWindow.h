// The main window on an in-process simulated controller, for the tools that
// make the documentation's pictures. Only loopback and ephemeral ports; no
// vision port, no shared block.
#pragma once

#include <cstdio>

#include <QEventLoop>
#include <QString>
#include <QTimer>
#include <QWidget>

#include "HaldenRem.h"
#include "THaldenSim.h"

namespace halden {

inline sim::THaldenSimOptions LoopbackSimOptions() {
  sim::THaldenSimOptions options;
  options.listenAddr = "127.0.0.1";
  options.port = 0;
  return options;
}

inline THaldenDrvConfig LinkOnlyDriverConfig(std::uint16_t port) {
  THaldenDrvConfig config;
  config.tcpHost = "127.0.0.1";
  config.tcpPort = port;
  config.visionEnabled = false;
  config.shmEnabled = false;
  return config;
}

struct TSimulatedWindow {
  sim::THaldenSim sim{LoopbackSimOptions()};
  TfrmHaldenRem window{LinkOnlyDriverConfig(sim.Port())};
};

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
