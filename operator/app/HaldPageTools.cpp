/*
 * Builds combo boxes that keep typed text apart from list items, asks for file names, writes data
 * and charts, and tells the operator about failures. Saving is passed along as strings: an Ask
 * function gives a path, WriteWholeFile or SaveChart returns a reason, and ReportSave turns that
 * reason into a warning and a bool. Nothing is kept between calls, and the writers do not test for
 * the empty path of a cancelled dialog, so the caller has to.
 */
#include "HaldPageTools.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDateTime>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QSaveFile>
#include <cmath>

#include "qcustomplot.h"

namespace halden {

QComboBox* MakeChoiceComboBox(const QStringList& items, QWidget* parent) {
  auto* combo = new QComboBox(parent);
  combo->setEditable(true);
  // By default Qt appends typed text as a new item on Enter, and SelectedItem could then return an
  // index past the caller's list.
  combo->setInsertPolicy(QComboBox::NoInsert);
  // A completer would turn a typed "2" into "20ms" and choose that item.
  combo->setCompleter(nullptr);
  combo->addItems(items);
  return combo;
}

int SelectedItem(const QComboBox* combo) {
  const int index = combo->currentIndex();
  // Editing the text leaves currentIndex on the item chosen last, so the index alone proves
  // nothing. With "20ms" chosen at index 1 and edited to "25ms", the index is still 1 but the
  // texts differ, giving -1.
  if (index < 0 || combo->currentText() != combo->itemText(index)) return -1;
  return index;
}

QString WriteWholeFile(const QString& path, const QByteArray& content) {
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return file.errorString();
  // A short write counts as a failure too. After cancelWriting the temporary file is discarded and
  // a file already at path stays as it was.
  if (file.write(content) != content.size()) {
    const QString reason = file.errorString();
    file.cancelWriting();
    return reason;
  }
  if (!file.commit()) return file.errorString();
  return {};
}

QString SaveChart(QCustomPlot& chart, const QString& path) {
  // The name is not changed: "run.PDF" gives a PDF, while "run" without a suffix gets PNG content
  // under that very name.
  const bool pdf = path.endsWith(QLatin1String(".pdf"), Qt::CaseInsensitive);
  const bool saved = pdf ? chart.savePdf(path) : chart.savePng(path);
  if (saved) return {};
  // QCustomPlot says only that it failed; the usual cause is the file itself.
  const QFileInfo target(path);
  if (!QFileInfo(target.absolutePath()).isDir())
    return QCoreApplication::translate("halden::HaldPageTools", "文件夹不存在");
  return QCoreApplication::translate("halden::HaldPageTools", "无法写入文件");
}

QString AskCsvFileName(QWidget* parent, const QString& suggestedName) {
  return QFileDialog::getSaveFileName(
      parent, QCoreApplication::translate("halden::HaldPageTools", "保存数据"), suggestedName,
      QCoreApplication::translate("halden::HaldPageTools", "CSV 文件 (*.csv)"));
}

QString AskChartFileName(QWidget* parent, const QString& suggestedName) {
  return QFileDialog::getSaveFileName(
      parent, QCoreApplication::translate("halden::HaldPageTools", "保存图表"), suggestedName,
      QCoreApplication::translate("halden::HaldPageTools", "PNG 图片 (*.png);;PDF 文件 (*.pdf)"));
}

QString AskOpenCsvFileName(QWidget* parent) {
  return QFileDialog::getOpenFileName(parent, QCoreApplication::translate("halden::HaldPageTools", "打开数据"),
                                      QString(),
                                      QCoreApplication::translate("halden::HaldPageTools", "CSV 文件 (*.csv)"));
}

bool ReportSave(QWidget* parent, const QString& path, const QString& reason) {
  if (reason.isEmpty()) return true;
  // Both values go in through one arg call; with chained calls a path containing "%2" would
  // swallow the reason.
  QMessageBox::warning(parent, QCoreApplication::applicationName(),
                       QCoreApplication::translate("halden::HaldPageTools", "无法保存 %1：%2")
                           .arg(QDir::toNativeSeparators(path), reason));
  return false;
}

bool ReportOpen(QWidget* parent, const QString& path, const QString& reason) {
  if (reason.isEmpty()) return true;
  QMessageBox::warning(parent, QCoreApplication::applicationName(),
                       QCoreApplication::translate("halden::HaldPageTools", "无法打开 %1：%2")
                           .arg(QDir::toNativeSeparators(path), reason));
  return false;
}

QString IsoLocalTime(double secondsSinceEpoch) {
  const QDateTime local =
      QDateTime::fromMSecsSinceEpoch(std::llround(secondsSinceEpoch * 1000.0), Qt::LocalTime);
  const int offsetMinutes = local.offsetFromUtc() / 60;
  // The sign is taken before dividing, because -30 minutes has an hour part of 0 and would lose
  // it: -30 gives "-00:30", -210 gives "-03:30".
  const QChar sign = offsetMinutes < 0 ? u'-' : u'+';
  return local.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) + sign +
         QStringLiteral("%1:%2")
             .arg(std::abs(offsetMinutes) / 60, 2, 10, QLatin1Char('0'))
             .arg(std::abs(offsetMinutes) % 60, 2, 10, QLatin1Char('0'));
}

}  // namespace halden
