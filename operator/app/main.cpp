// HaldenApp: operator program for the Halden capacitive height controller.
#include <cstdio>
#include <exception>
#include <memory>

#include <QApplication>
#include <QGuiApplication>
#include <QMessageBox>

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
  std::unique_ptr<halden::TfrmHaldenRem> mainWindow;
  try {
    mainWindow = std::make_unique<halden::TfrmHaldenRem>(options.config);
  } catch (const std::exception& error) {
    // For instance the vision port is taken by another running copy.
    const QString text = QStringLiteral("HaldenApp cannot start: %1").arg(QString::fromLocal8Bit(error.what()));
    std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
    // A message box on a platform without a screen would wait for nobody.
    const QString platform = QGuiApplication::platformName();
    if (platform != QLatin1String("offscreen") && platform != QLatin1String("minimal"))
      QMessageBox::critical(nullptr, QStringLiteral("HaldenApp"), text);
    return 1;
  }
  mainWindow->show();
  return QApplication::exec();
}
