#include "HaldenMonitor.h"

#include <QComboBox>
#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <array>
#include <chrono>

#include "HaldenApp.h"
#include "qcustomplot.h"

namespace {

constexpr std::array<int, 9> PeriodsMs = {1, 10, 20, 25, 30, 50, 100, 1000, 10000};

// The item the combo box shows, or -1 when its text was typed in.
int SelectedItem(const QComboBox* combo) {
  const int index = combo->currentIndex();
  if (index < 0 || combo->currentText() != combo->itemText(index)) return -1;
  return index;
}

// How long the worker waits for a block before it looks at its stop request.
constexpr std::chrono::milliseconds BlockWait{10};

}  // namespace

int MonitorPeriodForItem(int itemIndex) {
  if (itemIndex < 0 || itemIndex >= static_cast<int>(PeriodsMs.size())) return 1;
  return PeriodsMs[static_cast<std::size_t>(itemIndex)];
}

TUpdateThead::TUpdateThead(TFrmHaldenMonitor* owner, halden::TReceiveBuffers& buffers)
    : Fowner(owner), buffers_(buffers), thread_([this](std::stop_token stop) { Execute(stop); }) {}

TUpdateThead::~TUpdateThead() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void TUpdateThead::Execute(std::stop_token stop) {
  while (!stop.stop_requested()) {
    if (!buffers_.MonitorFrameReady.WaitFor(BlockWait)) continue;
    // Copy at once: the next block may overwrite the buffer in about 190 ms.
    Fowner->PostBlock(buffers_.MonitorFrame());
  }
}

TFrmHaldenMonitor::TFrmHaldenMonitor(halden::THaldenDrv& drv, QWidget* parent)
    : TFrmHaldenMonitor(&drv, parent) {}

TFrmHaldenMonitor::TFrmHaldenMonitor(QWidget* parent)
    : TFrmHaldenMonitor(halden::DriverInstance.load(), parent) {}

TFrmHaldenMonitor::TFrmHaldenMonitor(halden::THaldenDrv* drv, QWidget* parent) : QWidget(parent), drv_(drv) {
  setWindowFlags(windowFlags() | Qt::FramelessWindowHint);
  setFont(halden::HaldenFont({QStringLiteral("Tahoma")}, 11));
  resize(843, 410);
  BuildLayout();
  startTimeSec_ = QDateTime::currentMSecsSinceEpoch() / 1000.0;

  tmr1 = new QTimer(this);
  tmr1->setInterval(1000);
  connect(tmr1, &QTimer::timeout, this, &TFrmHaldenMonitor::tmr1Timer);
  tmr1->start();

  if (drv_) UpdateThead = std::make_unique<TUpdateThead>(this, drv_->Buffers());
}

TFrmHaldenMonitor::~TFrmHaldenMonitor() {
  if (drv_) drv_->StopMonitor();
  UpdateThead.reset();
}

void TFrmHaldenMonitor::BuildLayout() {
  auto* pnl4 = new QWidget(this);
  pnl4->setFixedWidth(100);

  auto* lbl1 = new QLabel(QStringLiteral("采样周期"), pnl4);
  lbl1->move(5, 25);

  cbbMonitorPeriod = new QComboBox(pnl4);
  cbbMonitorPeriod->setEditable(true);
  cbbMonitorPeriod->setInsertPolicy(QComboBox::NoInsert);
  cbbMonitorPeriod->addItems({QStringLiteral("1 ms"), QStringLiteral("10 ms"), QStringLiteral("20ms"),
                              QStringLiteral("25ms"), QStringLiteral("30ms"), QStringLiteral("50ms"),
                              QStringLiteral("100 ms "), QStringLiteral("1 s"), QStringLiteral("10 s")});
  cbbMonitorPeriod->setCurrentIndex(0);
  cbbMonitorPeriod->setGeometry(14, 44, 80, cbbMonitorPeriod->sizeHint().height());
  connect(cbbMonitorPeriod, &QComboBox::activated, this, &TFrmHaldenMonitor::cbbMonitorPeriodChange);
  connect(cbbMonitorPeriod->lineEdit(), &QLineEdit::textEdited, this,
          &TFrmHaldenMonitor::cbbMonitorPeriodChange);

  btnStartMonitor = new QPushButton(QStringLiteral("开始检测"), pnl4);
  btnStartMonitor->setGeometry(3, 71, 80, 40);
  connect(btnStartMonitor, &QPushButton::clicked, this, &TFrmHaldenMonitor::btnStartMonitorClick);

  btnStopMonitor = new QPushButton(QStringLiteral("停止监测"), pnl4);
  btnStopMonitor->setGeometry(3, 117, 80, 40);
  connect(btnStopMonitor, &QPushButton::clicked, this, &TFrmHaldenMonitor::btnStopMonitorClick);

  lblMonitorCircles = new QLabel(pnl4);
  lblMonitorCircles->setGeometry(2, 256, 96, 16);

  auto* pnl3 = new QWidget(this);
  chtCap = new QCustomPlot(pnl3);
  chtCap->setFixedHeight(202);
  chtCapDif = new QCustomPlot(pnl3);
  SetUpChart(chtCap, LsCap, 1);
  SetUpChart(chtCapDif, LsCapDif, 4);
  auto* charts = new QVBoxLayout(pnl3);
  charts->setContentsMargins(0, 0, 0, 0);
  charts->setSpacing(0);
  charts->addWidget(chtCap);
  charts->addWidget(chtCapDif, 1);

  auto* columns = new QHBoxLayout(this);
  columns->setContentsMargins(0, 0, 0, 0);
  columns->setSpacing(0);
  columns->addWidget(pnl4);
  columns->addWidget(pnl3, 1);
}

void TFrmHaldenMonitor::SetUpChart(QCustomPlot* chart, QCPGraph*& series, double pointSize) {
  chart->plotLayout()->setMargins(QMargins(0, 0, 0, 0));
  chart->legend->setVisible(false);
  chart->xAxis2->setVisible(false);
  chart->yAxis2->setVisible(false);
  auto ticker = QSharedPointer<QCPAxisTickerDateTime>::create();
  ticker->setDateTimeFormat(QStringLiteral("hh:mm:ss"));
  chart->xAxis->setTicker(ticker);
  // Without data the axis would start at the epoch; show the last minute instead.
  const double now = QDateTime::currentMSecsSinceEpoch() / 1000.0;
  chart->xAxis->setRange(now - 60, now);

  series = chart->addGraph();
  series->setLineStyle(QCPGraph::lsNone);
  // Filled squares reaching pointSize pixels either side of the point: cheap to
  // draw for tens of thousands of samples, and crisp without anti-aliasing.
  const QColor colour(20, 60, 200);
  series->setScatterStyle(QCPScatterStyle(QCPScatterStyle::ssSquare, colour, colour, 2 * pointSize + 1));
  series->setAntialiasedScatters(false);
  series->setAdaptiveSampling(true);
  chart->setVisible(true);
}

void TFrmHaldenMonitor::cbbMonitorPeriodChange() {
  MonitorPeriod_ = MonitorPeriodForItem(SelectedItem(cbbMonitorPeriod));
}

void TFrmHaldenMonitor::btnStartMonitorClick() {
  LsCap->data()->clear();
  LsCapDif->data()->clear();
  chtCap->replot(QCustomPlot::rpQueuedReplot);
  chtCapDif->replot(QCustomPlot::rpQueuedReplot);
  blockCount_ = 0;
  sampleCount_ = 0;
  if (drv_) drv_->StartMonitor(MonitorPeriod_);
  startTimeSec_ = QDateTime::currentMSecsSinceEpoch() / 1000.0;
}

void TFrmHaldenMonitor::btnStopMonitorClick() {
  if (drv_) drv_->StopMonitor();
}

void TFrmHaldenMonitor::tmr1Timer() {
  if (sampleCount_ >= MaxSamples && drv_) drv_->StopMonitor();
}

void TFrmHaldenMonitor::PostBlock(const halden::TMonitorFrame& block) {
  bool wasEmpty = false;
  {
    std::lock_guard lock(pendingMutex_);
    wasEmpty = pending_.empty();
    pending_.push_back(block);
  }
  // One wake-up per batch: the slot takes every block queued until it runs.
  if (wasEmpty) QMetaObject::invokeMethod(this, "PlotPendingBlocks", Qt::QueuedConnection);
}

void TFrmHaldenMonitor::PlotPendingBlocks() {
  std::deque<halden::TMonitorFrame> blocks;
  {
    std::lock_guard lock(pendingMutex_);
    blocks.swap(pending_);
  }
  bool added = false;
  for (const auto& block : blocks) added = PlotBlock(block) || added;
  if (!added) return;
  for (QCustomPlot* chart : {chtCap, chtCapDif}) {
    chart->rescaleAxes();
    // A little room around the data, so marks on the edge are not cut in half.
    chart->xAxis->scaleRange(1.02);
    chart->yAxis->scaleRange(1.1);
    chart->replot(QCustomPlot::rpQueuedReplot);
  }
}

bool TFrmHaldenMonitor::PlotBlock(const halden::TMonitorFrame& block) {
  using halden::ReadI32;
  const std::uint8_t* times = block.data() + halden::MonitorTimeOffset;
  const std::uint8_t* values = block.data() + halden::MonitorCapOffset;

  if (blockCount_ == 0) timeOrigin_ = ReadI32(times);
  ++blockCount_;
  lblMonitorCircles->setText(QString::number(sampleCount_));
  // The first block after a start only fixes the time origin.
  if (blockCount_ == 1) return false;

  auto toKey = [this](std::int32_t timeMs) {
    return startTimeSec_ + (static_cast<std::int64_t>(timeMs) - timeOrigin_) / 1000.0;
  };
  QVector<double> keys(halden::MonitorSamples);
  QVector<double> caps(halden::MonitorSamples);
  for (std::size_t i = 0; i < halden::MonitorSamples; ++i) {
    keys[static_cast<qsizetype>(i)] = toKey(ReadI32(times + 4 * i));
    caps[static_cast<qsizetype>(i)] = ReadI32(values + 4 * i);
  }
  LsCap->addData(keys, caps);
  sampleCount_ += static_cast<int>(halden::MonitorSamples);
  LsCapDif->addData(keys[0], ReadI32(block.data() + halden::MonitorDiffOffset));
  return true;
}
