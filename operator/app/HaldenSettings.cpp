/*
 * Turns the text values of an INI file into typed settings and writes single accepted choices back
 * to it. Load sends each known key through a parser and, on success, lays the value over the
 * default; a value that fails is remembered by its key, and LoadWarnings later words these keys as
 * log lines. The parsers hold no state and answer a bad text with an empty optional. Load and the
 * Store methods work on the one QSettings object that the constructor opens.
 */
#include "HaldenSettings.h"

#include <QSettings>
#include <cmath>

#include "CapLossPerStep.h"
#include "HaldCfgDlg.h"
#include "HaldenMonitor.h"

namespace halden {

namespace {

// Compares with the ASCII digits, so signs, spaces and digits of other scripts fail. The empty
// case matters because split keeps empty parts: "10..0.1" has four parts, one of them empty.
bool AllDigits(const QString& text) {
  if (text.isEmpty()) return false;
  for (QChar c : text)
    if (c < u'0' || c > u'9') return false;
  return true;
}

}  // namespace

std::optional<std::uint16_t> ParsePort(const QString& text, std::uint16_t lowest) {
  bool ok = false;
  const uint port = text.trimmed().toUInt(&ok);
  // The range is checked before the cast narrows to 16 bits; 65536 would otherwise turn into port
  // 0.
  if (!ok || port < lowest || port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

std::optional<std::string> ParseListenAddress(const QString& text) {
  const QStringList parts = text.trimmed().split(u'.');
  if (parts.size() != 4) return std::nullopt;
  QStringList numbers;
  for (const QString& part : parts) {
    // The length check refuses "0001" although its value would fit.
    if (!AllDigits(part) || part.size() > 3 || part.toInt() > 255) return std::nullopt;
    numbers.append(QString::number(part.toInt()));
  }
  return numbers.join(u'.').toStdString();
}

// The whole trimmed text has to be a number that fits an int; "12 mm", an empty text and an
// overflowing value all give nothing.
std::optional<int> ParseInteger(const QString& text) {
  bool ok = false;
  const int value = text.trimmed().toInt(&ok);
  if (!ok) return std::nullopt;
  return value;
}

std::optional<std::size_t> ParseClientCap(const QString& text) {
  const auto count = ParseInteger(text);
  // Zero and negative counts are refused before the cast, where -1 would become a huge unsigned
  // number.
  if (!count || *count < 1) return std::nullopt;
  return static_cast<std::size_t>(*count);
}

std::optional<double> ParseMillimetres(const QString& text) {
  bool ok = false;
  const double mm = text.trimmed().toDouble(&ok);
  if (!ok || !std::isfinite(mm)) return std::nullopt;
  return mm;
}

std::optional<TAddressFilter> ParseAllowList(const QString& text) {
  return ParseAddressFilter(text.toStdString());
}

// IniFormat is named in both cases, so that on Windows too the values live in a file and not in
// the registry.
THaldenSettings::THaldenSettings(const QString& fileName)
    : settings_(fileName.isEmpty()
                    ? std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope,
                                                  QStringLiteral("Halden"), QStringLiteral("HaldenApp"))
                    : std::make_unique<QSettings>(fileName, QSettings::IniFormat)) {}

// Defined here because the header only declares QSettings, and unique_ptr needs the complete type
// to delete it.
THaldenSettings::~THaldenSettings() = default;

QString THaldenSettings::FileName() const { return settings_->fileName(); }

TStoredSettings THaldenSettings::Load() const {
  TStoredSettings stored;
  // Reads one key when it is there; a value that does not parse leaves the default.
  auto read = [&](const QString& key, auto parse, auto apply) {
    // A missing key is normal and leaves the default without a warning; only a value that is there
    // and fails gets into ignoredKeys.
    if (!settings_->contains(key)) return;
    const QVariant raw = settings_->value(key);
    const auto value = parse(raw);
    if (value) {
      apply(*value);
    } else {
      stored.ignoredKeys.append(key);
    }
  };
  auto text = [](const QVariant& raw) { return raw.toString(); };

  read(
      SettingsKey::ControllerAddress,
      [&](const QVariant& raw) -> std::optional<std::string> {
        // What the settings dialog accepts, written as the driver gets it.
        if (!CheckHostIP(text(raw))) return std::nullopt;
        return NormalizeIP(text(raw)).toStdString();
      },
      [&](const std::string& v) { stored.config.tcpHost = v; });
  // The lowest port is 1 here, since a connection needs a real port; the vision port below also
  // takes 0.
  read(
      SettingsKey::ControllerPort, [&](const QVariant& raw) { return ParsePort(text(raw), 1); },
      [&](std::uint16_t v) { stored.config.tcpPort = v; });
  read(
      SettingsKey::VisionCheckNumber, [&](const QVariant& raw) { return ParseInteger(text(raw)); },
      [&](int v) { stored.config.visionCheckNum = v; });
  read(
      SettingsKey::VisionListenAddress, [&](const QVariant& raw) { return ParseListenAddress(text(raw)); },
      [&](const std::string& v) { stored.config.visionListenAddr = v; });
  read(
      SettingsKey::VisionPort, [&](const QVariant& raw) { return ParsePort(text(raw), 0); },
      [&](std::uint16_t v) { stored.config.visionPort = v; });
  read(
      SettingsKey::VisionMaxClients, [&](const QVariant& raw) { return ParseClientCap(text(raw)); },
      [&](std::size_t v) { stored.config.visionMaxClients = v; });
  // A list QSettings split at its commas comes back as a list of texts.
  auto listText = [](const QVariant& raw) {
    return raw.typeId() == QMetaType::QStringList ? raw.toStringList().join(u',') : raw.toString();
  };
  read(
      SettingsKey::VisionAllow, [&](const QVariant& raw) { return ParseAllowList(listText(raw)); },
      [&](const TAddressFilter& v) { stored.config.visionAllowed = v; });
  read(
      SettingsKey::MotionMin, [&](const QVariant& raw) { return ParseMillimetres(text(raw)); },
      [&](double v) { stored.config.moveLimits.minMm = v; });
  read(
      SettingsKey::MotionMax, [&](const QVariant& raw) { return ParseMillimetres(text(raw)); },
      [&](double v) { stored.config.moveLimits.maxMm = v; });
  // Bounds that leave no room at all are a typing error: neither holds.
  if (const TMoveLimits& m = stored.config.moveLimits; m.minMm && m.maxMm && *m.minMm > *m.maxMm) {
    // A minimum of 300 with a maximum of 200 clears both, while 200 with 200 stands. Each value
    // parsed by itself, so both keys are added by hand to be warned about.
    stored.config.moveLimits = {};
    stored.ignoredKeys.append({SettingsKey::MotionMin, SettingsKey::MotionMax});
  }
  read(
      SettingsKey::MonitorPeriod,
      [&](const QVariant& raw) -> std::optional<int> {
        const auto ms = ParseInteger(text(raw));
        // A number that parses is still refused when the monitor has no item for that period.
        if (!ms || MonitorItemForPeriod(*ms) < 0) return std::nullopt;
        return ms;
      },
      [&](int v) { stored.pages.monitorPeriodMs = v; });
  read(
      SettingsKey::CapLossStep,
      [&](const QVariant& raw) -> std::optional<int> {
        const auto mm = ParseInteger(text(raw));
        if (!mm || CapLossItemForStep(*mm) < 0) return std::nullopt;
        return mm;
      },
      [&](int v) { stored.pages.capLossStepMm = v; });
  read(
      SettingsKey::WindowPosition,
      [](const QVariant& raw) -> std::optional<QPoint> {
        // QSettings reads anything but a whole "@Point(x y)" as text.
        if (raw.typeId() != QMetaType::QPoint) return std::nullopt;
        return raw.toPoint();
      },
      [&](const QPoint& v) { stored.windowPosition = v; });
  // QSettings parses a section when a key of it is first read, and says
  // nothing of a bad line but its status: the sections no key was read from
  // (junk before the first one) are parsed as well.
  for (const QString& key : settings_->allKeys())
    if (key.startsWith(QLatin1String("mqtt/")) || key.startsWith(QLatin1String("modbus/")))
      stored.plantValues[key.toStdString()] = settings_->value(key).toString().trimmed().toStdString();
  // Asked last, because a section parsed late can still raise an error. Values applied by then
  // stay in the result.
  switch (settings_->status()) {
    case QSettings::NoError:
      break;
    case QSettings::AccessError:
      stored.unreadable = QStringLiteral("access error");
      break;
    case QSettings::FormatError:
      stored.unreadable = QStringLiteral("format error");
      break;
  }
  return stored;
}

// The line about the file comes first, then one for each ignored key; the list is empty when there
// was neither. Both texts go into a single arg call, so a "%2" inside a file name is not taken for
// a place marker.
QStringList LoadWarnings(const TStoredSettings& stored, const QString& fileName) {
  QStringList lines;
  if (!stored.unreadable.isEmpty())
    lines.append(QStringLiteral("HaldenApp: cannot read the settings file %1 (%2); using the built-in values "
                                "for what it does not give")
                     .arg(fileName, stored.unreadable));
  for (const QString& key : stored.ignoredKeys)
    lines.append(
        QStringLiteral("HaldenApp: %1: ignored the value of %2, which does not parse; using the default")
            .arg(fileName, key));
  return lines;
}

void THaldenSettings::Store(const QString& key, const QVariant& value) {
  settings_->setValue(key, value);
  // setValue alone would leave the writing to a later moment; sync writes the file before the call
  // returns.
  settings_->sync();
}

void THaldenSettings::StoreControllerAddress(const std::string& address) {
  Store(SettingsKey::ControllerAddress, QString::fromStdString(address));
}

// Nothing is checked here, but Load takes the period back only if MonitorItemForPeriod knows it.
void THaldenSettings::StoreMonitorPeriod(int periodMs) { Store(SettingsKey::MonitorPeriod, periodMs); }

void THaldenSettings::StoreCapLossStep(int stepMm) { Store(SettingsKey::CapLossStep, stepMm); }

void THaldenSettings::StoreWindowPosition(const QPoint& position) {
  // QSettings writes a QPoint in its "@Point(x y)" form, which comes back as the QPoint type that
  // Load insists on.
  Store(SettingsKey::WindowPosition, position);
}

}  // namespace halden
