#include "HaldenCapPos.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <chrono>
#include <thread>
#include <vector>

#include "CapLossPerStep.h"
#include "HaldenApp.h"
#include "qcustomplot.h"

namespace {

// The controller answers a table query well within this; the page reads
// whatever the driver holds afterwards.
constexpr std::chrono::milliseconds QueryWait{50};

const QString NotCalibratedText = QStringLiteral("未进行电容标定");

// The item the combo box shows, or -1 when its text was typed in.
int SelectedItem(const QComboBox* combo) {
  const int index = combo->currentIndex();
  if (index < 0 || combo->currentText() != combo->itemText(index)) return -1;
  return index;
}

std::vector<std::int32_t> TableEntries(const halden::TCaliTable& table) {
  std::vector<std::int32_t> entries(halden::CaliTableEntries);
  for (std::size_t i = 0; i < entries.size(); ++i) entries[i] = halden::ReadI32(table.data() + 8 + 4 * i);
  return entries;
}

}  // namespace

TFrmHaldenCapPos::TFrmHaldenCapPos(halden::THaldenDrv& drv, QWidget* parent)
    : TFrmHaldenCapPos(&drv, parent) {}

TFrmHaldenCapPos::TFrmHaldenCapPos(QWidget* parent)
    : TFrmHaldenCapPos(halden::DriverInstance.load(), parent) {}

TFrmHaldenCapPos::TFrmHaldenCapPos(halden::THaldenDrv* drv, QWidget* parent) : QWidget(parent), drv_(drv) {
  setWindowFlags(windowFlags() | Qt::FramelessWindowHint);
  setFont(halden::HaldenFont({QStringLiteral("Tahoma")}, 11));
  resize(868, 268);
  BuildLayout();
  SetUpChart();
}

void TFrmHaldenCapPos::BuildLayout() {
  auto* pnl5 = new QWidget(this);
  pnl5->setFixedWidth(100);

  btnCapPos = new QPushButton(QStringLiteral("标定曲线"), pnl5);
  btnCapPos->setGeometry(5, 5, 80, 40);
  connect(btnCapPos, &QPushButton::clicked, this, &TFrmHaldenCapPos::btnCapPosClick);

  // Each edit carries its caption just above it.
  auto addCaptionedEdit = [pnl5](const QString& caption, int top) {
    auto* edit = new QLineEdit(pnl5);
    edit->setGeometry(0, top, 80, edit->sizeHint().height());
    auto* label = new QLabel(caption, pnl5);
    label->adjustSize();
    label->move(0, top - label->height() - 3);
    return edit;
  };
  edtCapSelf = addCaptionedEdit(QStringLiteral("本体电容"), 65);
  edtCapRange = addCaptionedEdit(QStringLiteral("电容范围"), 112);

  cbbPercnet = new QComboBox(pnl5);
  cbbPercnet->setFont(halden::HaldenFont({QStringLiteral("Tahoma")}, 16));
  cbbPercnet->setEditable(true);
  cbbPercnet->setInsertPolicy(QComboBox::NoInsert);
  cbbPercnet->addItems(
      {QStringLiteral("1mm"), QStringLiteral("2mm"), QStringLiteral("4mm"), QStringLiteral("10mm")});
  cbbPercnet->setCurrentIndex(-1);
  cbbPercnet->setEditText(QStringLiteral("百分比"));
  cbbPercnet->setGeometry(0, 160, 80, cbbPercnet->sizeHint().height());
  connect(cbbPercnet, &QComboBox::activated, this, &TFrmHaldenCapPos::cbbPercnetChange);
  connect(cbbPercnet->lineEdit(), &QLineEdit::textEdited, this, &TFrmHaldenCapPos::cbbPercnetChange);

  chtCapPos = new QCustomPlot(this);
  auto* columns = new QHBoxLayout(this);
  columns->setContentsMargins(0, 0, 0, 0);
  columns->setSpacing(0);
  columns->addWidget(pnl5);
  columns->addWidget(chtCapPos, 1);
}

void TFrmHaldenCapPos::SetUpChart() {
  chtCapPos->plotLayout()->setMargins(QMargins(0, 0, 0, 0));
  chtCapPos->legend->setVisible(false);
  chtCapPos->xAxis2->setVisible(false);
  chtCapPos->yAxis2->setVisible(false);
  // Axes on their own layer above the series, so bars never hide them.
  chtCapPos->xAxis->setLayer(QStringLiteral("axes"));
  chtCapPos->yAxis->setLayer(QStringLiteral("axes"));

  LsCapPos = chtCapPos->addGraph();
  LsCapPos->setLineStyle(QCPGraph::lsLine);
  BsCapPos = new QCPBars(chtCapPos->xAxis, chtCapPos->yAxis);
  BsCapPos->setPen(QPen(QColor(40, 90, 160)));
  BsCapPos->setBrush(QColor(70, 130, 200));
  chtCapPos->setVisible(true);
}

void TFrmHaldenCapPos::ClearSeries() {
  LsCapPos->data()->clear();
  BsCapPos->data()->clear();
}

void TFrmHaldenCapPos::ShowNotCalibrated() { QMessageBox::information(this, QString(), NotCalibratedText); }

void TFrmHaldenCapPos::Redraw() {
  // Only one of the two series holds data at a time; fit the axes to that one
  // (an empty bar series would still pull the value axis down to 0).
  if (BsCapPos->data()->isEmpty()) {
    LsCapPos->rescaleAxes();
  } else {
    BsCapPos->rescaleAxes();
    // The axis fits the bar centres; widen it so the outer bars show whole.
    const QCPRange keys = chtCapPos->xAxis->range();
    chtCapPos->xAxis->setRange(keys.lower - BsCapPos->width(), keys.upper + BsCapPos->width());
  }
  chtCapPos->yAxis->scaleRange(1.1);
  chtCapPos->replot();
}

void TFrmHaldenCapPos::btnCapPosClick() {
  if (drv_) {
    drv_->QueryCaliCap();
    std::this_thread::sleep_for(QueryWait);
    drv_->QueryCaliPos();
    std::this_thread::sleep_for(QueryWait);
    drv_->QueryCapSelf();
    std::this_thread::sleep_for(QueryWait);
  }
  ClearSeries();
  const int capRange = drv_ ? drv_->CapRange() : 0;
  if (capRange == 0) {
    Redraw();
    ShowNotCalibrated();
    return;
  }
  const auto positions = TableEntries(drv_->Buffers().CaliPosTable());
  const auto capacitances = TableEntries(drv_->Buffers().CaliCapTable());
  QVector<double> keys(CurvePoints);
  QVector<double> values(CurvePoints);
  for (int i = 0; i < CurvePoints; ++i) {
    keys[i] = positions[static_cast<std::size_t>(i)];
    values[i] = capacitances[static_cast<std::size_t>(i)];
  }
  LsCapPos->addData(keys, values);
  Redraw();
  edtCapSelf->setText(QString::number(drv_->CapSelf()));
  edtCapRange->setText(QString::number(capRange));
}

void TFrmHaldenCapPos::cbbPercnetChange() {
  const int capRange = drv_ ? drv_->CapRange() : 0;
  if (capRange == 0) {
    ShowNotCalibrated();
    return;
  }
  ClearSeries();
  const int stepMm = halden::CapLossStepForItem(SelectedItem(cbbPercnet));
  const auto bars =
      halden::ComputeCapLossPerStep(TableEntries(drv_->Buffers().CaliPosTable()),
                                    TableEntries(drv_->Buffers().CaliCapTable()), stepMm, capRange);
  for (const auto& bar : bars) BsCapPos->addData(bar.stepStartMm, bar.lossPercent);
  BsCapPos->setWidth(stepMm * 0.8);
  Redraw();
}
