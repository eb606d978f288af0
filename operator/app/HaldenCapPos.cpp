/*
 * Shows a capacitance-over-position table as a curve, or the loss per height step as bars, in one
 * chart that holds one of the two at a time. A table comes from the driver's buffers after a timed
 * chain of queries, or from a CSV file; both ways fill FPositions and FCapacitances, which drawing
 * the curve and saving the CSV then share. New data goes in after ClearSeries and ends in Redraw,
 * where FitAxes picks titles and ranges by whether the bars hold data. A saved curve lives in its
 * own graph and survives these changes.
 */
#include "HaldenCapPos.h"

#include <QAction>
#include <QComboBox>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <optional>

#include "CapLossPerStep.h"
#include "HaldChartFiles.h"
#include "HaldChartMeasure.h"
#include "HaldChartTools.h"
#include "HaldLinkLoss.h"
#include "HaldPageTools.h"
#include "HaldenApp.h"
#include "qcustomplot.h"

namespace halden {

namespace {

// The controller answers a table query well within this; the page reads
// whatever the driver holds afterwards.
constexpr std::chrono::milliseconds QueryWait{50};

// The start of a table, drawn as the curve.
void SetCurve(QCPGraph* graph, const std::vector<std::int32_t>& positions, const std::vector<std::int32_t>& caps) {
  // The shortest of the three lengths wins, so lists of unequal length are never read past their
  // end: 50 positions with 40 capacitances draw 40 points, and 1000 of each draw 192.
  const std::size_t n = std::min({positions.size(), caps.size(), static_cast<std::size_t>(TFrmHaldenCapPos::CurvePoints)});
  QVector<double> keys(static_cast<qsizetype>(n));
  QVector<double> values(static_cast<qsizetype>(n));
  for (std::size_t i = 0; i < n; ++i) {
    keys[static_cast<qsizetype>(i)] = positions[i];
    values[static_cast<qsizetype>(i)] = caps[i];
  }
  graph->setData(keys, values);
}

// One error text serves both steps: a file that cannot be read never reaches the parser, and
// whichever step failed has its reason reported here. Callers only need to test for an empty
// result.
std::optional<TSavedTable> ReadTable(QWidget* parent, const QString& path) {
  QString error;
  std::optional<TSavedTable> saved;
  if (const auto content = ReadWholeFile(path, &error)) saved = ParseTableCsv(*content, &error);
  if (!saved) ReportOpen(parent, path, error);
  return saved;
}

std::vector<std::int32_t> TableEntries(const TCaliTable& table) {
  std::vector<std::int32_t> entries(CaliTableEntries);
  // Entries are 4 bytes each and start after the first 8 bytes of the table: entry 0 is read at
  // byte 8, entry 3 at 8 + 4 * 3 = 20.
  for (std::size_t i = 0; i < entries.size(); ++i) entries[i] = ReadI32(table.data() + 8 + 4 * i);
  return entries;
}

}  // namespace

// The order of the set-up calls matters: BuildLayout creates the chart, SetUpChart adds the graphs
// to it, and SetUpChartTools and the loss banner are handed those objects.
TFrmHaldenCapPos::TFrmHaldenCapPos(THaldenDrv& drv, QWidget* parent) : QWidget(parent), FDrv(drv) {
  setWindowFlags(windowFlags() | Qt::FramelessWindowHint);
  setFont(HaldenFont({QStringLiteral("Tahoma")}, 11));
  resize(868, 268);
  BuildLayout();
  SetUpChart();
  SetUpChartTools();
  ShowControllerLoss(FDrv, this, {FChtCapPos}, TLossLook::Banner);
}

void TFrmHaldenCapPos::BuildLayout() {
  auto* pnl5 = new QWidget(this);
  pnl5->setFixedWidth(100);

  FBtnCapPos = new QPushButton(tr("标定曲线"), pnl5);
  FBtnCapPos->setGeometry(5, 5, 80, 40);
  connect(FBtnCapPos, &QPushButton::clicked, this, &TFrmHaldenCapPos::btnCapPosClick);

  // Each edit carries its caption just above it.
  auto addCaptionedEdit = [pnl5](const QString& caption, int top) {
    auto* edit = new QLineEdit(pnl5);
    edit->setGeometry(0, top, 80, edit->sizeHint().height());
    auto* label = new QLabel(caption, pnl5);
    // The label must have its final size before it is moved, since its height sets the position: a
    // label 14 pixels high over an edit at 65 goes to 65 - 14 - 3 = 48.
    label->adjustSize();
    label->move(0, top - label->height() - 3);
    return edit;
  };
  FEdtCapSelf = addCaptionedEdit(tr("本体电容"), 65);
  FEdtCapRange = addCaptionedEdit(tr("电容范围"), 112);

  FCbbPercnet = MakeChoiceComboBox(
      {QStringLiteral("1mm"), QStringLiteral("2mm"), QStringLiteral("4mm"), QStringLiteral("10mm")}, pnl5);
  FCbbPercnet->setFont(HaldenFont({QStringLiteral("Tahoma")}, 16));
  // Clearing the selection also clears the edit text, so the caption is put in afterwards; it is
  // shown as text and is not one of the items.
  FCbbPercnet->setCurrentIndex(-1);
  FCbbPercnet->setEditText(tr("百分比"));
  FCbbPercnet->setGeometry(0, 160, 80, FCbbPercnet->sizeHint().height());
  // Both signals come from the operator only. Setting the index or the text from code emits
  // neither, which lets SelectStep show an item without drawing bars.
  connect(FCbbPercnet, &QComboBox::activated, this, &TFrmHaldenCapPos::cbbPercnetChange);
  connect(FCbbPercnet->lineEdit(), &QLineEdit::textEdited, this, &TFrmHaldenCapPos::cbbPercnetChange);

  FBtnSaveTable = new QPushButton(tr("保存数据"), pnl5);
  FBtnSaveTable->setGeometry(5, 196, 80, 30);
  connect(FBtnSaveTable, &QPushButton::clicked, this, &TFrmHaldenCapPos::btnSaveTableClick);
  FBtnSaveChart = new QPushButton(tr("保存图表"), pnl5);
  FBtnSaveChart->setGeometry(5, 232, 80, 30);
  connect(FBtnSaveChart, &QPushButton::clicked, this, &TFrmHaldenCapPos::btnSaveChartClick);

  FChtCapPos = new QCustomPlot(this);
  auto* columns = new QHBoxLayout(this);
  columns->setContentsMargins(0, 0, 0, 0);
  columns->setSpacing(0);
  columns->addWidget(pnl5);
  columns->addWidget(FChtCapPos, 1);
}

void TFrmHaldenCapPos::SetUpChart() {
  FChtCapPos->plotLayout()->setMargins(QMargins(0, 0, 0, 0));
  FChtCapPos->legend->setVisible(false);
  FChtCapPos->xAxis2->setVisible(false);
  FChtCapPos->yAxis2->setVisible(false);
  // Axes on their own layer above the series, so bars never hide them.
  FChtCapPos->xAxis->setLayer(QStringLiteral("axes"));
  FChtCapPos->yAxis->setLayer(QStringLiteral("axes"));
  // The curve's titles; the loss bars set their own.
  FChtCapPos->xAxis->setLabel(tr("位置 (µm)"));
  FChtCapPos->yAxis->setLabel(tr("电容 (计数值)"));

  FLsCapPos = FChtCapPos->addGraph();
  FLsCapPos->setLineStyle(QCPGraph::lsLine);
  FBsCapPos = new QCPBars(FChtCapPos->xAxis, FChtCapPos->yAxis);
  FBsCapPos->setPen(QPen(QColor(40, 90, 160)));
  FBsCapPos->setBrush(QColor(70, 130, 200));
  FLsSavedCurve = FChtCapPos->addGraph();
  FLsSavedCurve->setLineStyle(QCPGraph::lsLine);
  FLsSavedCurve->setPen(QPen(QColor(220, 120, 0), 1, Qt::DashLine));
  // Plottables join the legend when they are created. The saved curve is taken out until
  // OverlayTable has data and a file name for it; the bars stay out for good.
  FLsSavedCurve->removeFromLegend();
  FBsCapPos->removeFromLegend();
  FLsCapPos->setName(tr("当前"));
  FChtCapPos->legend->setFont(font());
  FChtCapPos->axisRect()->insetLayout()->setInsetAlignment(0, Qt::AlignBottom | Qt::AlignRight);
  FChtCapPos->setVisible(true);
}

void TFrmHaldenCapPos::SetUpChartTools() {
  TChartReadOutText text;
  text.key = [](double key) { return QStringLiteral("%1 µm").arg(key, 0, 'f', 0); };
  text.keyDelta = text.key;
  text.keyDeltaName = tr("Δ位置");
  text.valueDeltaName = tr("Δ电容");
  FCurveTools = new THaldChartTools(FChtCapPos, FLsCapPos, std::move(text), false);
  // The tools get the page's own fit, so a fit started from them follows the same curve-or-bars
  // choice as Redraw.
  FCurveTools->SetFit([this] { FitAxes(); });

  auto addAction = [this](const QString& caption, const QKeySequence& key, auto slot) {
    auto* action = new QAction(caption, this);
    action->setShortcut(key);
    connect(action, &QAction::triggered, this, slot);
    FCurveTools->AddPageAction(action);
    return action;
  };
  FActOpenTable = addAction(tr("打开数据..."), QKeySequence::Open, &TFrmHaldenCapPos::OpenTableClick);
  FActOverlayTable = addAction(tr("叠加已保存的曲线..."), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_O),
                               &TFrmHaldenCapPos::OverlayTableClick);
  addAction(tr("保存全部数据..."), QKeySequence::Save, &TFrmHaldenCapPos::btnSaveTableClick);
  FActSaveVisibleTable = addAction(tr("保存可见范围的数据..."), QKeySequence(Qt::CTRL | Qt::Key_E),
                                   &TFrmHaldenCapPos::SaveVisibleTableClick);
  FCurveMeasure = new THaldChartMeasure(FChtCapPos, FCurveTools, {{FLsCapPos, tr("曲线")}, {FLsSavedCurve, tr("已保存")}});
}

// Empties only the drawn series. The saved curve stays, and so do FPositions and FCapacitances, so
// the table can still be saved while bars are shown.
void TFrmHaldenCapPos::ClearSeries() {
  FLsCapPos->data()->clear();
  FBsCapPos->data()->clear();
}

void TFrmHaldenCapPos::ShowNotCalibrated() {
  QMessageBox::information(this, QString(), tr("未进行电容标定"));
}

// Sets ranges, titles and legend but does not repaint; Redraw does that. With both series empty it
// takes the curve's branch.
void TFrmHaldenCapPos::FitAxes() {
  // A saved curve is compared with the curve, never with the loss bars.
  const bool curve = FBsCapPos->data()->isEmpty();
  FLsSavedCurve->setVisible(curve);
  FChtCapPos->legend->setVisible(curve && !FLsSavedCurve->data()->isEmpty());
  // Only one of the two series holds data at a time; fit the axes to that one
  // (an empty bar series would still pull the value axis down to 0).
  if (FBsCapPos->data()->isEmpty()) {
    FChtCapPos->xAxis->setLabel(tr("位置 (µm)"));
    FChtCapPos->yAxis->setLabel(tr("电容 (计数值)"));
    FLsCapPos->rescaleAxes();
    // The argument is "only enlarge". With a live curve from 0 to 1000 and a saved one from 0 to
    // 1500, the axis grows to 0 to 1500; without a live curve the saved one sets the range alone.
    if (!FLsSavedCurve->data()->isEmpty()) FLsSavedCurve->rescaleAxes(!FLsCapPos->data()->isEmpty());
  } else {
    FChtCapPos->xAxis->setLabel(tr("高度 (mm)"));
    FChtCapPos->yAxis->setLabel(tr("电容损失 (%)"));
    FBsCapPos->rescaleAxes();
    // The axis fits the bar centres; widen it so the outer bars show whole.
    const QCPRange keys = FChtCapPos->xAxis->range();
    FChtCapPos->xAxis->setRange(keys.lower - FBsCapPos->width(), keys.upper + FBsCapPos->width());
  }
  // Scales about the centre, leaving a margin above and below: 0 to 100 becomes -5 to 105.
  FChtCapPos->yAxis->scaleRange(1.1);
}

void TFrmHaldenCapPos::Redraw() {
  FCurveTools->ClearCursors();
  FitAxes();
  FChtCapPos->replot();
}

void TFrmHaldenCapPos::ShowCurve() {
  SetCurve(FLsCapPos, FPositions, FCapacitances);
  Redraw();
}

// The first query goes out at once, the others after 50 and 100 ms, and the result is shown at
// about 150 ms. No step checks for an answer.
void TFrmHaldenCapPos::btnCapPosClick() {
  if (FReading) return;
  FReading = true;
  FDrv.QueryCaliCap();
  // Timers owned by the page: a page closed meanwhile sends and shows nothing more.
  QTimer::singleShot(QueryWait, this, [this] {
    FDrv.QueryCaliPos();
    QTimer::singleShot(QueryWait, this, [this] {
      FDrv.QueryCapSelf();
      QTimer::singleShot(QueryWait, this, [this] {
        // Cleared before the signal, so a slot on TablesRead can start the next read straight
        // away.
        FReading = false;
        ShowReadTables();
        emit TablesRead();
      });
    });
  });
}

void TFrmHaldenCapPos::ShowReadTables() {
  ClearSeries();
  FCurveTools->SetSourceMark(QString());
  const int capRange = FDrv.CapRange();
  if (capRange == 0) {
    // Repaint before the message: the box blocks until it is closed, and the old curve would stay
    // behind it.
    Redraw();
    ShowNotCalibrated();
    return;
  }
  FPositions = TableEntries(FDrv.Buffers().CaliPosTable());
  FCapacitances = TableEntries(FDrv.Buffers().CaliCapTable());
  ShowCurve();
  FEdtCapSelf->setText(QString::number(FDrv.CapSelf()));
  FEdtCapRange->setText(QString::number(capRange));
}

void TFrmHaldenCapPos::cbbPercnetChange() {
  const int item = SelectedItem(FCbbPercnet);
  const int stepMm = CapLossStepForItem(item);
  // The choice holds even when there is nothing to draw yet.
  if (item >= 0) emit StepChosen(stepMm);
  const int capRange = FDrv.CapRange();
  // Tested before ClearSeries, so without a calibration the chart keeps what it shows.
  if (capRange == 0) {
    ShowNotCalibrated();
    return;
  }
  ClearSeries();
  const auto bars = ComputeCapLossPerStep(TableEntries(FDrv.Buffers().CaliPosTable()),
                                          TableEntries(FDrv.Buffers().CaliCapTable()), stepMm, capRange);
  for (const auto& bar : bars) FBsCapPos->addData(bar.stepStartMm, bar.lossPercent);
  // The bars fill 80% of a step, so a 2 mm step gives 1.6 mm bars with 0.4 mm gaps. The width must
  // be set before Redraw, because FitAxes widens the axis by it.
  FBsCapPos->setWidth(stepMm * 0.8);
  Redraw();
}

void TFrmHaldenCapPos::SelectStep(int stepMm) {
  const int item = CapLossItemForStep(stepMm);
  // A negative item means the step has no entry in the list; the selection then stays as it is.
  if (item >= 0) FCbbPercnet->setCurrentIndex(item);
}

QByteArray TFrmHaldenCapPos::TableCsv(bool visibleOnly) const {
  QString csv = QStringLiteral("index,position (µm),capacitance\n");
  const QCPRange visible = FCurveTools->VisibleKeys();
  // Runs over the whole table, not just the CurvePoints that are drawn.
  for (std::size_t i = 0; i < FPositions.size() && i < FCapacitances.size(); ++i) {
    // Skipped rows keep their numbers: positions 0, 50, 100 and 150 with 40 to 120 visible give
    // the rows with index 1 and 2.
    if (visibleOnly && !visible.contains(FPositions[i])) continue;
    csv += QStringLiteral("%1,%2,%3\n").arg(i).arg(FPositions[i]).arg(FCapacitances[i]);
  }
  return csv.toUtf8();
}

bool TFrmHaldenCapPos::SaveTable(const QString& path, bool visibleOnly) {
  return ReportSave(this, path, WriteWholeFile(path, TableCsv(visibleOnly)));
}

bool TFrmHaldenCapPos::OpenTable(const QString& path) {
  const auto saved = ReadTable(this, path);
  // Leaves before anything is changed, so a refused file does not disturb the table on show.
  if (!saved) return false;
  ClearSeries();
  FPositions = saved->positions;
  FCapacitances = saved->capacitances;
  // The file holds the table only, not the controller's own values.
  FEdtCapSelf->clear();
  FEdtCapRange->clear();
  FCurveTools->SetSourceMark(tr("文件：%1（非实时）").arg(QFileInfo(path).fileName()));
  ShowCurve();
  return true;
}

// Touches only the saved graph, replacing an earlier overlay. If bars are on show, FitAxes keeps
// the overlay hidden until a curve is drawn again.
bool TFrmHaldenCapPos::OverlayTable(const QString& path) {
  const auto saved = ReadTable(this, path);
  if (!saved) return false;
  SetCurve(FLsSavedCurve, saved->positions, saved->capacitances);
  FLsSavedCurve->setName(QFileInfo(path).fileName());
  // Has no effect when the graph is already in the legend, so a second overlay does not add a
  // second entry.
  FLsSavedCurve->addToLegend();
  Redraw();
  return true;
}

void TFrmHaldenCapPos::OpenTableClick() {
  const QString path = AskOpenCsvFileName(this);
  // An empty path means no file was chosen, and the page stays as it is.
  if (!path.isEmpty()) OpenTable(path);
}

void TFrmHaldenCapPos::OverlayTableClick() {
  const QString path = AskOpenCsvFileName(this);
  if (!path.isEmpty()) OverlayTable(path);
}

void TFrmHaldenCapPos::SaveVisibleTableClick() {
  const QString path = AskCsvFileName(this, QStringLiteral("calibration-visible.csv"));
  if (!path.isEmpty()) SaveTable(path, true);
}

bool TFrmHaldenCapPos::SaveChartAs(const QString& path) { return ReportSave(this, path, SaveChart(*FChtCapPos, path)); }

void TFrmHaldenCapPos::btnSaveTableClick() {
  const QString path = AskCsvFileName(this, QStringLiteral("calibration.csv"));
  if (!path.isEmpty()) SaveTable(path);
}

void TFrmHaldenCapPos::btnSaveChartClick() {
  const QString path = AskChartFileName(this, QStringLiteral("calibration.png"));
  if (!path.isEmpty()) SaveChartAs(path);
}

}  // namespace halden
