// What the operator pages share: editable choice boxes that keep typed text
// as typed, and saving measurements and charts to files.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

class QComboBox;
class QCustomPlot;
class QWidget;

namespace halden {

// An editable combo box with the items: typed text is neither completed to
// an item nor inserted as one, so it stays what the operator typed.
QComboBox* MakeChoiceComboBox(const QStringList& items, QWidget* parent);

// The item the combo box shows, or -1 when its text was typed in.
int SelectedItem(const QComboBox* combo);

// Writes the whole file or nothing (a temporary file renamed into place);
// returns the reason it failed, empty on success.
QString WriteWholeFile(const QString& path, const QByteArray& content);

// Saves the chart as PDF when the name ends in ".pdf", else as PNG; returns
// the reason it failed, empty on success.
QString SaveChart(QCustomPlot& chart, const QString& path);

// The file name the operator chooses for a CSV file or a chart; empty when
// the dialog was cancelled.
QString AskCsvFileName(QWidget* parent, const QString& suggestedName);
QString AskChartFileName(QWidget* parent, const QString& suggestedName);
// The CSV file the operator chooses to open; empty when cancelled.
QString AskOpenCsvFileName(QWidget* parent);

// The outcome of writing `path`: true when `reason` is empty, else tells the
// operator why the file could not be written (what was measured stays) and
// returns false.
bool ReportSave(QWidget* parent, const QString& path, const QString& reason);
// The same for reading `path`.
bool ReportOpen(QWidget* parent, const QString& path, const QString& reason);

// Local time with milliseconds and the offset from UTC, ISO 8601
// ("2026-12-14T18:05:01.250+01:00"), for seconds since the epoch.
QString IsoLocalTime(double secondsSinceEpoch);

}  // namespace halden
