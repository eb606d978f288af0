// Start-up of the operator program: command line, application-wide look.
#pragma once

#include <map>
#include <optional>
#include <string>

#include <QFont>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include "uHaldenDrv.h"

class QCoreApplication;
class QTranslator;

namespace halden {

// The CJK font that stands in for the Chinese fonts the forms name, which
// Linux does not ship.
inline const QString CjkFallbackFamily = QStringLiteral("WenQuanYi Micro Hei");

// A font of the first family in the list that exists, in pixels; the CJK
// fallback comes last so Chinese captions always find glyphs.
QFont HaldenFont(const QStringList& families, int pixelSize);

// Values given on the command line: they override the stored settings for
// this run only and are never written back.
struct TCommandLineOverrides {
  std::optional<std::string> tcpHost;
  std::optional<std::uint16_t> tcpPort;
  std::optional<int> visionCheckNum;
  std::optional<std::string> visionListenAddr;
  std::optional<std::uint16_t> visionPort;
  std::optional<std::size_t> visionMaxClients;
  std::optional<std::string> shmName;
  std::optional<TAddressFilter> visionAllowed;
  std::optional<double> moveMinMm, moveMaxMm;

  void ApplyTo(THaldenDrvConfig& config) const;
};

struct THaldenAppOptions {
  TCommandLineOverrides overrides;
  THaldenDrvConfig config;  // the built-in defaults with the overrides applied
  QString language;         // "zh", "en", or empty: from the locale
  bool headless = false;
  bool service = false;     // Windows: headless, as the service the service manager started
  QString logFile;          // non-empty: the log's lines are appended to it instead of stderr
  QString settingsFile;     // empty: the user's own settings file
  QString recordFile;       // non-empty: record the controller link into it from the start
  // --mqtt-* and --modbus-* as settings keys ("mqtt/host") and their text;
  // they override the settings file's for this run.
  std::map<std::string, std::string> plantValues;
  std::uint64_t recordLimitBytes = 0;  // > 0: a new file at this size (--record-limit)
  unsigned recordFiles = 0;            // > 0: only the last so many files kept (--record-files)
  bool exitNow = false;  // --help, --version or a refused option
  int exitCode = 0;
  QString message;       // what to print before exiting
};

// Reads the program's options from the raw command line (Qt's own options
// pass through).
THaldenAppOptions ParseCommandLine(const QStringList& arguments);

// The command line as text, readable before the application object exists.
QStringList ArgumentsOf(int argc, char* argv[]);

// Application and organisation names (they name the settings file),
// version, and for a windowed program the font every form starts from.
void SetUpApplication(QCoreApplication& app);

// The system's UI languages where the environment names no locale: on
// Windows the user's display languages ("en-US", ...), elsewhere none.
QStringList SystemUiLanguages();

// The language of the operator texts: the option when given, else the
// first of the locale's UI languages (LANGUAGE, then LC_ALL, LC_MESSAGES,
// LANG) that has texts: "en" for English, "zh" (the texts as written) for
// Chinese, a C or POSIX locale, or no language with texts. Where the
// environment sets none of those variables, the first of systemUiLanguages
// that has texts, else Chinese.
QString ChooseLanguage(const QString& option, const QProcessEnvironment& environment,
                       const QStringList& systemUiLanguages = SystemUiLanguages());

// Installs the translation of the operator texts for the language and
// returns it (owned by the application; deleting it uninstalls it). Null for
// Chinese, whose texts are written in the sources, or when it cannot be loaded.
QTranslator* InstallTranslation(QCoreApplication& app, const QString& language);

// Installs Qt's own texts (message box buttons, the file dialog) for the
// language from the system's Qt translations (Debian's qt6-translations-l10n;
// on Windows first translations\qtbase_zh_CN.qm beside the program) and
// returns them (owned by the application). Null for English, which Qt
// speaks already, or when the system has no translation of Qt.
QTranslator* InstallQtTranslation(QCoreApplication& app, const QString& language);

}  // namespace halden
