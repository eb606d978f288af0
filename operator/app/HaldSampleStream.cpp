/*
 * Formats monitor samples as CSV lines and appends them to a file; each write is flushed before it
 * returns, and a failed one closes the file.
 */
#include "HaldSampleStream.h"

#include <cmath>

#include "HaldPageTools.h"

namespace halden {

QString SampleCsvLine(double key, double value, std::optional<double> difference) {
  // NaN becomes an empty cell, which is how WriteGap marks a break.
  auto number = [](double v) { return std::isnan(v) ? QString() : QString::number(v, 'g', 15); };
  QString line = IsoLocalTime(key) + u',' + number(value) + u',';
  if (difference) line += number(*difference);
  return line + u'\n';
}

QString TSampleStream::Open(const QString& path) {
  Close();
  file_.setFileName(path);
  if (!file_.open(QIODevice::WriteOnly | QIODevice::Truncate)) return file_.errorString();
  return Write(SampleCsvHeader);
}

QString TSampleStream::WriteBlock(const QVector<double>& keys, const QVector<double>& values, double difference) {
  QString text;
  // values must be at least as long as keys; only the first line carries the difference.
  for (qsizetype i = 0; i < keys.size(); ++i)
    text += SampleCsvLine(keys[i], values[i], i == 0 ? std::optional<double>(difference) : std::nullopt);
  return Write(text);
}

QString TSampleStream::WriteGap(double key) {
  const double nan = std::nan("");
  return Write(SampleCsvLine(key, nan, nan));
}

QString TSampleStream::Write(const QString& text) {
  if (!file_.isOpen()) return QStringLiteral("not open");
  const QByteArray bytes = text.toUtf8();
  if (file_.write(bytes) != bytes.size() || !file_.flush()) {
    // Read before Close, since closing the device clears its error text.
    const QString reason = file_.errorString();
    Close();
    return reason;
  }
  return {};
}

void TSampleStream::Close() {
  if (file_.isOpen()) file_.close();
}

}  // namespace halden
