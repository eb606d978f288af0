// HaldenApp: operator program for the Halden capacitive height controller.
#include <cstdio>

#include <QApplication>

#include "HaldenApp.h"
#include "HaldenRem.h"

namespace {

bool Report(const halden::THaldenAppOptions& options) {
  if (!options.exitNow) return false;
  std::fputs(options.message.toLocal8Bit().constData(), options.exitCode == 0 ? stdout : stderr);
  return true;
}

}  // namespace

int main(int argc, char* argv[]) {
  // --help and --version must work without a display, before Qt opens one.
  const QStringList rawArguments = halden::ArgumentsOf(argc, argv);
  if (halden::AsksForInfoOnly(rawArguments)) {
    const halden::THaldenAppOptions info = halden::ParseCommandLine(rawArguments);
    Report(info);
    return info.exitCode;
  }

  QApplication app(argc, argv);
  halden::SetUpApplication(app);
  const halden::THaldenAppOptions options = halden::ParseCommandLine(QApplication::arguments());
  if (Report(options)) return options.exitCode;

  halden::TfrmHaldenRem mainWindow(options.config);
  mainWindow.show();
  return QApplication::exec();
}
