// Start-up of the operator program: command line, application-wide look.
#pragma once

#include <QFont>
#include <QString>
#include <QStringList>

#include "uHaldenDrv.h"

class QApplication;

namespace halden {

// The CJK font that stands in for the Chinese fonts the forms name, which
// Linux does not ship.
inline const QString CjkFallbackFamily = QStringLiteral("WenQuanYi Micro Hei");

// A font of the first family in the list that exists, in pixels; the CJK
// fallback comes last so Chinese captions always find glyphs.
QFont HaldenFont(const QStringList& families, int pixelSize);

struct THaldenAppOptions {
  THaldenDrvConfig config;
  bool exitNow = false;  // --help, --version or a refused option
  int exitCode = 0;
  QString message;       // what to print before exiting
};

// Reads --host, --port, --vision-check, --help and --version from the raw
// command line (Qt's own options pass through). Without options the program
// starts with the built-in address and ports and stores nothing.
THaldenAppOptions ParseCommandLine(const QStringList& arguments);

// The command line as text, readable before the application object exists.
QStringList ArgumentsOf(int argc, char* argv[]);

// Application name, version and the window font every form starts from.
void SetUpApplication(QApplication& app);

}  // namespace halden
