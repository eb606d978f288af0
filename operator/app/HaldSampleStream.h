// A monitor run written to a CSV file block by block while it runs, in the
// format the page saves (so the file opens again on the page): an hour's
// run is kept whole, beyond what the chart holds.
#pragma once

#include <QFile>
#include <QString>
#include <QVector>
#include <optional>

namespace halden {

// One sample's CSV line: its local time, its value (empty for a gap) and,
// on the first sample of a block, the block's difference value.
QString SampleCsvLine(double key, double value, std::optional<double> difference);
inline const QString SampleCsvHeader = QStringLiteral("time,capacitance,difference\n");

class TSampleStream {
 public:
  // Replaces the file with the header alone; the reason it failed, empty on success.
  QString Open(const QString& path);
  bool IsOpen() const { return file_.isOpen(); }
  QString Path() const { return file_.fileName(); }
  // One block, on disk before this returns (a program that ends later loses
  // none of it); the reason it failed, empty on success; a failure closes
  // the stream.
  QString WriteBlock(const QVector<double>& keys, const QVector<double>& values, double difference);
  // A break in the run (no values), as the saved file marks one.
  QString WriteGap(double key);
  void Close();

 private:
  QString Write(const QString& text);

  QFile file_;
};

}  // namespace halden
