// Settings kept between runs, and the English texts.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTranslator>

#include "HaldCfgDlg.h"
#include "HaldenApp.h"
#include "HaldenCapPos.h"
#include "HaldenMonitor.h"
#include "HaldenRem.h"
#include "HaldenSettings.h"
#include "QtTestApp.h"
#include "link_test_support.h"

namespace halden {
namespace {

using Page = TfrmHaldenRem::TPage;

// Each test builds its own fixture, so each has its own temporary directory and a settings file
// that does not exist until the test or the program writes it.
class KeptSettings : public ::testing::Test {
 protected:
  // Qt needs an application object before any widget is made, and the tests below build whole
  // windows.
  KeptSettings() { test::QtApp(); }
  QString File() const { return dir_.filePath("haldenapp.conf"); }
  // A run of the program: stored values, then the command line over them.
  std::unique_ptr<TfrmHaldenRem> Run(THaldenSettings& settings, const QStringList& arguments = {}) {
    // The overrides go into a copy. The window gets both: config as this run uses it, and stored
    // as it was loaded, still free of command line values.
    const TStoredSettings stored = settings.Load();
    THaldenDrvConfig config = stored.config;
    // The program name stands first, as in argv, ahead of the arguments under test.
    ParseCommandLine(QStringList{"HaldenApp"} + arguments).overrides.ApplyTo(config);
    // Never the stored controller: this test only looks at the addresses.
    config.tcpPort = test::ClosedLoopbackPort();
    // Set after ApplyTo, like the port above, so that no argument a test passes can undo it.
    config.visionEnabled = false;
    config.shmEnabled = false;
    // The settings go in by address, so the caller's object has to outlive the returned window;
    // the tests declare it first, and it is therefore destroyed last.
    auto window = std::make_unique<TfrmHaldenRem>(config, &settings, stored);
    window->show();
    return window;
  }
  void AcceptAddress(TfrmHaldenRem& window, const QString& typed) {
    // Registered before the click, because a modal dialog holds up btnConfigClick until it is
    // closed. The text is captured by value, so the handler does not depend on the caller's
    // string.
    test::WhenModalOpens([typed](QWidget* modal) {
      auto* dialog = qobject_cast<TdlgHaldenCfg*>(modal);
      dialog->edtHaldenTcpHost()->setText(typed);
      dialog->btnOk()->click();
    });
    window.btnConfigClick();
  }
  QTemporaryDir dir_;
};

TEST_F(KeptSettings, FirstStartHasTheBuiltInValuesAndWritesNothing) {
  THaldenSettings settings(File());
  const TStoredSettings stored = settings.Load();
  EXPECT_EQ(stored.config.tcpHost, DefaultTcpHost);
  EXPECT_EQ(stored.config.tcpPort, DefaultTcpPort);
  EXPECT_EQ(stored.config.visionPort, 60001);
  EXPECT_EQ(stored.config.visionListenAddr, "0.0.0.0");
  EXPECT_EQ(stored.pages.monitorPeriodMs, 1);
  EXPECT_FALSE(stored.windowPosition.has_value());
  EXPECT_TRUE(stored.ignoredKeys.isEmpty());
  EXPECT_TRUE(stored.unreadable.isEmpty()) << "a file that is not there is no error";
  // Loading alone must not create the file.
  EXPECT_FALSE(QFile::exists(File()));
}

TEST_F(KeptSettings, AcceptedAddressAndChoicesAreThereNextTime) {
  {
    // The inner scope is the first run. The window goes first, then the settings, so whatever they
    // write on the way out is done before a second object reads the same file.
    THaldenSettings settings(File());
    auto window = Run(settings);
    // Typed with padded octets and a trailing dot; it must come back as 127.0.0.2.
    AcceptAddress(*window, "127.000.000.002.");
    window->ShowMonitorPage();
    auto* monitor = qobject_cast<TFrmHaldenMonitor*>(window->Page(Page::Monitor));
    monitor->cbbMonitorPeriod()->setCurrentIndex(7);  // "1 s"
    // setCurrentIndex does not emit activated, which Qt keeps for a choice made by the user, so
    // the test emits it itself.
    emit monitor->cbbMonitorPeriod()->activated(7);
    window->ShowCapPosPage();
    auto* capPos = qobject_cast<TFrmHaldenCapPos*>(window->Page(Page::CapPos));
    capPos->cbbPercnet()->setCurrentIndex(2);  // "4mm"
    // Nothing calibrated here: the page says so, and the choice holds.
    test::WhenModalOpens([](QWidget* modal) { modal->close(); });
    emit capPos->cbbPercnet()->activated(2);
    window->ShowMonitorPage();
    // The page is fetched again because switching to the other page and back makes a new one; the
    // monitor pointer from above must not be used any more.
    EXPECT_EQ(qobject_cast<TFrmHaldenMonitor*>(window->Page(Page::Monitor))->MonitorPeriod(), 1000)
        << "a page made again shows the last choice";
    window->move(40, 30);
  }
  THaldenSettings settings(File());
  const TStoredSettings stored = settings.Load();
  EXPECT_EQ(stored.config.tcpHost, "127.0.0.2") << "stored normalised";
  EXPECT_EQ(stored.pages.monitorPeriodMs, 1000);
  EXPECT_EQ(stored.pages.capLossStepMm, 4);
  // An assertion rather than an expectation, since the next line dereferences the optional.
  ASSERT_TRUE(stored.windowPosition.has_value());
  EXPECT_EQ(*stored.windowPosition, QPoint(40, 30));

  // No arguments this time, so the address the driver reports can only come from the file.
  auto window = Run(settings);
  EXPECT_EQ(window->Driver().TcpHost(), "127.0.0.2");
  window->ShowMonitorPage();
  auto* monitor = qobject_cast<TFrmHaldenMonitor*>(window->Page(Page::Monitor));
  EXPECT_EQ(monitor->MonitorPeriod(), 1000);
  // The stored 1000 ms has to be turned back into the matching item of the list, not just kept as
  // a number.
  EXPECT_EQ(monitor->cbbMonitorPeriod()->currentText(), "1 s");
  window->ShowCapPosPage();
  EXPECT_EQ(qobject_cast<TFrmHaldenCapPos*>(window->Page(Page::CapPos))->cbbPercnet()->currentText(), "4mm");
}

TEST_F(KeptSettings, CommandLineValuesAreForThisRunOnly) {
  {
    // The scope matters: QSettings writes its pending values at the latest when it is destroyed,
    // and the file has to be complete before the program loads it.
    QSettings file(File(), QSettings::IniFormat);
    file.setValue(SettingsKey::ControllerAddress, "127.0.0.3");
    file.setValue(SettingsKey::VisionPort, 60005);
  }
  THaldenSettings settings(File());
  {
    auto window = Run(settings, {"--host", "127.0.0.9", "--vision-port", "6000", "--vision-check", "5"});
    EXPECT_EQ(window->Driver().TcpHost(), "127.0.0.9");
    EXPECT_EQ(window->Driver().Config().visionPort, 6000);
  }
  QSettings file(File(), QSettings::IniFormat);
  EXPECT_EQ(file.value(SettingsKey::ControllerAddress).toString(), "127.0.0.3");
  EXPECT_EQ(file.value(SettingsKey::VisionPort).toInt(), 60005);
  EXPECT_FALSE(file.contains(SettingsKey::VisionCheckNumber));
  EXPECT_EQ(settings.Load().config.tcpHost, "127.0.0.3");
}

// [motion] bounds every move from outside the window; [vision] allow names
// the vision port's clients. Bounds that cross are both ignored.
TEST_F(KeptSettings, MotionBoundsAndTheVisionAllowList) {
  {
    QFile ini(File());
    ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
    // Written as raw text, the way a person edits the file. QSettings reads an unquoted value with
    // a comma as a list of strings, so the allow list must survive that.
    ini.write("[motion]\nmin=-10\nmax=150.5\n[vision]\nallow=192.168.10.0/24, 127.0.0.1\n");
  }
  TStoredSettings stored = THaldenSettings(File()).Load();
  EXPECT_EQ(stored.config.moveLimits, (TMoveLimits{-10.0, 150.5}));
  // The space after the comma is dropped and a single address becomes a /32 network.
  EXPECT_EQ(stored.config.visionAllowed.Describe(), "192.168.10.0/24,127.0.0.1/32");
  EXPECT_TRUE(stored.ignoredKeys.isEmpty()) << stored.ignoredKeys.join(' ').toStdString();
  {
    // Truncating removes the allow list and the good bounds, leaving only a minimum of 150 above a
    // maximum of -10.
    QFile ini(File());
    ASSERT_TRUE(ini.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ini.write("[motion]\nmin=150\nmax=-10\n");
  }
  stored = THaldenSettings(File()).Load();
  EXPECT_EQ(stored.config.moveLimits, TMoveLimits{});
  EXPECT_EQ(stored.ignoredKeys, (QStringList{SettingsKey::MotionMin, SettingsKey::MotionMax}));
}

TEST_F(KeptSettings, AValueThatDoesNotParseKeepsTheDefaultAndIsNamed) {
  {
    QSettings file(File(), QSettings::IniFormat);
    // From here on each value breaks one rule. This one has the form of an address, but its last
    // octet of 255 is refused.
    file.setValue(SettingsKey::ControllerAddress, "10.1.1.255");
    file.setValue(SettingsKey::ControllerPort, "ten");
    file.setValue(SettingsKey::VisionListenAddress, "localhost");
    // Above 65535, the highest port there is.
    file.setValue(SettingsKey::VisionPort, 70000);
    file.setValue(SettingsKey::VisionMaxClients, 0);
    // An IPv4 prefix has at most 32 bits.
    file.setValue(SettingsKey::VisionAllow, "10.0.0.0/33");
    file.setValue(SettingsKey::MotionMin, "low");
    // Qt's own conversion to double accepts "inf", so a bound needs a check for finite values
    // beyond a successful parse.
    file.setValue(SettingsKey::MotionMax, "inf");
    file.setValue(SettingsKey::VisionCheckNumber, "1.5");
    // A proper number, as is the step of 3 below; both are refused for their value, not their
    // form.
    file.setValue(SettingsKey::MonitorPeriod, 7);
    file.setValue(SettingsKey::CapLossStep, 3);
    file.setValue(SettingsKey::WindowPosition, "left");
  }
  const TStoredSettings stored = THaldenSettings(File()).Load();
  const TStoredSettings defaults;
  EXPECT_EQ(stored.config.tcpHost, defaults.config.tcpHost);
  EXPECT_EQ(stored.config.tcpPort, defaults.config.tcpPort);
  EXPECT_EQ(stored.config.visionListenAddr, defaults.config.visionListenAddr);
  EXPECT_EQ(stored.config.visionPort, defaults.config.visionPort);
  EXPECT_EQ(stored.config.visionMaxClients, defaults.config.visionMaxClients);
  EXPECT_EQ(stored.config.visionCheckNum, defaults.config.visionCheckNum);
  EXPECT_EQ(stored.config.moveLimits, TMoveLimits{});
  EXPECT_EQ(stored.config.visionAllowed, TAddressFilter{});
  EXPECT_EQ(stored.pages.monitorPeriodMs, 1);
  EXPECT_EQ(stored.pages.capLossStepMm, 0);
  EXPECT_FALSE(stored.windowPosition.has_value());
  // Both lists are sorted because the order in which Load names the keys does not matter here.
  // Comparing whole lists still catches a key that is missing, extra or named twice.
  QStringList ignored = stored.ignoredKeys;
  ignored.sort();
  QStringList expected = {SettingsKey::ControllerAddress,   SettingsKey::ControllerPort,
                          SettingsKey::VisionListenAddress, SettingsKey::VisionPort,
                          SettingsKey::VisionMaxClients,    SettingsKey::VisionCheckNumber,   SettingsKey::MonitorPeriod,
                          SettingsKey::VisionAllow,         SettingsKey::MotionMin,           SettingsKey::MotionMax,
                          SettingsKey::CapLossStep,         SettingsKey::WindowPosition};
  expected.sort();
  EXPECT_EQ(ignored, expected);
}

// A file QSettings cannot parse is named once; what it still gives stands,
// and the file stays as it is.
TEST_F(KeptSettings, AFileThatCannotBeReadIsNamedAndKeptAsItIs) {
  // Bytes of no INI line (no "=", no line end), as a damaged disk leaves them.
  QByteArray junk;
  // 37 and 128 share no factor, so the bytes run through all values from 0x80 to 0xFF: 0x80, 0xA5,
  // 0xCA, 0xEF, 0x94 and so on. Neither "=" (0x3D) nor a line end (0x0A) can occur.
  for (int i = 0; i < 2000; ++i) junk.append(static_cast<char>(0x80 + (i * 37) % 0x80));
  const struct {
    const char* name;
    QByteArray bytes;
  } cases[] = {
      {"2000 bytes of junk, then keys", junk + "\n[vision]\nport=60005\n"},
      {"a line without a value", "[vision]\nport=60005\nlistenAddress\n"},
  };
  for (const auto& c : cases) {
    {
      QFile file(File());
      ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
      file.write(c.bytes);
    }
    {
      // The settings object is gone before the bytes are compared below, so a write at its
      // destruction would show.
      THaldenSettings settings(File());
      const TStoredSettings stored = settings.Load();
      EXPECT_EQ(stored.unreadable, "format error") << c.name;
      // The whole list is compared: one warning for the file and none for single keys.
      EXPECT_EQ(LoadWarnings(stored, settings.FileName()),
                QStringList{"HaldenApp: cannot read the settings file " + settings.FileName() +
                            " (format error); using the built-in values for what it does not give"})
          << c.name;
      // The port stands after the junk in one case and before the bad line in the other; it is
      // read in both.
      EXPECT_EQ(stored.config.visionPort, 60005) << c.name;
      EXPECT_EQ(stored.config.visionListenAddr, "0.0.0.0") << c.name;
    }
    QFile file(File());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), c.bytes) << c.name << ": never rewritten";
  }
}

// English where the locale asks for it: the window, a page and the dialog.
TEST(EnglishTexts, ReplaceTheChineseOnes) {
  test::QtApp();
  QTranslator* english = InstallTranslation(*QCoreApplication::instance(), "en");
  ASSERT_NE(english, nullptr) << "the English translation is built into the program";
  // The source texts are Chinese already, so there is no translator to return. The English one
  // stays installed, as the checks below show.
  EXPECT_EQ(InstallTranslation(*QCoreApplication::instance(), "zh"), nullptr);
  {
    TfrmHaldenRem window(LinkOnlyDriverConfig("127.0.0.1", test::ClosedLoopbackPort()));
    EXPECT_EQ(window.windowTitle(), "Halden amplifier test tool");
    EXPECT_EQ(window.btnMonitorFrm()->text(), "Capacitance");
    window.ShowMonitorPage();
    auto* monitor = qobject_cast<TFrmHaldenMonitor*>(window.Page(Page::Monitor));
    EXPECT_EQ(monitor->btnStartMonitor()->text(), "Start");
    EXPECT_EQ(monitor->cbbMonitorPeriod()->itemText(2), "20ms")
        << "the period items are no texts to translate";
    TdlgHaldenCfg dialog;
    EXPECT_EQ(dialog.btnCheckNetwork()->text(), "Test network");
  }
  // Destroying a QTranslator takes it out of the application, so a dialog made afterwards shows
  // the source text again, and later tests are not left in English.
  delete english;
  TdlgHaldenCfg dialog;
  EXPECT_EQ(dialog.btnCheckNetwork()->text(), QString::fromUtf8("测试网络连接"));
}

}  // namespace
}  // namespace halden

namespace halden {
namespace {

#ifdef _WIN32
// The user's own file on Windows is the one docs/haldenapp.md names.
TEST(UsersSettingsFile, OnWindowsIsTheIniFileInAppData) {
  test::QtApp();
  const QString appData = QDir::fromNativeSeparators(qEnvironmentVariable("APPDATA"));
  ASSERT_FALSE(appData.isEmpty());
  // Separators and case are evened out on both sides, since Windows paths may differ in either and
  // still name the same file.
  EXPECT_EQ(QDir::fromNativeSeparators(THaldenSettings(QString()).FileName()).toLower(),
            (appData + "/Halden/HaldenApp.ini").toLower());
}
#endif

// The service's shipped configuration parses, key by key, to the built-in values.
TEST(ServiceSettingsFile, ParsesToTheBuiltInValues) {
  const TStoredSettings stored = THaldenSettings(QStringLiteral(HALDEN_SERVICE_CONF)).Load();
  EXPECT_TRUE(stored.ignoredKeys.isEmpty()) << stored.ignoredKeys.join(' ').toStdString();
  EXPECT_TRUE(stored.unreadable.isEmpty());
  const THaldenDrvConfig defaults;
  EXPECT_EQ(stored.config.tcpHost, defaults.tcpHost);
  EXPECT_EQ(stored.config.tcpPort, defaults.tcpPort);
  EXPECT_EQ(stored.config.visionListenAddr, defaults.visionListenAddr);
  EXPECT_EQ(stored.config.visionPort, defaults.visionPort);
  EXPECT_EQ(stored.config.visionCheckNum, defaults.visionCheckNum);
  EXPECT_EQ(stored.config.visionMaxClients, defaults.visionMaxClients);
  QSettings file(QStringLiteral(HALDEN_SERVICE_CONF), QSettings::IniFormat);
  // Six keys for the six fields compared above. The count also proves the file was found: an
  // absent file is no error and would give the same built-in values.
  EXPECT_EQ(file.allKeys().size(), 6) << "every key of the file is one the program reads";
}

}  // namespace
}  // namespace halden
