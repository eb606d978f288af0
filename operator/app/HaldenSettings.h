// What the operator program keeps between runs: an INI file under
// $XDG_CONFIG_HOME (Halden/HaldenApp.ini; on Windows
// %APPDATA%\Halden\HaldenApp.ini), or the file named by --settings.
#pragma once

#include <QPoint>
#include <QString>
#include <QStringList>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "uHaldenDrv.h"

class QSettings;

namespace halden {

namespace SettingsKey {
inline const QString ControllerAddress = QStringLiteral("controller/address");
inline const QString ControllerPort = QStringLiteral("controller/port");
inline const QString VisionCheckNumber = QStringLiteral("vision/checkNumber");
inline const QString VisionListenAddress = QStringLiteral("vision/listenAddress");
inline const QString VisionPort = QStringLiteral("vision/port");
inline const QString VisionMaxClients = QStringLiteral("vision/maxClients");
inline const QString VisionAllow = QStringLiteral("vision/allow");
inline const QString MotionMin = QStringLiteral("motion/min");
inline const QString MotionMax = QStringLiteral("motion/max");
inline const QString MonitorPeriod = QStringLiteral("monitor/periodMs");
inline const QString CapLossStep = QStringLiteral("calibration/stepMm");
inline const QString WindowPosition = QStringLiteral("window/position");
}  // namespace SettingsKey

// The operator's choices on the pages, as the pages start with them.
struct TPageChoices {
  int monitorPeriodMs = 1;
  int capLossStepMm = 0;  // 0: no step chosen (the box shows its prompt)
};

struct TStoredSettings {
  THaldenDrvConfig config;
  TPageChoices pages;
  std::optional<QPoint> windowPosition;
  // The plant services' [mqtt] and [modbus] keys as text ("mqtt/host"), read
  // where those services are built.
  std::map<std::string, std::string> plantValues;
  QStringList ignoredKeys;  // stored values that did not parse: the defaults stand
  // Why the file could not be read ("format error", "access error"); empty
  // when it was read or is not there. What QSettings did get from it stands.
  QString unreadable;
};

// The warning lines for what Load could not use, one a line.
QStringList LoadWarnings(const TStoredSettings& stored, const QString& fileName);

// Value readers shared with the command line; nothing when the text does not parse.
std::optional<std::uint16_t> ParsePort(const QString& text, std::uint16_t lowest);
// Four decimal parts of 0 to 255, written back without leading zeros.
std::optional<std::string> ParseListenAddress(const QString& text);
std::optional<int> ParseInteger(const QString& text);
// A number of vision clients: 1 or more.
std::optional<std::size_t> ParseClientCap(const QString& text);
// A height in millimetres: a finite decimal number.
std::optional<double> ParseMillimetres(const QString& text);
// IPv4 blocks separated by commas ("192.168.10.0/24,127.0.0.1").
std::optional<TAddressFilter> ParseAllowList(const QString& text);

class THaldenSettings {
 public:
  // fileName empty: the user's file of the program (organisation and
  // application names set at start).
  explicit THaldenSettings(const QString& fileName = {});
  ~THaldenSettings();

  QString FileName() const;
  // The stored values over the built-in defaults.
  TStoredSettings Load() const;

  // Each writes one accepted value at once.
  void StoreControllerAddress(const std::string& address);
  void StoreMonitorPeriod(int periodMs);
  void StoreCapLossStep(int stepMm);
  void StoreWindowPosition(const QPoint& position);

 private:
  void Store(const QString& key, const QVariant& value);

  std::unique_ptr<QSettings> settings_;
};

}  // namespace halden
