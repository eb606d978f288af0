// What a technician reads off a chart beyond the cursors' own samples: the
// statistics of the samples between cursors A and B (of the live series and
// of a saved file laid over it), lines between the points on request, and
// two charts over the same times kept at the same pixels per second.
#pragma once

#include <QCoreApplication>
#include <QList>
#include <QObject>
#include <QString>
#include <optional>

class QAction;
class QCustomPlot;
class QCPGraph;
class QCPItemText;

namespace halden {

class THaldChartTools;

struct TSpanStats {
  int count = 0;
  double min = 0, max = 0, mean = 0;
  double standardDeviation = 0;  // of the samples themselves (divided by count)
};

// The samples of the graph whose keys lie from `from` to `to` (either order,
// both ends included); gaps (NaN values) are not samples. Empty without one.
std::optional<TSpanStats> StatsBetween(const QCPGraph& graph, double from, double to);

class THaldChartMeasure : public QObject {
  Q_OBJECT

 public:
  // Shows, in the chart's lower right corner, the statistics between the
  // tools' cursors for each graph named (the live one first); adds
  // "lines between points" to the tools' menu for those graphs.
  THaldChartMeasure(QCustomPlot* chart, THaldChartTools* tools, QList<QPair<QCPGraph*, QString>> graphs);

  // The text shown (empty without both cursors).
  QString StatsText() const;
  QAction* actLines() const { return actLines_; }
  // Works the text out again (the tools' changes and new data call it).
  void Update();

  // Keeps the key axes of the two charts at the same place and width, so
  // one second is as wide on both.
  static void AlignKeyAxes(QCustomPlot* upper, QCustomPlot* lower);

 private:
  void SetLines(bool on);

  QCustomPlot* chart_;
  THaldChartTools* tools_;
  QList<QPair<QCPGraph*, QString>> graphs_;
  QCPItemText* text_ = nullptr;
  QAction* actLines_ = nullptr;
};

}  // namespace halden
