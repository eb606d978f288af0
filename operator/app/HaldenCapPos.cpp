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
  const std::size_t n = std::min({positions.size(), caps.size(), static_cast<std::size_t>(TFrmHaldenCapPos::CurvePoints)});
  QVector<double> keys(static_cast<qsizetype>(n));
  QVector<double> values(static_cast<qsizetype>(n));
  for (std::size_t i = 0; i < n; ++i) {
    keys[static_cast<qsizetype>(i)] = positions[i];
    values[static_cast<qsizetype>(i)] = caps[i];
  }
  graph->setData(keys, values);
}

std::optional<TSavedTable> ReadTable(QWidget* parent, const QString& path) {
  QString error;
  std::optional<TSavedTable> saved;
  if (const auto content = ReadWholeFile(path, &error)) saved = ParseTableCsv(*content, &error);
  if (!saved) ReportOpen(parent, path, error);
  return saved;
}

std::vector<std::int32_t> TableEntries(const TCaliTable& table) {
  std::vector<std::int32_t> entries(CaliTableEntries);
  for (std::size_t i = 0; i < entries.size(); ++i) entries[i] = ReadI32(table.data() + 8 + 4 * i);
  return entries;
}

}  // namespace

TFrmHaldenCapPos::TFrmHaldenCapPos(THaldenDrv& drv, QWidget* parent) : QWidget(parent), drv_(drv) {
  setWindowFlags(windowFlags() | Qt::FramelessWindowHint);
  setFont(HaldenFont({QStringLiteral("Tahoma")}, 11));
  resize(868, 268);
  BuildLayout();
  SetUpChart();
  SetUpChartTools();
  ShowControllerLoss(drv_, this, {chtCapPos_}, TLossLook::Banner);
}

void TFrmHaldenCapPos::BuildLayout() {
  auto* pnl5 = new QWidget(this);
  pnl5->setFixedWidth(100);

  btnCapPos_ = new QPushButton(tr("标定曲线"), pnl5);
  btnCapPos_->setGeometry(5, 5, 80, 40);
  connect(btnCapPos_, &QPushButton::clicked, this, &TFrmHaldenCapPos::btnCapPosClick);

  // Each edit carries its caption just above it.
  auto addCaptionedEdit = [pnl5](const QString& caption, int top) {
    auto* edit = new QLineEdit(pnl5);
    edit->setGeometry(0, top, 80, edit->sizeHint().height());
    auto* label = new QLabel(caption, pnl5);
    label->adjustSize();
    label->move(0, top - label->height() - 3);
    return edit;
  };
  edtCapSelf_ = addCaptionedEdit(tr("本体电容"), 65);
  edtCapRange_ = addCaptionedEdit(tr("电容范围"), 112);

  cbbPercnet_ = MakeChoiceComboBox(
      {QStringLiteral("1mm"), QStringLiteral("2mm"), QStringLiteral("4mm"), QStringLiteral("10mm")}, pnl5);
  cbbPercnet_->setFont(HaldenFont({QStringLiteral("Tahoma")}, 16));
  cbbPercnet_->setCurrentIndex(-1);
  cbbPercnet_->setEditText(tr("百分比"));
  cbbPercnet_->setGeometry(0, 160, 80, cbbPercnet_->sizeHint().height());
  connect(cbbPercnet_, &QComboBox::activated, this, &TFrmHaldenCapPos::cbbPercnetChange);
  connect(cbbPercnet_->lineEdit(), &QLineEdit::textEdited, this, &TFrmHaldenCapPos::cbbPercnetChange);

  btnSaveTable_ = new QPushButton(tr("保存数据"), pnl5);
  btnSaveTable_->setGeometry(5, 196, 80, 30);
  connect(btnSaveTable_, &QPushButton::clicked, this, &TFrmHaldenCapPos::btnSaveTableClick);
  btnSaveChart_ = new QPushButton(tr("保存图表"), pnl5);
  btnSaveChart_->setGeometry(5, 232, 80, 30);
  connect(btnSaveChart_, &QPushButton::clicked, this, &TFrmHaldenCapPos::btnSaveChartClick);

  chtCapPos_ = new QCustomPlot(this);
  auto* columns = new QHBoxLayout(this);
  columns->setContentsMargins(0, 0, 0, 0);
  columns->setSpacing(0);
  columns->addWidget(pnl5);
  columns->addWidget(chtCapPos_, 1);
}

void TFrmHaldenCapPos::SetUpChart() {
  chtCapPos_->plotLayout()->setMargins(QMargins(0, 0, 0, 0));
  chtCapPos_->legend->setVisible(false);
  chtCapPos_->xAxis2->setVisible(false);
  chtCapPos_->yAxis2->setVisible(false);
  // Axes on their own layer above the series, so bars never hide them.
  chtCapPos_->xAxis->setLayer(QStringLiteral("axes"));
  chtCapPos_->yAxis->setLayer(QStringLiteral("axes"));
  // The curve's titles; the loss bars set their own.
  chtCapPos_->xAxis->setLabel(tr("位置 (µm)"));
  chtCapPos_->yAxis->setLabel(tr("电容 (计数值)"));

  LsCapPos_ = chtCapPos_->addGraph();
  LsCapPos_->setLineStyle(QCPGraph::lsLine);
  BsCapPos_ = new QCPBars(chtCapPos_->xAxis, chtCapPos_->yAxis);
  BsCapPos_->setPen(QPen(QColor(40, 90, 160)));
  BsCapPos_->setBrush(QColor(70, 130, 200));
  LsSavedCurve_ = chtCapPos_->addGraph();
  LsSavedCurve_->setLineStyle(QCPGraph::lsLine);
  LsSavedCurve_->setPen(QPen(QColor(220, 120, 0), 1, Qt::DashLine));
  LsSavedCurve_->removeFromLegend();
  BsCapPos_->removeFromLegend();
  LsCapPos_->setName(tr("当前"));
  chtCapPos_->legend->setFont(font());
  chtCapPos_->axisRect()->insetLayout()->setInsetAlignment(0, Qt::AlignBottom | Qt::AlignRight);
  chtCapPos_->setVisible(true);
}

void TFrmHaldenCapPos::SetUpChartTools() {
  TChartReadOutText text;
  text.key = [](double key) { return QStringLiteral("%1 µm").arg(key, 0, 'f', 0); };
  text.keyDelta = text.key;
  text.keyDeltaName = tr("Δ位置");
  text.valueDeltaName = tr("Δ电容");
  curveTools_ = new THaldChartTools(chtCapPos_, LsCapPos_, std::move(text), false);
  curveTools_->SetFit([this] { FitAxes(); });

  auto addAction = [this](const QString& caption, const QKeySequence& key, auto slot) {
    auto* action = new QAction(caption, this);
    action->setShortcut(key);
    connect(action, &QAction::triggered, this, slot);
    curveTools_->AddPageAction(action);
    return action;
  };
  actOpenTable_ = addAction(tr("打开数据..."), QKeySequence::Open, &TFrmHaldenCapPos::OpenTableClick);
  actOverlayTable_ = addAction(tr("叠加已保存的曲线..."), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_O),
                               &TFrmHaldenCapPos::OverlayTableClick);
  addAction(tr("保存全部数据..."), QKeySequence::Save, &TFrmHaldenCapPos::btnSaveTableClick);
  actSaveVisibleTable_ = addAction(tr("保存可见范围的数据..."), QKeySequence(Qt::CTRL | Qt::Key_E),
                                   &TFrmHaldenCapPos::SaveVisibleTableClick);
  curveMeasure_ = new THaldChartMeasure(chtCapPos_, curveTools_, {{LsCapPos_, tr("曲线")}, {LsSavedCurve_, tr("已保存")}});
}

void TFrmHaldenCapPos::ClearSeries() {
  LsCapPos_->data()->clear();
  BsCapPos_->data()->clear();
}

void TFrmHaldenCapPos::ShowNotCalibrated() {
  QMessageBox::information(this, QString(), tr("未进行电容标定"));
}

void TFrmHaldenCapPos::FitAxes() {
  // A saved curve is compared with the curve, never with the loss bars.
  const bool curve = BsCapPos_->data()->isEmpty();
  LsSavedCurve_->setVisible(curve);
  chtCapPos_->legend->setVisible(curve && !LsSavedCurve_->data()->isEmpty());
  // Only one of the two series holds data at a time; fit the axes to that one
  // (an empty bar series would still pull the value axis down to 0).
  if (BsCapPos_->data()->isEmpty()) {
    chtCapPos_->xAxis->setLabel(tr("位置 (µm)"));
    chtCapPos_->yAxis->setLabel(tr("电容 (计数值)"));
    LsCapPos_->rescaleAxes();
    if (!LsSavedCurve_->data()->isEmpty()) LsSavedCurve_->rescaleAxes(!LsCapPos_->data()->isEmpty());
  } else {
    chtCapPos_->xAxis->setLabel(tr("高度 (mm)"));
    chtCapPos_->yAxis->setLabel(tr("电容损失 (%)"));
    BsCapPos_->rescaleAxes();
    // The axis fits the bar centres; widen it so the outer bars show whole.
    const QCPRange keys = chtCapPos_->xAxis->range();
    chtCapPos_->xAxis->setRange(keys.lower - BsCapPos_->width(), keys.upper + BsCapPos_->width());
  }
  chtCapPos_->yAxis->scaleRange(1.1);
}

void TFrmHaldenCapPos::Redraw() {
  curveTools_->ClearCursors();
  FitAxes();
  chtCapPos_->replot();
}

void TFrmHaldenCapPos::ShowCurve() {
  SetCurve(LsCapPos_, positions_, capacitances_);
  Redraw();
}

void TFrmHaldenCapPos::btnCapPosClick() {
  if (reading_) return;
  reading_ = true;
  drv_.QueryCaliCap();
  // Timers owned by the page: a page closed meanwhile sends and shows nothing more.
  QTimer::singleShot(QueryWait, this, [this] {
    drv_.QueryCaliPos();
    QTimer::singleShot(QueryWait, this, [this] {
      drv_.QueryCapSelf();
      QTimer::singleShot(QueryWait, this, [this] {
        reading_ = false;
        ShowReadTables();
        emit TablesRead();
      });
    });
  });
}

void TFrmHaldenCapPos::ShowReadTables() {
  ClearSeries();
  curveTools_->SetSourceMark(QString());
  const int capRange = drv_.CapRange();
  if (capRange == 0) {
    Redraw();
    ShowNotCalibrated();
    return;
  }
  positions_ = TableEntries(drv_.Buffers().CaliPosTable());
  capacitances_ = TableEntries(drv_.Buffers().CaliCapTable());
  ShowCurve();
  edtCapSelf_->setText(QString::number(drv_.CapSelf()));
  edtCapRange_->setText(QString::number(capRange));
}

void TFrmHaldenCapPos::cbbPercnetChange() {
  const int item = SelectedItem(cbbPercnet_);
  const int stepMm = CapLossStepForItem(item);
  // The choice holds even when there is nothing to draw yet.
  if (item >= 0) emit StepChosen(stepMm);
  const int capRange = drv_.CapRange();
  if (capRange == 0) {
    ShowNotCalibrated();
    return;
  }
  ClearSeries();
  const auto bars = ComputeCapLossPerStep(TableEntries(drv_.Buffers().CaliPosTable()),
                                          TableEntries(drv_.Buffers().CaliCapTable()), stepMm, capRange);
  for (const auto& bar : bars) BsCapPos_->addData(bar.stepStartMm, bar.lossPercent);
  BsCapPos_->setWidth(stepMm * 0.8);
  Redraw();
}

void TFrmHaldenCapPos::SelectStep(int stepMm) {
  const int item = CapLossItemForStep(stepMm);
  if (item >= 0) cbbPercnet_->setCurrentIndex(item);
}

QByteArray TFrmHaldenCapPos::TableCsv(bool visibleOnly) const {
  QString csv = QStringLiteral("index,position (µm),capacitance\n");
  const QCPRange visible = curveTools_->VisibleKeys();
  for (std::size_t i = 0; i < positions_.size() && i < capacitances_.size(); ++i) {
    if (visibleOnly && !visible.contains(positions_[i])) continue;
    csv += QStringLiteral("%1,%2,%3\n").arg(i).arg(positions_[i]).arg(capacitances_[i]);
  }
  return csv.toUtf8();
}

bool TFrmHaldenCapPos::SaveTable(const QString& path, bool visibleOnly) {
  return ReportSave(this, path, WriteWholeFile(path, TableCsv(visibleOnly)));
}

bool TFrmHaldenCapPos::OpenTable(const QString& path) {
  const auto saved = ReadTable(this, path);
  if (!saved) return false;
  ClearSeries();
  positions_ = saved->positions;
  capacitances_ = saved->capacitances;
  // The file holds the table only, not the controller's own values.
  edtCapSelf_->clear();
  edtCapRange_->clear();
  curveTools_->SetSourceMark(tr("文件：%1（非实时）").arg(QFileInfo(path).fileName()));
  ShowCurve();
  return true;
}

bool TFrmHaldenCapPos::OverlayTable(const QString& path) {
  const auto saved = ReadTable(this, path);
  if (!saved) return false;
  SetCurve(LsSavedCurve_, saved->positions, saved->capacitances);
  LsSavedCurve_->setName(QFileInfo(path).fileName());
  LsSavedCurve_->addToLegend();
  Redraw();
  return true;
}

void TFrmHaldenCapPos::OpenTableClick() {
  const QString path = AskOpenCsvFileName(this);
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

bool TFrmHaldenCapPos::SaveChartAs(const QString& path) { return ReportSave(this, path, SaveChart(*chtCapPos_, path)); }

void TFrmHaldenCapPos::btnSaveTableClick() {
  const QString path = AskCsvFileName(this, QStringLiteral("calibration.csv"));
  if (!path.isEmpty()) SaveTable(path);
}

void TFrmHaldenCapPos::btnSaveChartClick() {
  const QString path = AskChartFileName(this, QStringLiteral("calibration.png"));
  if (!path.isEmpty()) SaveChartAs(path);
}

}  // namespace halden
