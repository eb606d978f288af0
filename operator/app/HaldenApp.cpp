#include "HaldenApp.h"

#include <QApplication>
#include <QCommandLineParser>

#include "HaldCfgDlg.h"

namespace halden {

QFont HaldenFont(const QStringList& families, int pixelSize) {
  QFont font;
  QStringList withFallback = families;
  if (!withFallback.contains(CjkFallbackFamily)) withFallback.append(CjkFallbackFamily);
  font.setFamilies(withFallback);
  font.setPixelSize(pixelSize);
  return font;
}

THaldenAppOptions ParseCommandLine(const QStringList& arguments) {
  THaldenAppOptions options;
  QCommandLineParser parser;
  parser.setApplicationDescription(QStringLiteral("Operator program for the Halden height controller."));
  const QCommandLineOption helpOption({QStringLiteral("h"), QStringLiteral("help")},
                                      QStringLiteral("Show this help and exit."));
  const QCommandLineOption versionOption(QStringLiteral("version"), QStringLiteral("Show the version and exit."));
  const QCommandLineOption hostOption(
      QStringLiteral("host"),
      QStringLiteral("Controller address to start with (default %1).").arg(QString::fromStdString(DefaultTcpHost)),
      QStringLiteral("ADDR"));
  const QCommandLineOption portOption(
      QStringLiteral("port"), QStringLiteral("Controller TCP port (default %1).").arg(DefaultTcpPort),
      QStringLiteral("N"));
  const QCommandLineOption visionCheckOption(QStringLiteral("vision-check"),
                                             QStringLiteral("Check number the vision requests must carry."),
                                             QStringLiteral("N"));
  parser.addOptions({helpOption, versionOption, hostOption, portOption, visionCheckOption});
  // The command line is read before Qt takes its own options out of it, so
  // that --help and refused options need no display: accept Qt's options
  // ("-platform offscreen") and leave them to Qt.
  parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
  for (const char* name : {"platform", "platformpluginpath", "platformtheme", "plugin", "qwindowgeometry",
                           "qwindowicon", "qwindowtitle", "display", "geometry", "style", "stylesheet", "session"}) {
    QCommandLineOption qtOption(QString::fromLatin1(name), QString(), QStringLiteral("value"));
    qtOption.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOption(qtOption);
  }
  for (const char* name : {"reverse", "widgetcount", "nograb", "dograb", "sync"}) {
    QCommandLineOption qtSwitch(QString::fromLatin1(name));
    qtSwitch.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOption(qtSwitch);
  }

  auto refuse = [&options](const QString& why) {
    options.exitNow = true;
    options.exitCode = 2;
    options.message = QStringLiteral("HaldenApp: %1\nTry 'HaldenApp --help'.\n").arg(why);
    return options;
  };

  if (!parser.parse(arguments)) return refuse(parser.errorText());
  if (!parser.positionalArguments().isEmpty())
    return refuse(QStringLiteral("unexpected argument '%1'").arg(parser.positionalArguments().first()));
  if (parser.isSet(helpOption)) {
    options.exitNow = true;
    // No application object exists yet to name the program.
    options.message = parser.helpText().replace(QStringLiteral("<executable_name>"), QStringLiteral("HaldenApp"));
    return options;
  }
  if (parser.isSet(versionOption)) {
    options.exitNow = true;
    options.message = QStringLiteral("HaldenApp %1\n").arg(QStringLiteral(HALDEN_VERSION));
    return options;
  }
  if (parser.isSet(hostOption)) {
    const QString host = parser.value(hostOption).trimmed();
    if (host.isEmpty()) return refuse(QStringLiteral("--host needs an address"));
    // Read the address the way the settings dialog does, so "010.001.001.188"
    // means 10.1.1.188 and not the octal reading of the resolver.
    options.config.tcpHost = NormalizeIP(host).toStdString();
  }
  if (parser.isSet(portOption)) {
    bool ok = false;
    const uint port = parser.value(portOption).toUInt(&ok);
    if (!ok || port == 0 || port > 65535)
      return refuse(QStringLiteral("--port needs a number from 1 to 65535, not '%1'").arg(parser.value(portOption)));
    options.config.tcpPort = static_cast<std::uint16_t>(port);
  }
  if (parser.isSet(visionCheckOption)) {
    bool ok = false;
    const int check = parser.value(visionCheckOption).toInt(&ok);
    if (!ok)
      return refuse(QStringLiteral("--vision-check needs an integer, not '%1'").arg(parser.value(visionCheckOption)));
    options.config.visionCheckNum = check;
  }
  return options;
}

QStringList ArgumentsOf(int argc, char* argv[]) {
  QStringList arguments;
  for (int i = 0; i < argc; ++i) arguments.append(QString::fromLocal8Bit(argv[i]));
  return arguments;
}

void SetUpApplication(QApplication& app) {
  QApplication::setApplicationName(QStringLiteral("HaldenApp"));
  QApplication::setApplicationVersion(QStringLiteral(HALDEN_VERSION));
  app.setFont(HaldenFont({QStringLiteral("Tahoma")}, 11));
}

}  // namespace halden
