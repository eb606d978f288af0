// Reading back the CSV files the pages save, to show a run or a calibration
// again after it was taken.
#pragma once

#include <QByteArray>
#include <QString>
#include <QVector>
#include <cstdint>
#include <optional>
#include <vector>

namespace halden {

// The monitor's samples: keys in seconds since the epoch; a sample without a
// value (a gap) reads as NaN. Differences sit on the keys of their blocks.
struct TSavedSamples {
  QVector<double> keys;
  QVector<double> capacitances;
  QVector<double> differenceKeys;
  QVector<double> differences;
};

// The calibration table: position in micrometres and capacitance of each entry.
struct TSavedTable {
  std::vector<std::int32_t> positions;
  std::vector<std::int32_t> capacitances;
};

// Parse what the pages write; on a file they did not write, empty and the
// reason (with the line number) in *error.
std::optional<TSavedSamples> ParseSamplesCsv(const QByteArray& content, QString* error);
std::optional<TSavedTable> ParseTableCsv(const QByteArray& content, QString* error);

// The whole file, or empty and the reason in *error.
std::optional<QByteArray> ReadWholeFile(const QString& path, QString* error);

}  // namespace halden
