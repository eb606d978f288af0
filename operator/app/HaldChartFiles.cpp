/*
 * Turns CSV bytes back into number series, refusing the whole content at the first line that does
 * not fit. Both parsers go through BodyLines, which checks the header and hands back the lines
 * after it. ReadWholeFile can supply the bytes. Failure is an empty optional with a message in
 * *error, so the caller must pass a valid pointer; success leaves *error untouched.
 */
#include "HaldChartFiles.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QStringList>
#include <cmath>
#include <limits>

namespace halden {

namespace {

// The lines after the header, which must be exactly `header`; empty lines
// (the end of the file) are skipped.
std::optional<QStringList> BodyLines(const QByteArray& content, const QString& header, QString* error) {
  QStringList lines = QString::fromUtf8(content).split(u'\n');
  for (QString& line : lines)
    if (line.endsWith(u'\r')) line.chop(1);
  if (lines.isEmpty() || lines.first() != header) {
    *error = QCoreApplication::translate("halden::HaldChartFiles", "不是本程序保存的文件（第一行应为 %1）").arg(header);
    return std::nullopt;
  }
  // Only the header goes. Empty lines stay in the list so that the parsers, which skip them, still
  // count them and report the true line number.
  lines.removeFirst();
  return lines;
}

QString BadLine(int lineNumber) {
  return QCoreApplication::translate("halden::HaldChartFiles", "第 %1 行无法读取").arg(lineNumber);
}

}  // namespace

std::optional<TSavedSamples> ParseSamplesCsv(const QByteArray& content, QString* error) {
  const auto lines = BodyLines(content, QStringLiteral("time,capacitance,difference"), error);
  if (!lines) return std::nullopt;
  TSavedSamples saved;
  int lineNumber = 1;
  for (const QString& line : *lines) {
    ++lineNumber;
    if (line.isEmpty()) continue;
    const QStringList fields = line.split(u',');
    const QDateTime time = fields.size() == 3 ? QDateTime::fromString(fields[0], Qt::ISODateWithMs) : QDateTime();
    if (!time.isValid()) {
      *error = BadLine(lineNumber);
      return std::nullopt;
    }
    // Milliseconds become seconds with the fraction kept: 1500 ms gives 1.5.
    const double key = time.toMSecsSinceEpoch() / 1000.0;
    bool ok = true;
    const double capacitance =
        fields[1].isEmpty() ? std::numeric_limits<double>::quiet_NaN() : fields[1].toDouble(&ok);
    if (!ok) {
      *error = BadLine(lineNumber);
      return std::nullopt;
    }
    saved.keys.append(key);
    saved.capacitances.append(capacitance);
    // A row without a difference adds nothing to the difference lists, so these may be shorter
    // than keys; the two lists of a pair stay equal in length.
    if (fields[2].isEmpty()) continue;
    const double difference = fields[2].toDouble(&ok);
    if (!ok) {
      *error = BadLine(lineNumber);
      return std::nullopt;
    }
    saved.differenceKeys.append(key);
    saved.differences.append(difference);
  }
  return saved;
}

std::optional<TSavedTable> ParseTableCsv(const QByteArray& content, QString* error) {
  const auto lines = BodyLines(content, QString::fromUtf8("index,position (µm),capacitance"), error);
  if (!lines) return std::nullopt;
  TSavedTable saved;
  int lineNumber = 1;
  for (const QString& line : *lines) {
    ++lineNumber;
    if (line.isEmpty()) continue;
    const QStringList fields = line.split(u',');
    bool okIndex = false, okPos = false, okCap = false;
    if (fields.size() == 3) {
      const int index = fields[0].toInt(&okIndex);
      // The index column must count up from 0 without gaps: with two entries stored, the next row
      // must say 2. The size is read before this row's position is added.
      okIndex = okIndex && index == static_cast<int>(saved.positions.size());
      saved.positions.push_back(fields[1].toInt(&okPos));
      saved.capacitances.push_back(fields[2].toInt(&okCap));
    }
    if (!okIndex || !okPos || !okCap) {
      *error = BadLine(lineNumber);
      return std::nullopt;
    }
  }
  return saved;
}

std::optional<QByteArray> ReadWholeFile(const QString& path, QString* error) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    *error = file.errorString();
    return std::nullopt;
  }
  return file.readAll();
}

}  // namespace halden
