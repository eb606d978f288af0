// A calibration table as the page saves it (250 points, 100 µm apart, the
// capacitance falling by 3 a point from capBase), for the chart tests.
#pragma once

#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace halden::test {

inline QString WriteCalibrationTable(const QTemporaryDir& dir, const QString& name, int capBase) {
  QString csv = QString::fromUtf8("index,position (µm),capacitance\n");
  for (int i = 0; i < 250; ++i) csv += QStringLiteral("%1,%2,%3\n").arg(i).arg(i * 100).arg(capBase - 3 * i);
  QFile file(dir.filePath(name));
  EXPECT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(csv.toUtf8());
  return dir.filePath(name);
}

}  // namespace halden::test
