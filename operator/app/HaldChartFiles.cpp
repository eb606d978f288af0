#include "HaldChartFiles.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QStringList>
#include <cmath>
#include <limits>

namespace halden {

namespace {

QString Tr(const char* text) { return QCoreApplication::translate("halden::HaldChartFiles", text); }

QString BadLine(int lineNumber) { return Tr("第 %1 行无法读取").arg(lineNumber); }

// A reason a field was refused, naming its line and column.
QString BadField(int lineNumber, const QString& column, const QString& reason) {
  return Tr("%1：%2 列%3").arg(BadLine(lineNumber), column, reason);
}

// The fields of one line: separated by `separator`, each optionally in
// double quotes (a quote inside doubled), as spreadsheets save them.
// Nullopt when a quote is left open.
std::optional<QStringList> SplitFields(const QString& line, QChar separator) {
  QStringList fields;
  QString field;
  bool quoted = false, wasQuoted = false;
  for (qsizetype i = 0; i < line.size(); ++i) {
    const QChar ch = line[i];
    if (quoted) {
      if (ch != u'"') {
        field += ch;
      } else if (i + 1 < line.size() && line[i + 1] == u'"') {
        field += ch;
        ++i;
      } else {
        quoted = false;
      }
    } else if (ch == u'"' && field.trimmed().isEmpty() && !wasQuoted) {
      field.clear();
      quoted = wasQuoted = true;
    } else if (ch == separator) {
      fields << (wasQuoted ? field : field.trimmed());
      field.clear();
      wasQuoted = false;
    } else {
      field += ch;
    }
  }
  if (quoted) return std::nullopt;
  fields << (wasQuoted ? field : field.trimmed());
  return fields;
}

// A file's lines split into fields. The separator is the header's: a comma
// as the pages write it, or a semicolon as spreadsheets in countries with a
// decimal comma save it (then numbers may carry a decimal comma too).
struct TCsv {
  QChar separator = u',';
  std::vector<QStringList> rows;  // after the header; an empty line is an empty list
};

std::optional<TCsv> ReadCsv(const QByteArray& content, const QStringList& header, QString* error) {
  QString text = QString::fromUtf8(content);
  if (text.startsWith(QChar(0xFEFF))) text.remove(0, 1);  // a byte order mark that spreadsheets write
  QStringList lines = text.split(u'\n');
  for (QString& line : lines)
    if (line.endsWith(u'\r')) line.chop(1);
  TCsv csv;
  const QString first = lines.isEmpty() ? QString() : lines.first();
  if (!first.contains(u',') && first.contains(u';')) csv.separator = u';';
  const auto names = SplitFields(first, csv.separator);
  if (!names || *names != header) {
    *error = Tr("不是本程序保存的文件（第一行应为 %1）").arg(header.join(u','));
    return std::nullopt;
  }
  for (qsizetype i = 1; i < lines.size(); ++i) {
    if (lines[i].trimmed().isEmpty()) {
      csv.rows.emplace_back();
      continue;
    }
    const auto fields = SplitFields(lines[i], csv.separator);
    if (!fields) {
      *error = Tr("%1：引号没有结束").arg(BadLine(static_cast<int>(i) + 1));
      return std::nullopt;
    }
    if (fields->size() != header.size()) {
      *error = Tr("%1：应有 %2 列，却有 %3 列").arg(BadLine(static_cast<int>(i) + 1)).arg(header.size()).arg(fields->size());
      return std::nullopt;
    }
    csv.rows.push_back(*fields);
  }
  return csv;
}

// A value the controller could have sent: it sends capacitances and their
// differences as signed 32-bit integers. Nullopt with the reason otherwise.
std::optional<double> ControllerValue(QString field, QChar separator, QString* reason) {
  if (separator == u';') field.replace(u',', u'.');
  bool ok = false;
  const double value = field.toDouble(&ok);
  if (!ok) {
    *reason = Tr("不是数：%1").arg(field);
    return std::nullopt;
  }
  if (!std::isfinite(value)) {
    *reason = Tr("不是有限的数：%1").arg(field);
    return std::nullopt;
  }
  constexpr double kLowest = std::numeric_limits<std::int32_t>::min();
  constexpr double kHighest = std::numeric_limits<std::int32_t>::max();
  if (value < kLowest || value > kHighest) {
    *reason = Tr("超出调高器的数值范围（%1 至 %2）：%3").arg(kLowest, 0, 'f', 0).arg(kHighest, 0, 'f', 0).arg(field);
    return std::nullopt;
  }
  return value;
}

// A time as the pages write it, or as a spreadsheet saves it again (a space
// instead of the T).
QDateTime ParseTime(QString field) {
  QDateTime time = QDateTime::fromString(field, Qt::ISODateWithMs);
  if (!time.isValid() && field.size() > 10 && field[10] == u' ') {
    field[10] = u'T';
    time = QDateTime::fromString(field, Qt::ISODateWithMs);
  }
  return time;
}

}  // namespace

std::optional<TSavedSamples> ParseSamplesCsv(const QByteArray& content, QString* error) {
  const QStringList header = {QStringLiteral("time"), QStringLiteral("capacitance"), QStringLiteral("difference")};
  const auto csv = ReadCsv(content, header, error);
  if (!csv) return std::nullopt;
  TSavedSamples saved;
  int lineNumber = 1;
  for (const QStringList& fields : csv->rows) {
    ++lineNumber;
    if (fields.isEmpty()) continue;
    const QDateTime time = ParseTime(fields[0]);
    if (!time.isValid()) {
      *error = BadField(lineNumber, header[0], Tr("不是时间：%1").arg(fields[0]));
      return std::nullopt;
    }
    const double key = time.toMSecsSinceEpoch() / 1000.0;
    QString reason;
    std::optional<double> capacitance = std::numeric_limits<double>::quiet_NaN();
    if (!fields[1].isEmpty() && !(capacitance = ControllerValue(fields[1], csv->separator, &reason))) {
      *error = BadField(lineNumber, header[1], reason);
      return std::nullopt;
    }
    std::optional<double> difference;
    if (!fields[2].isEmpty() && !(difference = ControllerValue(fields[2], csv->separator, &reason))) {
      *error = BadField(lineNumber, header[2], reason);
      return std::nullopt;
    }
    saved.keys.append(key);
    saved.capacitances.append(*capacitance);
    if (!difference) continue;
    saved.differenceKeys.append(key);
    saved.differences.append(*difference);
  }
  return saved;
}

std::optional<TSavedTable> ParseTableCsv(const QByteArray& content, QString* error) {
  const QStringList header = {QStringLiteral("index"), QString::fromUtf8("position (µm)"),
                              QStringLiteral("capacitance")};
  const auto csv = ReadCsv(content, header, error);
  if (!csv) return std::nullopt;
  TSavedTable saved;
  int lineNumber = 1;
  for (const QStringList& fields : csv->rows) {
    ++lineNumber;
    if (fields.isEmpty()) continue;
    bool okIndex = false, okPos = false, okCap = false;
    const int index = fields[0].toInt(&okIndex);
    okIndex = okIndex && index == static_cast<int>(saved.positions.size());
    saved.positions.push_back(fields[1].toInt(&okPos));
    saved.capacitances.push_back(fields[2].toInt(&okCap));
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
