// HaldenApp: operator program for the Halden capacitive height controller.
#include <cstdio>

#include <QApplication>

#include "HaldenApp.h"
#include "HaldenRem.h"

int main(int argc, char* argv[]) {
  // Read before Qt opens a display, so --help and refused options work anywhere.
  const halden::THaldenAppOptions options = halden::ParseCommandLine(halden::ArgumentsOf(argc, argv));
  if (options.exitNow) {
    std::fputs(options.message.toLocal8Bit().constData(), options.exitCode == 0 ? stdout : stderr);
    return options.exitCode;
  }

  QApplication app(argc, argv);
  halden::SetUpApplication(app);
  halden::TfrmHaldenRem mainWindow(options.config);
  mainWindow.show();
  return QApplication::exec();
}
