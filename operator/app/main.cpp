// HaldenApp: operator program for the Halden capacitive height controller.
// With --headless it runs the controller link, the vision port and the
// shared block without a window, as a service.
#include <cstdio>
#include <exception>
#include <memory>

#include <QApplication>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QFile>
#include <QMessageBox>

#include "HaldQuitOnSignal.h"
#include "HaldRecording.h"
#include "HaldenApp.h"
#include "HaldenRem.h"
#include "HaldenService.h"
#include "HaldenSettings.h"
#include "LogSinks.h"
#include "PlantRun.h"
#include "ProcessLimits.h"
#include "THaldLog.h"
#include "TLogQueue.h"

#if defined(_WIN32)
#include <windows.h>

#include "HaldenWinService.h"
#endif

namespace {

using halden::TLogLevel;

// The program's own lines go to the one log, as the core's do.
void PrintLine(TLogLevel level, const QString& text) { halden::Log(level, halden::ToLogText(text)); }

// The program's state, read and written where the options say.
struct TStart {
  std::unique_ptr<halden::THaldenSettings> settings;
  halden::TStoredSettings stored;
  halden::THaldenDrvConfig config;
};

TStart LoadStart(const halden::THaldenAppOptions& options) {
  TStart start;
  start.settings = std::make_unique<halden::THaldenSettings>(options.settingsFile);
  start.stored = start.settings->Load();
  for (const QString& line : halden::LoadWarnings(start.stored, start.settings->FileName()))
    PrintLine(TLogLevel::Warning, line);
  start.config = start.stored.config;
  options.overrides.ApplyTo(start.config);
  return start;
}

// Starts the recording that --record asks for; false (after saying why)
// when the file cannot be created.
// A recording that ends on its own is logged as well.
bool StartRecording(halden::THaldRecording& recording, const halden::THaldenAppOptions& options) {
  QObject::connect(&recording, &halden::THaldRecording::Stopped, [](const QString&, const QString& why) {
    if (!why.isEmpty())
      PrintLine(TLogLevel::Warning, QStringLiteral("HaldenApp: recording stopped: %1").arg(why));
  });
  if (options.recordFile.isEmpty()) return true;
  QString error;
  if (recording.Start(options.recordFile, {options.recordLimitBytes, options.recordFiles}, &error)) {
    PrintLine(TLogLevel::Notice,
              QStringLiteral("HaldenApp: recording the controller link into %1").arg(options.recordFile));
    return true;
  }
  PrintLine(TLogLevel::Error, QStringLiteral("HaldenApp cannot record: %1").arg(error));
  return false;
}

int RunHeadless(int argc, char* argv[], const halden::THaldenAppOptions& options) {
  QCoreApplication app(argc, argv);
  halden::SetUpApplication(app);
  halden::InstallTranslation(app, halden::ChooseLanguage(options.language, QProcessEnvironment::systemEnvironment()));
  const TStart start = LoadStart(options);
  halden::THaldQuitOnSignal quitOnSignal;
  {
    halden::THaldenService service(start.config);
    const halden::TPlantRun plant(service.Driver(), start.stored.plantValues, options.plantValues,
                                  halden::ToLogText(start.settings->FileName()));
    halden::THaldRecording recording(service.Driver());
    if (!StartRecording(recording, options)) return 1;
    QCoreApplication::exec();
    PrintLine(TLogLevel::Notice,
              QStringLiteral("HaldenApp: stopping on signal %1").arg(quitOnSignal.ReceivedName()));
  }
  PrintLine(TLogLevel::Notice, QStringLiteral("HaldenApp: stopped"));
  return 0;
}

#if defined(_WIN32)
// Started from Explorer or a shortcut, Windows opens a console for this
// program alone beside its window; the window needs none, so it is let go
// at once. A console the program shares (cmd.exe, PowerShell) stays, with
// its lines and its Ctrl+C.
void LetGoOfOwnConsole() {
  DWORD processes[2];
  if (::GetConsoleProcessList(processes, 2) == 1) ::FreeConsole();
}
#endif

int RunWindowed(int argc, char* argv[], const halden::THaldenAppOptions& options, const halden::TLogSink& lines) {
#if defined(_WIN32)
  LetGoOfOwnConsole();
#endif
  QApplication app(argc, argv);
  halden::SetUpApplication(app);
  const QString language = halden::ChooseLanguage(options.language, QProcessEnvironment::systemEnvironment());
  halden::InstallTranslation(app, language);
  halden::InstallQtTranslation(app, language);
  const TStart start = LoadStart(options);
  halden::THaldQuitOnSignal quitOnSignal;
  std::unique_ptr<halden::TfrmHaldenRem> mainWindow;
  try {
    mainWindow = std::make_unique<halden::TfrmHaldenRem>(start.config, start.settings.get(), start.stored);
  } catch (const std::exception& error) {
    const QString text = QStringLiteral("HaldenApp cannot start: %1").arg(QString::fromLocal8Bit(error.what()));
    PrintLine(TLogLevel::Error, text);
    // A message box on a platform without a screen would wait for nobody.
    const QString platform = QGuiApplication::platformName();
    if (platform != QLatin1String("offscreen") && platform != QLatin1String("minimal"))
      QMessageBox::critical(nullptr, QStringLiteral("HaldenApp"), text);
    return 1;
  }
  {
    // The core's messages show in the status bar as long as it exists.
    const halden::TScopedLogSink log(
        halden::WindowLogSink(mainWindow->StatusBar(), lines));
    if (!StartRecording(mainWindow->Recording(), options)) return 1;
    const halden::TPlantRun plant(mainWindow->Driver(), start.stored.plantValues, options.plantValues,
                                  halden::ToLogText(start.settings->FileName()));
    mainWindow->show();
    QApplication::exec();
  }
  // Pages first, then the driver: its workers are stopped and joined here.
  mainWindow.reset();
  if (quitOnSignal.Received())
    PrintLine(TLogLevel::Notice,
              QStringLiteral("HaldenApp: stopped on signal %1").arg(quitOnSignal.ReceivedName()));
  return 0;
}

}  // namespace

// --log FILE: the log's lines appended to the file instead of stderr (a
// service starts without standard handles), each as it is written. Null
// when the file cannot be opened.
std::unique_ptr<std::FILE, int (*)(std::FILE*)> OpenLogFile(const QString& file) {
  if (file.isEmpty()) return {nullptr, &std::fclose};
#if defined(_WIN32)
  std::FILE* opened = ::_wfopen(reinterpret_cast<const wchar_t*>(file.utf16()), L"a");
#else
  std::FILE* opened = std::fopen(QFile::encodeName(file).constData(), "a");
#endif
  return {opened, &std::fclose};
}

halden::TLogSink FileLogSink(std::FILE* file) {
  return [file](TLogLevel level, const std::string& message) {
    // One call per line, so that lines of several threads never mix.
    std::fputs((halden::LogLine(level, message, false) + "\n").c_str(), file);
    std::fflush(file);
  };
}

int main(int argc, char* argv[]) {
  // Started with them closed, the signal pipe would otherwise be 1 and 2,
  // and the first log lines would read as a signal.
  halden::platform::OpenClosedStandardDescriptors();
  // Read before Qt opens a display, so --help and refused options work anywhere.
  const halden::THaldenAppOptions options = halden::ParseCommandLine(halden::ArgumentsOf(argc, argv));
  if (options.exitNow) {
    halden::WriteText(options.exitCode == 0 ? stdout : stderr, halden::ToLogText(options.message));
    return options.exitCode;
  }
  // A service gets a soft limit of 1024 descriptors; the vision clients and
  // the controller link share what the hard limit allows.
  halden::platform::RaiseDescriptorLimit();
  // Lines carry their priority when systemd hands stderr to the journal (the
  // service; a window started by a desktop session); on a terminal or in a
  // file they stay plain.
  const bool journal = halden::StderrIsJournal();
  const auto logFile = OpenLogFile(options.logFile);
  if (!options.logFile.isEmpty() && !logFile) {
    halden::WriteText(stderr, halden::ToLogText(
                                  QStringLiteral("HaldenApp: cannot append to the log file %1\n").arg(options.logFile)));
    return 1;
  }
  // Written on a thread of its own: a stderr (or log file) nobody reads
  // holds up nothing else (not the signal's stop, not the window).
  halden::TLogQueue lines(logFile ? FileLogSink(logFile.get()) : halden::StderrLogSink(journal));
  const halden::TScopedLogSink log(lines.Sink());
  try {
#if defined(_WIN32)
    if (options.service) {
      std::string error;
      const int status = halden::RunAsWindowsService([&] { return RunHeadless(argc, argv, options); }, error);
      if (!error.empty()) PrintLine(TLogLevel::Error, QStringLiteral("HaldenApp: %1").arg(QString::fromStdString(error)));
      return status;
    }
#endif
    return options.headless ? RunHeadless(argc, argv, options) : RunWindowed(argc, argv, options, lines.Sink());
  } catch (const std::exception& error) {
    PrintLine(TLogLevel::Error,
              QStringLiteral("HaldenApp cannot start: %1").arg(QString::fromLocal8Bit(error.what())));
    return 1;
  }
}
