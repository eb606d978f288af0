/*
 * Prepares the program's start: reads the command line into options, chooses the language of the
 * texts, and sets up the application's names, font and translations. Command-line values are
 * gathered as optional overrides and copied onto a driver configuration in one step at the end, so
 * a value that was not given never replaces one already there. Parsing needs no application object
 * and neither prints nor exits; it leaves an exit flag, a code and a message for the caller to act
 * on. The translators do need the application, which becomes their parent.
 */
#include "HaldenApp.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include "HaldCfgDlg.h"
#include "HaldRecording.h"
#include "HaldenSettings.h"
#if HALDEN_PLANT
#include "TPlantSettings.h"
#endif

namespace halden {

QFont HaldenFont(const QStringList& families, int pixelSize) {
  QFont font;
  QStringList withFallback = families;
  // Appended last, so the families asked for are tried first and the fallback serves the
  // characters they lack. A list that already names it keeps its own order.
  if (!withFallback.contains(CjkFallbackFamily)) withFallback.append(CjkFallbackFamily);
  font.setFamilies(withFallback);
  font.setPixelSize(pixelSize);
  return font;
}

// Checks run from the top and the first fault ends them. Look at exitNow before anything else in
// the result: when it is set, later options have not been read and config has not received the
// overrides.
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
  const QCommandLineOption visionListenOption(
      QStringLiteral("vision-listen"),
      QStringLiteral("Address the vision port listens on (default 0.0.0.0, every IPv4 address)."),
      QStringLiteral("ADDR"));
  const QCommandLineOption visionPortOption(
      QStringLiteral("vision-port"),
      QStringLiteral("Vision port (default %1; 0 picks a free port).").arg(THaldenDrvConfig{}.visionPort),
      QStringLiteral("N"));
  const QCommandLineOption visionMaxClientsOption(
      QStringLiteral("vision-max-clients"),
      QStringLiteral("Vision clients served at once; more are refused (default %1).")
          .arg(THaldenDrvConfig{}.visionMaxClients),
      QStringLiteral("N"));
  const QCommandLineOption visionAllowOption(
      QStringLiteral("vision-allow"),
      QStringLiteral("IPv4 addresses or blocks (192.168.10.0/24) the vision port serves, separated by commas; "
                     "a client from elsewhere is closed at once (default: all)."),
      QStringLiteral("CIDR[,CIDR...]"));
  const QCommandLineOption moveMinOption(
      QStringLiteral("move-min"),
      QStringLiteral("Lowest height a move from the vision port or the plant may ask for, in mm (default: no "
                     "bound; set the machine's range)."),
      QStringLiteral("MM"));
  const QCommandLineOption moveMaxOption(
      QStringLiteral("move-max"),
      QStringLiteral("Highest height a move from the vision port or the plant may ask for, in mm (default: no "
                     "bound)."),
      QStringLiteral("MM"));
  const QCommandLineOption sharedBlockOption(
      QStringLiteral("shared-block"),
      QStringLiteral("Name of the shared height block (default %1).")
          .arg(QString::fromStdString(THaldenDrvConfig{}.shmName)),
      QStringLiteral("NAME"));
  const QCommandLineOption langOption(QStringLiteral("lang"),
                                      QStringLiteral("Language of the operator texts: zh or en (default: the "
                                                     "locale's, Chinese where it has none)."),
                                      QStringLiteral("zh|en"));
#if defined(Q_OS_WIN)
  const QString headlessHelp = QStringLiteral(
      "Run without a window: the controller link, the vision port and the shared block "
      "only, until Ctrl+C or Ctrl+Break in its console or the console closes.");
#else
  const QString headlessHelp = QStringLiteral(
      "Run without a window: the controller link, the vision port and the shared block "
      "only, until SIGTERM or SIGINT.");
#endif
  const QCommandLineOption headlessOption(QStringLiteral("headless"), headlessHelp);
  const QCommandLineOption logOption(QStringLiteral("log"),
                                     QStringLiteral("With --headless: append the log's lines to FILE instead of standard error."),
                                     QStringLiteral("FILE"));
#if defined(Q_OS_WIN)
  const QCommandLineOption serviceOption(
      QStringLiteral("service"),
      QStringLiteral("Run as the Windows service HaldenApp, headless, until the service manager stops it "
                     "(the installer's service passes it; give --log too)."));
#endif
  const QCommandLineOption settingsOption(
      QStringLiteral("settings"), QStringLiteral("Settings file to use instead of the user's own."),
      QStringLiteral("FILE"));
  const QCommandLineOption recordOption(
      QStringLiteral("record"),
      QStringLiteral("Record the controller link's traffic (both channels, with times) into FILE, a pcapng "
                     "file that Wireshark and halden-sim --replay read, until the program ends."),
      QStringLiteral("FILE"));
  // The help lists options in the order they are added, so moving these calls reorders the help
  // text.
  parser.addOptions({helpOption, versionOption, hostOption, portOption, visionCheckOption, visionListenOption,
                     visionPortOption, visionMaxClientsOption, sharedBlockOption, langOption, headlessOption, settingsOption});
  parser.addOption(recordOption);
#if HALDEN_PLANT
  // Keeps each option with its settings key, because the parser knows only the option's name and
  // the values are stored by key below.
  std::vector<std::pair<QCommandLineOption, std::string>> plantOptions;
  for (const plant::TPlantSetting& setting : plant::PlantSettings()) {
    QCommandLineOption option(QString::fromLatin1(setting.option), QString::fromUtf8(setting.help));
    // A setting without a value name becomes a plain switch that takes no argument; the same test
    // decides below how it is stored.
    if (setting.valueName) option.setValueName(QString::fromLatin1(setting.valueName));
    parser.addOption(option);
    plantOptions.emplace_back(option, setting.key);
  }
#endif
  parser.addOptions({visionAllowOption, moveMinOption, moveMaxOption});
  const QCommandLineOption recordLimitOption(
      QStringLiteral("record-limit"),
      QStringLiteral("With --record: start a new file whenever the current one would pass SIZE bytes (a "
                     "number, with k, M or G for thousands, millions, billions), naming the files as dumpcap "
                     "-b does: FILE's name with _NNNNN_YYYYMMDDHHMMSS."),
      QStringLiteral("SIZE"));
  const QCommandLineOption recordFilesOption(
      QStringLiteral("record-files"),
      QStringLiteral("With --record-limit: keep only the last N files, deleting the oldest."), QStringLiteral("N"));
  parser.addOptions({recordLimitOption, recordFilesOption});
  parser.addOption(logOption);
#if defined(Q_OS_WIN)
  parser.addOption(serviceOption);
#endif
  // The command line is read before Qt takes its own options out of it, so
  // that --help and refused options need no display: accept Qt's options
  // ("-platform offscreen") and leave them to Qt.
  parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
  // These take a value and must be declared so: otherwise the "offscreen" of "-platform offscreen"
  // would count as a positional argument and be refused.
  for (const char* name : {"platform", "platformpluginpath", "platformtheme", "plugin", "qwindowgeometry",
                           "qwindowicon", "qwindowtitle", "display", "geometry", "style", "stylesheet", "session"}) {
    QCommandLineOption qtOption(QString::fromLatin1(name), QString(), QStringLiteral("value"));
    qtOption.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOption(qtOption);
  }
  // These take no value; declared with one, they would swallow the argument that follows.
  for (const char* name : {"reverse", "widgetcount", "nograb", "dograb", "sync"}) {
    QCommandLineOption qtSwitch(QString::fromLatin1(name));
    qtSwitch.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOption(qtSwitch);
  }

  // Returns a copy of the options marked as a usage error with exit code 2, so a caller can write
  // "return refuse(...)". Help and version set exitNow too but leave exitCode at its default.
  auto refuse = [&options](const QString& why) {
    options.exitNow = true;
    options.exitCode = 2;
    options.message = QStringLiteral("HaldenApp: %1\nTry 'HaldenApp --help'.\n").arg(why);
    return options;
  };

  // parse() only reports, whereas process() would print the error and end the program itself.
  if (!parser.parse(arguments)) return refuse(parser.errorText());
  if (!parser.positionalArguments().isEmpty())
    return refuse(QStringLiteral("unexpected argument '%1'").arg(parser.positionalArguments().first()));
  // Stands before the checks of single values, so "--help --port x" still prints the help. An
  // unknown option or a stray argument has already been refused above.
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
  TCommandLineOverrides& overrides = options.overrides;
  if (parser.isSet(hostOption)) {
    const QString host = parser.value(hostOption).trimmed();
    if (host.isEmpty()) return refuse(QStringLiteral("--host needs an address"));
    // Read the address the way the settings dialog does, so "010.001.001.188"
    // means 10.1.1.188 and not the octal reading of the resolver.
    overrides.tcpHost = NormalizeIP(host).toStdString();
  }
  if (parser.isSet(portOption)) {
    // An empty result means the text was refused, so the optional serves both as the value and as
    // the error mark. The options below that fill an optional work the same way.
    overrides.tcpPort = ParsePort(parser.value(portOption), 1);
    if (!overrides.tcpPort)
      return refuse(QStringLiteral("--port needs a number from 1 to 65535, not '%1'").arg(parser.value(portOption)));
  }
  if (parser.isSet(visionCheckOption)) {
    overrides.visionCheckNum = ParseInteger(parser.value(visionCheckOption));
    if (!overrides.visionCheckNum)
      return refuse(QStringLiteral("--vision-check needs an integer, not '%1'").arg(parser.value(visionCheckOption)));
  }
  if (parser.isSet(visionListenOption)) {
    overrides.visionListenAddr = ParseListenAddress(parser.value(visionListenOption));
    if (!overrides.visionListenAddr)
      return refuse(QStringLiteral("--vision-listen needs an IPv4 address such as 127.0.0.1, not '%1'")
                        .arg(parser.value(visionListenOption)));
  }
  if (parser.isSet(visionPortOption)) {
    overrides.visionPort = ParsePort(parser.value(visionPortOption), 0);
    if (!overrides.visionPort)
      return refuse(
          QStringLiteral("--vision-port needs a number from 0 to 65535, not '%1'").arg(parser.value(visionPortOption)));
  }
  if (parser.isSet(visionMaxClientsOption)) {
    overrides.visionMaxClients = ParseClientCap(parser.value(visionMaxClientsOption));
    if (!overrides.visionMaxClients)
      return refuse(QStringLiteral("--vision-max-clients needs a number from 1 up, not '%1'")
                        .arg(parser.value(visionMaxClientsOption)));
  }
  if (parser.isSet(visionAllowOption)) {
    overrides.visionAllowed = ParseAllowList(parser.value(visionAllowOption));
    if (!overrides.visionAllowed)
      return refuse(QStringLiteral("--vision-allow needs IPv4 addresses or blocks such as 192.168.10.0/24, "
                                   "separated by commas, not '%1'")
                        .arg(parser.value(visionAllowOption)));
  }
  // Each pair joins an option with the address of the override it fills, so both bounds share one
  // parse and one message.
  for (const auto& [option, bound] : {std::pair{&moveMinOption, &overrides.moveMinMm},
                                      std::pair{&moveMaxOption, &overrides.moveMaxMm}}) {
    if (!parser.isSet(*option)) continue;
    *bound = ParseMillimetres(parser.value(*option));
    if (!*bound)
      return refuse(QStringLiteral("--%1 needs a height in mm such as -10 or 150.5, not '%2'")
                        .arg(option->names().first(), parser.value(*option)));
  }
  // Compared only when both bounds were given here; equal bounds pass. With 20 as the lowest and 5
  // as the highest height the command line is refused.
  if (overrides.moveMinMm && overrides.moveMaxMm && *overrides.moveMinMm > *overrides.moveMaxMm)
    return refuse(QStringLiteral("--move-min %1 lies above --move-max %2")
                      .arg(parser.value(moveMinOption), parser.value(moveMaxOption)));
  if (parser.isSet(sharedBlockOption)) {
    const QString name = parser.value(sharedBlockOption);
    if (name.isEmpty() || name.contains(u'/'))
      return refuse(QStringLiteral("--shared-block needs a name without '/', not '%1'").arg(name));
    overrides.shmName = name.toStdString();
  }
  // The three record blocks must keep this order: the limit looks at recordFile, and the number of
  // files looks at recordLimitBytes, each set by the block before it.
  if (parser.isSet(recordOption)) {
    options.recordFile = parser.value(recordOption);
    if (options.recordFile.isEmpty()) return refuse(QStringLiteral("--record needs a file name"));
  }
  if (parser.isSet(recordLimitOption)) {
    QString error;
    const auto bytes = ParseRecordLimit(parser.value(recordLimitOption), &error);
    if (!bytes) return refuse(error);
    if (options.recordFile.isEmpty()) return refuse(QStringLiteral("--record-limit goes with --record"));
    options.recordLimitBytes = *bytes;
  }
  if (parser.isSet(recordFilesOption)) {
    QString error;
    const auto files = ParseRecordFiles(parser.value(recordFilesOption), &error);
    if (!files) return refuse(error);
    // 0 stands for "no limit given"; ParseRecordLimit never returns it, as it takes nothing below
    // kMinRecordLimit.
    if (options.recordLimitBytes == 0) return refuse(RecordFilesNeedALimit());
    options.recordFiles = *files;
  }
  if (parser.isSet(langOption)) {
    options.language = parser.value(langOption);
    if (options.language != QLatin1String("zh") && options.language != QLatin1String("en"))
      return refuse(QStringLiteral("--lang needs zh or en, not '%1'").arg(options.language));
  }
  // Settled before the --log check, which needs the final value: on Windows --service alone makes
  // the run headless, so "--service --log FILE" is accepted.
  options.headless = parser.isSet(headlessOption);
#if defined(Q_OS_WIN)
  options.service = parser.isSet(serviceOption);
  options.headless = options.headless || options.service;
#endif
  if (parser.isSet(logOption)) {
    options.logFile = parser.value(logOption);
    if (options.logFile.isEmpty()) return refuse(QStringLiteral("--log needs a file name"));
    if (!options.headless) return refuse(QStringLiteral("--log goes with --headless"));
  }
  if (parser.isSet(settingsOption)) {
    options.settingsFile = parser.value(settingsOption);
    if (options.settingsFile.isEmpty()) return refuse(QStringLiteral("--settings needs a file name"));
  }
#if HALDEN_PLANT
  // Only options that were given enter plantValues; a switch is stored as the text "true", other
  // values with the blanks around them removed.
  for (const auto& [option, key] : plantOptions)
    if (parser.isSet(option))
      options.plantValues[key] = option.valueName().isEmpty() ? "true" : parser.value(option).trimmed().toStdString();
  std::vector<std::string> plantErrors;
  // Called for its errors alone: the parsed result is dropped here and the raw values stay in
  // options. Just the first error is shown.
  plant::ParsePlantConfig(options.plantValues, plantErrors);
  if (!plantErrors.empty()) {
    QString first = QString::fromStdString(plantErrors.front());
    // The option's name, not the settings key.
    for (const plant::TPlantSetting& setting : plant::PlantSettings())
      first.replace(QString::fromLatin1(setting.key), QStringLiteral("--") + QString::fromLatin1(setting.option));
    return refuse(first);
  }
#endif
  // Reached only when every check has passed. The overrides also stay in options, so they can be
  // applied again to another configuration.
  overrides.ApplyTo(options.config);
  return options;
}

// Changes only the fields whose option was given. Apply it after other sources have filled config,
// or they would overwrite the command line's values.
void TCommandLineOverrides::ApplyTo(THaldenDrvConfig& config) const {
  if (tcpHost) config.tcpHost = *tcpHost;
  if (tcpPort) config.tcpPort = *tcpPort;
  if (visionCheckNum) config.visionCheckNum = *visionCheckNum;
  if (visionListenAddr) config.visionListenAddr = *visionListenAddr;
  if (visionPort) config.visionPort = *visionPort;
  if (visionMaxClients) config.visionMaxClients = *visionMaxClients;
  if (shmName) config.shmName = *shmName;
  if (visionAllowed) config.visionAllowed = *visionAllowed;
  if (moveMinMm) config.moveLimits.minMm = *moveMinMm;
  if (moveMaxMm) config.moveLimits.maxMm = *moveMaxMm;
}

// Keeps the program name as the first element, which QCommandLineParser::parse expects there and
// skips.
QStringList ArgumentsOf(int argc, char* argv[]) {
  QStringList arguments;
  for (int i = 0; i < argc; ++i) arguments.append(QString::fromLocal8Bit(argv[i]));
  return arguments;
}

void SetUpApplication(QCoreApplication& app) {
  QCoreApplication::setOrganizationName(QStringLiteral("Halden"));
  QCoreApplication::setApplicationName(QStringLiteral("HaldenApp"));
  QCoreApplication::setApplicationVersion(QStringLiteral(HALDEN_VERSION));
  // The cast gives null for a plain QCoreApplication, which has no font to set, so the same
  // function serves a run without a window.
  if (auto* gui = qobject_cast<QApplication*>(&app)) gui->setFont(HaldenFont({QStringLiteral("Tahoma")}, 11));
}

namespace {

// "en" or "zh" for a language with texts, empty for any other.
QString LanguageWithTexts(const QString& localeName) {
  // Cuts at the territory, then at the encoding, then at the modifier, since a locale name may
  // lack any of them: "en_US.UTF-8" gives "en" at the first cut, "en.UTF-8" at the second and
  // "en@euro" at the third.
  const QString language = localeName.section(u'_', 0, 0).section(u'.', 0, 0).section(u'@', 0, 0);
  if (language == QLatin1String("en") || language == QLatin1String("zh")) return language;
  return {};
}

}  // namespace

// An empty list makes ChooseLanguage fall back to Chinese when the environment names no locale.
QStringList SystemUiLanguages() {
#if defined(Q_OS_WIN)
  return QLocale::system().uiLanguages();
#else
  return {};
#endif
}

// The option wins outright, then the environment's locale, then the system's languages, and
// Chinese where none of them has texts. Environment and system languages are passed in, so the
// result depends on the arguments alone.
QString ChooseLanguage(const QString& option, const QProcessEnvironment& environment,
                       const QStringList& systemUiLanguages) {
  if (!option.isEmpty()) return option;
  // The locale category for messages, as the C library chooses it.
  QString locale;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    locale = environment.value(QString::fromLatin1(name));
    // The first variable with a value decides; one set to an empty string counts as not set.
    if (!locale.isEmpty()) break;
  }
  const QString zh = QStringLiteral("zh");
  // With LANGUAGE set but no locale this branch is skipped, and the check after it returns
  // Chinese.
  if (locale.isEmpty() && environment.value(QStringLiteral("LANGUAGE")).isEmpty()) {
    // No locale in the environment (as usual on Windows): the system's own.
    for (const QString& uiLanguage : systemUiLanguages) {
      // The system's names use hyphens, while LanguageWithTexts cuts at underscores: "en-US"
      // becomes "en_US" and then "en". Languages without texts are passed over, so "de-DE"
      // followed by "en-US" gives English.
      const QString language = LanguageWithTexts(QString(uiLanguage).replace(u'-', u'_'));
      if (!language.isEmpty()) return language;
    }
    return zh;
  }
  // LANGUAGE lists preferences, but a C locale wins over it, as in gettext.
  if (locale.isEmpty() || locale == QLatin1String("C") || locale.startsWith(QLatin1String("C.")) ||
      locale == QLatin1String("POSIX"))
    return zh;
  // The locale itself comes last, after the preferences. With LANGUAGE "fr:en" and LANG
  // "fr_FR.UTF-8" the candidates are "fr", "en" and "fr_FR.UTF-8", and "en" is chosen.
  QStringList candidates = environment.value(QStringLiteral("LANGUAGE")).split(u':', Qt::SkipEmptyParts);
  candidates.append(locale);
  for (const QString& candidate : candidates) {
    const QString language = LanguageWithTexts(candidate);
    if (!language.isEmpty()) return language;
  }
  return zh;
}

// The texts in the source are Chinese, so only English needs a translator. Null means that none
// was needed or that loading failed, and the texts stay Chinese either way. Install it before
// windows are built, because tr() looks a text up at the moment it is called.
QTranslator* InstallTranslation(QCoreApplication& app, const QString& language) {
  if (language != QLatin1String("en")) return nullptr;
  auto* translator = new QTranslator(&app);
  if (!translator->load(QStringLiteral(":/i18n/HaldenApp_en.qm"))) {
    // Deleting the translator also takes it off the application's list of children, so it is not
    // deleted twice.
    delete translator;
    return nullptr;
  }
  QCoreApplication::installTranslator(translator);
  return translator;
}

// The reverse of InstallTranslation: Qt's own texts are English, so only Chinese needs a
// translator. For one language at most one of the two functions installs anything.
QTranslator* InstallQtTranslation(QCoreApplication& app, const QString& language) {
  if (language != QLatin1String("zh")) return nullptr;
  auto* translator = new QTranslator(&app);
  // qtbase holds the texts of the widgets and dialogs this program shows.
  const QLocale chinese(QLocale::Chinese, QLocale::China);
  bool loaded = false;
#if defined(Q_OS_WIN)
  // The Windows zip carries them in translations\ beside the program; Qt's
  // own path names where Qt was built.
  loaded = translator->load(chinese, QStringLiteral("qtbase"), QStringLiteral("_"),
                            QCoreApplication::applicationDirPath() + QStringLiteral("/translations"));
#endif
  // Outside Windows loaded is still false here, so Qt's own path is the only place searched; on
  // Windows it is the second choice.
  if (!loaded)
    loaded = translator->load(chinese, QStringLiteral("qtbase"), QStringLiteral("_"),
                              QLibraryInfo::path(QLibraryInfo::TranslationsPath));
  // Without the file the program still runs, with Qt's own buttons and dialogs in English.
  if (!loaded) {
    delete translator;
    return nullptr;
  }
  QCoreApplication::installTranslator(translator);
  return translator;
}

}  // namespace halden
