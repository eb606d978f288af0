/*
 * Shows statistics of the samples between the two cursors in a corner of the chart, switches
 * connecting lines on and off, and keeps two charts' margins equal. Each StateChanged from the
 * tools leads to Update, which takes the snapped keys of cursors A and B, runs StatsBetween on
 * each graph over that span and replots if the text differs. AlignKeyAxes stands apart: it needs
 * no object and works from the charts' afterReplot signals.
 */
#include "HaldChartMeasure.h"

#include <QAction>
#include <algorithm>
#include <cmath>

#include "HaldChartTools.h"
#include "qcustomplot.h"

namespace halden {

std::optional<TSpanStats> StatsBetween(const QCPGraph& graph, double from, double to) {
  if (from > to) std::swap(from, to);
  const auto data = graph.data();
  TSpanStats stats;
  // Welford's running mean and sum of squares: no cancellation for counts
  // around 36000 on values of the same size.
  double mean = 0, squares = 0;
  // The search relies on the container being sorted by key: it starts at the first key not below
  // `from` and stops past `to`.
  for (auto it = data->findBegin(from, false); it != data->constEnd() && it->key <= to; ++it) {
    if (it->key < from || !std::isfinite(it->value)) continue;
    const double value = it->value;
    // The first sample sets both extremes; starting from the zeros in TSpanStats would report a
    // minimum of 0 for values that are all positive.
    if (stats.count == 0) stats.min = stats.max = value;
    stats.min = std::min(stats.min, value);
    stats.max = std::max(stats.max, value);
    ++stats.count;
    const double delta = value - mean;
    mean += delta / stats.count;
    // One factor uses the old mean, the other the new one. For 2 and 4: the first adds 2*(2-2)=0,
    // the second 2*(4-3)=2, so the deviation is sqrt(2/2)=1.
    squares += delta * (value - mean);
  }
  if (stats.count == 0) return std::nullopt;
  stats.mean = mean;
  stats.standardDeviation = std::sqrt(squares / stats.count);
  return stats;
}

THaldChartMeasure::THaldChartMeasure(QCustomPlot* chart, THaldChartTools* tools,
                                     QList<QPair<QCPGraph*, QString>> graphs)
    : QObject(chart), chart_(chart), tools_(tools), graphs_(std::move(graphs)) {
  text_ = new QCPItemText(chart_);
  text_->setClipToAxisRect(false);
  text_->position->setType(QCPItemPosition::ptAxisRectRatio);
  text_->position->setCoords(1.0, 1.0);
  text_->setPositionAlignment(Qt::AlignRight | Qt::AlignBottom);
  text_->setTextAlignment(Qt::AlignLeft);
  text_->setPadding(QMargins(4, 2, 4, 2));
  text_->setBrush(QColor(255, 255, 255, 220));
  text_->setPen(QPen(QColor(160, 160, 160)));
  text_->setVisible(false);

  actLines_ = new QAction(tr("点之间连线"), this);
  actLines_->setCheckable(true);
  actLines_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_L));
  connect(actLines_, &QAction::toggled, this, &THaldChartMeasure::SetLines);
  tools_->AddPageAction(actLines_);
  connect(tools_, &THaldChartTools::StateChanged, this, &THaldChartMeasure::Update);
}

void THaldChartMeasure::SetLines(bool on) {
  for (const auto& [graph, name] : graphs_) graph->setLineStyle(on ? QCPGraph::lsLine : QCPGraph::lsNone);
  chart_->replot(QCustomPlot::rpQueuedReplot);
}

QString THaldChartMeasure::StatsText() const { return text_->visible() ? text_->text() : QString(); }

void THaldChartMeasure::Update() {
  const auto a = tools_->CursorSample(TChartCursor::A);
  const auto b = tools_->CursorSample(TChartCursor::B);
  QStringList lines;
  if (a && b) {
    for (const auto& [graph, name] : graphs_) {
      const auto stats = StatsBetween(*graph, a->key, b->key);
      if (!stats) continue;
      lines << tr("%1 A–B：%2 点，最小 %3，最大 %4，平均 %5，标准差 %6")
                   .arg(name)
                   .arg(stats->count)
                   .arg(stats->min, 0, 'g', 10)
                   .arg(stats->max, 0, 'g', 10)
                   .arg(stats->mean, 0, 'f', 2)
                   .arg(stats->standardDeviation, 0, 'f', 2);
    }
  }
  const QString text = lines.join(u'\n');
  // StateChanged also comes for pause, lock and following, which often leave the text as it was;
  // returning here saves a replot.
  if (text == StatsText()) return;
  text_->setText(text);
  text_->setVisible(!text.isEmpty());
  chart_->replot(QCustomPlot::rpQueuedReplot);
}

void THaldChartMeasure::AlignKeyAxes(QCustomPlot* upper, QCustomPlot* lower) {
  // Each chart's margins follow its own value labels; the wider of the two
  // becomes both charts' least margin, on the left and on the right.
  auto align = [upper, lower] {
    // Automatic margins do not go below the minimum, so left margins of 48 and 62 both become 62,
    // and the replot this queues finds nothing to change and ends the exchange.
    const QMargins a = upper->axisRect()->margins();
    const QMargins b = lower->axisRect()->margins();
    const int left = std::max(a.left(), b.left());
    const int right = std::max(a.right(), b.right());
    for (QCustomPlot* chart : {upper, lower}) {
      QMargins least = chart->axisRect()->minimumMargins();
      if (least.left() == left && least.right() == right) continue;
      least.setLeft(left);
      least.setRight(right);
      chart->axisRect()->setMinimumMargins(least);
      chart->replot(QCustomPlot::rpQueuedReplot);
    }
  };
  QObject::connect(upper, &QCustomPlot::afterReplot, upper, align);
  QObject::connect(lower, &QCustomPlot::afterReplot, lower, align);
}

}  // namespace halden
