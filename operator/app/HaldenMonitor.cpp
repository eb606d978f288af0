#include "HaldenMonitor.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTime>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>

#include "HaldChartFiles.h"
#include "HaldChartMeasure.h"
#include "HaldChartTools.h"
#include "HaldLinkLoss.h"
#include "HaldPageTools.h"
#include "HaldSampleStream.h"
#include "HaldenApp.h"
#include "LogSinks.h"
#include "qcustomplot.h"

namespace halden {

namespace {

constexpr std::array<int, 9> PeriodsMs = {1, 10, 20, 25, 30, 50, 100, 1000, 10000};

// Where the break of a gap sits: just after the last sample before it, and
// before the first one after it (samples are at least 1 ms apart).
constexpr double GapBreakSec = 0.0005;

// How long the worker waits for a block before it looks at its stop request.
constexpr std::chrono::milliseconds BlockWait{10};

// Beside the chosen name: "run.png" also gives "run-difference.png".
QString DifferenceChartPath(const QString& path) {
  const QFileInfo info(path);
  const QString suffix = info.suffix().isEmpty() ? QString() : u'.' + info.suffix();
  return info.path() + u'/' + info.completeBaseName() + QStringLiteral("-difference") + suffix;
}

}  // namespace

int MonitorPeriodForItem(int itemIndex) {
  if (itemIndex < 0 || itemIndex >= static_cast<int>(PeriodsMs.size())) return 1;
  return PeriodsMs[static_cast<std::size_t>(itemIndex)];
}

int MonitorItemForPeriod(int periodMs) {
  for (std::size_t i = 0; i < PeriodsMs.size(); ++i)
    if (PeriodsMs[i] == periodMs) return static_cast<int>(i);
  return -1;
}

TUpdateThead::TUpdateThead(TFrmHaldenMonitor& owner, TReceiveBuffers& buffers)
    : FOwner(owner), FBuffers(buffers), FThread([this](std::stop_token stop) { Execute(stop); }) {}

TUpdateThead::~TUpdateThead() {
  FThread.request_stop();
  if (FThread.joinable()) FThread.join();
}

void TUpdateThead::Execute(std::stop_token stop) {
  while (!stop.stop_requested()) {
    if (!FBuffers.MonitorFrameReady.WaitFor(BlockWait)) continue;
    // Copy at once: the next block may overwrite the buffer in about 190 ms.
    std::uint64_t connection = 0;
    const TMonitorFrame block = FBuffers.MonitorFrame(connection);
    FOwner.PostBlock(block, connection);
  }
}

TFrmHaldenMonitor::TFrmHaldenMonitor(THaldenDrv& drv, QWidget* parent)
    : QWidget(parent), drv_(drv), stream_(std::make_unique<TSampleStream>()) {
  setWindowFlags(windowFlags() | Qt::FramelessWindowHint);
  setFont(HaldenFont({QStringLiteral("Tahoma")}, 11));
  resize(843, 410);
  BuildLayout();
  ShowControllerLoss(drv_, this, {chtCap_, chtCapDif_}, TLossLook::Banner);
  startTimeSec_ = QDateTime::currentMSecsSinceEpoch() / 1000.0;

  tmr1_ = new QTimer(this);
  tmr1_->setInterval(1000);
  connect(tmr1_, &QTimer::timeout, this, &TFrmHaldenMonitor::tmr1Timer);
  tmr1_->start();

  // A block filed while no page existed belongs to nobody's run.
  drv_.Buffers().MonitorFrameReady.TryAcquire();
  UpdateThead = std::make_unique<TUpdateThead>(*this, drv_.Buffers());
}

TFrmHaldenMonitor::~TFrmHaldenMonitor() {
  drv_.StopMonitor();
  UpdateThead.reset();
}

void TFrmHaldenMonitor::BuildLayout() {
  auto* pnl4 = new QWidget(this);
  pnl4->setFixedWidth(100);

  auto* lbl1 = new QLabel(tr("采样周期"), pnl4);
  lbl1->move(5, 25);

  cbbMonitorPeriod_ =
      MakeChoiceComboBox({QStringLiteral("1 ms"), QStringLiteral("10 ms"), QStringLiteral("20ms"),
                          QStringLiteral("25ms"), QStringLiteral("30ms"), QStringLiteral("50ms"),
                          QStringLiteral("100 ms "), QStringLiteral("1 s"), QStringLiteral("10 s")},
                         pnl4);
  cbbMonitorPeriod_->setCurrentIndex(0);
  cbbMonitorPeriod_->setGeometry(14, 44, 80, cbbMonitorPeriod_->sizeHint().height());
  connect(cbbMonitorPeriod_, &QComboBox::activated, this, &TFrmHaldenMonitor::cbbMonitorPeriodChange);
  connect(cbbMonitorPeriod_->lineEdit(), &QLineEdit::textEdited, this,
          &TFrmHaldenMonitor::cbbMonitorPeriodChange);

  auto addButton = [pnl4](const QString& caption, int top) {
    auto* button = new QPushButton(caption, pnl4);
    button->setGeometry(3, top, 80, 40);
    return button;
  };
  btnStartMonitor_ = addButton(tr("开始检测"), 71);
  connect(btnStartMonitor_, &QPushButton::clicked, this, &TFrmHaldenMonitor::btnStartMonitorClick);
  btnStopMonitor_ = addButton(tr("停止监测"), 117);
  connect(btnStopMonitor_, &QPushButton::clicked, this, &TFrmHaldenMonitor::btnStopMonitorClick);
  btnSaveSamples_ = addButton(tr("保存数据"), 163);
  connect(btnSaveSamples_, &QPushButton::clicked, this, &TFrmHaldenMonitor::btnSaveSamplesClick);
  btnSaveCharts_ = addButton(tr("保存图表"), 209);
  connect(btnSaveCharts_, &QPushButton::clicked, this, &TFrmHaldenMonitor::btnSaveChartsClick);

  lblMonitorCircles_ = new QLabel(pnl4);
  lblMonitorCircles_->setGeometry(2, 256, 96, 16);
  // Says when a run went on after the link to the controller was lost.
  lblLinkNote_ = new QLabel(pnl4);
  lblLinkNote_->setGeometry(2, 276, 96, 64);
  lblLinkNote_->setWordWrap(true);
  lblLinkNote_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  chkRolling_ = new QCheckBox(tr("滚动采样"), pnl4);
  chkRolling_->setGeometry(2, 342, 96, 20);
  chkRolling_->setToolTip(tr("不在 %1 点停止：保留最新的 %1 点，直到按下停止").arg(MaxSamples));
  lblLinkNote_->setStyleSheet(QStringLiteral("color: rgb(192, 0, 0);"));

  auto* pnl3 = new QWidget(this);
  chtCap_ = new QCustomPlot(pnl3);
  chtCap_->setFixedHeight(CapChartHeight);
  chtCapDif_ = new QCustomPlot(pnl3);
  SetUpChart(chtCap_, LsCap_, 1, tr("电容 (计数值)"));
  SetUpChart(chtCapDif_, LsCapDif_, 4, tr("差值 (计数值)"));
  auto* charts = new QVBoxLayout(pnl3);
  charts->setContentsMargins(0, 0, 0, 0);
  charts->setSpacing(0);
  charts->addWidget(chtCap_);
  charts->addWidget(chtCapDif_, 1);
  SetUpChartTools();

  auto* columns = new QHBoxLayout(this);
  columns->setContentsMargins(0, 0, 0, 0);
  columns->setSpacing(0);
  columns->addWidget(pnl4);
  columns->addWidget(pnl3, 1);
}

void TFrmHaldenMonitor::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The capacitance chart keeps its share of a taller page; the difference
  // chart takes the rest, as at the form's size.
  chtCap_->setFixedHeight(std::max(CapChartHeight, height() * CapChartHeight / DesignHeight));
}

void TFrmHaldenMonitor::SetUpChartTools() {
  TChartReadOutText text;
  text.key = [](double key) {
    return QDateTime::fromMSecsSinceEpoch(std::llround(key * 1000.0)).toString(QStringLiteral("hh:mm:ss.zzz"));
  };
  text.keyDelta = [](double delta) { return QStringLiteral("%1 s").arg(delta, 0, 'f', 3); };
  text.keyDeltaName = tr("Δt");
  TChartReadOutText difText = text;
  text.valueDeltaName = tr("Δ电容");
  difText.valueDeltaName = tr("Δ差值");
  capTools_ = new THaldChartTools(chtCap_, LsCap_, std::move(text), true);
  difTools_ = new THaldChartTools(chtCapDif_, LsCapDif_, std::move(difText), true);
  capTools_->JoinWith(*difTools_);
  // Fitting from either chart fits both to the capacitance samples' times.
  difTools_->SetFit([this] { capTools_->FitAll(); });

  auto addAction = [this](const QString& caption, const QKeySequence& key, auto slot) {
    auto* action = new QAction(caption, this);
    action->setShortcut(key);
    connect(action, &QAction::triggered, this, slot);
    capTools_->AddPageAction(action);
    difTools_->AddPageAction(action);
    return action;
  };
  actOpenSamples_ = addAction(tr("打开数据..."), QKeySequence::Open, &TFrmHaldenMonitor::OpenSamplesClick);
  addAction(tr("保存全部数据..."), QKeySequence::Save, &TFrmHaldenMonitor::btnSaveSamplesClick);
  actSaveVisibleSamples_ = addAction(tr("保存可见范围的数据..."), QKeySequence(Qt::CTRL | Qt::Key_E),
                                     &TFrmHaldenMonitor::SaveVisibleSamplesClick);
  actStreamSamples_ = new QAction(tr("边采样边写入 CSV..."), this);
  actStreamSamples_->setCheckable(true);
  actStreamSamples_->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_W));
  connect(actStreamSamples_, &QAction::triggered, this, [this](bool on) {
    if (!on) {
      StopStreaming();
      return;
    }
    const QString path = AskCsvFileName(this, QStringLiteral("capacitance-run.csv"));
    if (path.isEmpty() || !StreamSamplesTo(path)) actStreamSamples_->setChecked(false);
  });
  capTools_->AddPageAction(actStreamSamples_);
  difTools_->AddPageAction(actStreamSamples_);
  capMeasure_ = new THaldChartMeasure(chtCap_, capTools_, {{LsCap_, tr("电容")}});
  THaldChartMeasure::AlignKeyAxes(chtCap_, chtCapDif_);
}

void TFrmHaldenMonitor::ShowEmptyRange(QCustomPlot* chart) {
  // Without data the axis would start at the epoch; show the last minute instead.
  const double now = QDateTime::currentMSecsSinceEpoch() / 1000.0;
  chart->xAxis->setRange(now - 60, now);
  chart->yAxis->setRange(0, 5);
}

void TFrmHaldenMonitor::SetUpChart(QCustomPlot* chart, QCPGraph*& series, double pointSize,
                                   const QString& valueTitle) {
  chart->plotLayout()->setMargins(QMargins(0, 0, 0, 0));
  chart->legend->setVisible(false);
  chart->xAxis2->setVisible(false);
  chart->yAxis2->setVisible(false);
  chart->xAxis->setTicker(MakeTimeTicker());
  chart->xAxis->setLabel(tr("时间 (时:分:秒)"));
  chart->yAxis->setLabel(valueTitle);
  ShowEmptyRange(chart);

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
  const int item = SelectedItem(cbbMonitorPeriod_);
  MonitorPeriod_ = MonitorPeriodForItem(item);
  if (item >= 0) emit PeriodChosen(MonitorPeriod_);
}

void TFrmHaldenMonitor::SelectPeriod(int periodMs) {
  const int item = MonitorItemForPeriod(periodMs);
  if (item < 0) return;
  cbbMonitorPeriod_->setCurrentIndex(item);
  MonitorPeriod_ = periodMs;
}

void TFrmHaldenMonitor::btnStartMonitorClick() {
  ++run_;
  // A block filed before this start is the old run's, not this one's origin.
  drv_.Buffers().MonitorFrameReady.TryAcquire();
  LsCap_->data()->clear();
  LsCapDif_->data()->clear();
  chtCap_->replot(QCustomPlot::rpQueuedReplot);
  chtCapDif_->replot(QCustomPlot::rpQueuedReplot);
  blockCount_ = 0;
  sampleCount_ = 0;
  showingFile_ = false;
  capTools_->Reset();
  difTools_->Reset();
  originNeeded_ = true;
  lastKey_ = 0;
  connection_ = drv_.CommandConnection();
  linkGaps_ = 0;
  limitReported_ = false;
  lblLinkNote_->clear();
  drv_.StartMonitor(MonitorPeriod_);
  startTimeSec_ = QDateTime::currentMSecsSinceEpoch() / 1000.0;
}

void TFrmHaldenMonitor::btnStopMonitorClick() { drv_.StopMonitor(); }

void TFrmHaldenMonitor::tmr1Timer() {
  if (sampleCount_ < MaxSamples || chkRolling_->isChecked()) return;
  drv_.StopMonitor();
  if (limitReported_) return;
  limitReported_ = true;
  const QString note = tr("已达 %1 点上限，采样已停止").arg(MaxSamples);
  lblLinkNote_->setText(note);
  Log(TLogLevel::Notice, ToLogText(QStringLiteral("HaldenApp: ") + note));
}

void TFrmHaldenMonitor::DropBeyondTheLimit() {
  const auto data = LsCap_->data();
  if (!chkRolling_->isChecked() || data->size() <= MaxSamples) return;
  const double firstKept = data->at(data->size() - MaxSamples)->key;
  data->removeBefore(firstKept);
  LsCapDif_->data()->removeBefore(firstKept);
}

void TFrmHaldenMonitor::PostBlock(const TMonitorFrame& block, std::uint64_t connection) {
  bool wasEmpty = false;
  {
    std::lock_guard lock(pendingMutex_);
    wasEmpty = pending_.empty();
    pending_.push_back({run_.load(), connection, block});
  }
  // One wake-up per batch: the slot takes every block queued until it runs.
  if (wasEmpty) QMetaObject::invokeMethod(this, "PlotPendingBlocks", Qt::QueuedConnection);
}

void TFrmHaldenMonitor::PlotPendingBlocks() {
  std::deque<TTaggedBlock> blocks;
  {
    std::lock_guard lock(pendingMutex_);
    blocks.swap(pending_);
  }
  bool added = false;
  for (const auto& tagged : blocks) {
    // A file on the charts is not joined by live blocks until a new start.
    if (tagged.run != run_.load() || showingFile_) continue;
    if (blockCount_ == 0) connection_ = tagged.connection;
    if (tagged.connection != connection_) BeginSegmentAfterGap(tagged.connection);
    added = PlotBlock(tagged.block) || added;
  }
  if (!added) return;
  capTools_->DataChanged();
  capMeasure_->Update();
}

void TFrmHaldenMonitor::BeginSegmentAfterGap(std::uint64_t connection) {
  connection_ = connection;
  ++linkGaps_;
  // A NaN point breaks the charts' lines, so nothing is drawn across the outage.
  if (sampleCount_ > 0) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    LsCap_->addData(lastKey_ + GapBreakSec, nan);
    LsCapDif_->addData(lastKey_ + GapBreakSec, nan);
    if (stream_->IsOpen()) StreamFailed(stream_->WriteGap(lastKey_ + GapBreakSec));
  }
  originNeeded_ = true;
  lblLinkNote_->setText(
      tr("连接中断，%1 起继续采样").arg(QTime::currentTime().toString(QStringLiteral("hh:mm:ss"))));
}

bool TFrmHaldenMonitor::PlotBlock(const TMonitorFrame& block) {
  const std::uint8_t* times = block.data() + MonitorTimeOffset;
  const std::uint8_t* values = block.data() + MonitorCapOffset;

  ++blockCount_;
  lblMonitorCircles_->setText(QString::number(sampleCount_));
  // Past the limit the run is being stopped; a controller that sends on
  // regardless must not grow the charts (and their memory) without end. A
  // rolling run drops its oldest samples instead.
  if (sampleCount_ >= MaxSamples && !chkRolling_->isChecked()) return false;
  // The first block after a start only fixes the time origin; so does the
  // first block after a gap, placed where its samples were taken: just
  // before it arrived, and never before what is already plotted.
  if (originNeeded_) {
    originNeeded_ = false;
    timeOrigin_ = ReadI32(times);
    if (blockCount_ > 1) {
      const double span =
          (static_cast<std::int64_t>(ReadI32(times + 4 * (MonitorSamples - 1))) - timeOrigin_) / 1000.0;
      startTimeSec_ =
          std::max(QDateTime::currentMSecsSinceEpoch() / 1000.0 - span, lastKey_ + 2 * GapBreakSec);
    }
    return false;
  }

  auto toKey = [this](std::int32_t timeMs) {
    return startTimeSec_ + (static_cast<std::int64_t>(timeMs) - timeOrigin_) / 1000.0;
  };
  QVector<double> keys(MonitorSamples);
  QVector<double> caps(MonitorSamples);
  for (std::size_t i = 0; i < MonitorSamples; ++i) {
    keys[static_cast<qsizetype>(i)] = toKey(ReadI32(times + 4 * i));
    caps[static_cast<qsizetype>(i)] = ReadI32(values + 4 * i);
  }
  LsCap_->addData(keys, caps);
  lastKey_ = std::max(lastKey_, keys.back());
  sampleCount_ += static_cast<int>(MonitorSamples);
  LsCapDif_->addData(keys[0], ReadI32(block.data() + MonitorDiffOffset));
  if (stream_->IsOpen()) StreamFailed(stream_->WriteBlock(keys, caps, ReadI32(block.data() + MonitorDiffOffset)));
  DropBeyondTheLimit();
  return true;
}

QByteArray TFrmHaldenMonitor::SamplesCsv(bool visibleOnly) const {
  QString csv = SampleCsvHeader;
  const QCPRange visible = capTools_->VisibleKeys();
  // Both series are sorted by time; a block's difference sits on its first sample.
  auto difference = LsCapDif_->data()->constBegin();
  const auto differenceEnd = LsCapDif_->data()->constEnd();
  for (auto sample = LsCap_->data()->constBegin(); sample != LsCap_->data()->constEnd(); ++sample) {
    while (difference != differenceEnd && difference->key < sample->key) ++difference;
    const bool hasDifference = difference != differenceEnd && difference->key == sample->key;
    if (visibleOnly && !visible.contains(sample->key)) continue;
    // A gap (no value) is written as its time with empty fields.
    csv += SampleCsvLine(sample->key, sample->value,
                         hasDifference ? std::optional<double>(difference->value) : std::nullopt);
  }
  return csv.toUtf8();
}

bool TFrmHaldenMonitor::StreamSamplesTo(const QString& path) {
  if (!ReportSave(this, path, stream_->Open(path))) return false;
  actStreamSamples_->setChecked(true);
  return true;
}

bool TFrmHaldenMonitor::Streaming() const { return stream_->IsOpen(); }

void TFrmHaldenMonitor::StopStreaming() {
  stream_->Close();
  actStreamSamples_->setChecked(false);
}

void TFrmHaldenMonitor::StreamFailed(const QString& reason) {
  if (reason.isEmpty()) return;
  // The run goes on on the chart; the file keeps every block before.
  actStreamSamples_->setChecked(false);
  const QString note = tr("写入 %1 失败：%2").arg(stream_->Path(), reason);
  lblLinkNote_->setText(note);
  Log(TLogLevel::Error, ToLogText(QStringLiteral("HaldenApp: ") + note));
}

bool TFrmHaldenMonitor::SaveSamples(const QString& path, bool visibleOnly) {
  return ReportSave(this, path, WriteWholeFile(path, SamplesCsv(visibleOnly)));
}

bool TFrmHaldenMonitor::OpenSamples(const QString& path) {
  QString error;
  std::optional<TSavedSamples> saved;
  if (const auto content = ReadWholeFile(path, &error)) saved = ParseSamplesCsv(*content, &error);
  if (!saved) {
    ReportOpen(this, path, error);
    return false;
  }
  // The live run's blocks no longer belong on the charts.
  ++run_;
  drv_.StopMonitor();
  blockCount_ = 0;
  sampleCount_ = 0;
  originNeeded_ = true;
  linkGaps_ = 0;
  lblLinkNote_->clear();
  // Sorted by time on the way in: a file edited by hand may not be.
  LsCap_->setData(saved->keys, saved->capacitances);
  LsCapDif_->setData(saved->differenceKeys, saved->differences);
  lblMonitorCircles_->setText(QString::number(saved->keys.size()));
  showingFile_ = true;
  capTools_->Reset();
  difTools_->Reset();
  capTools_->SetSourceMark(tr("文件：%1（非实时）").arg(QFileInfo(path).fileName()));
  capTools_->FitAll();
  // A file without samples leaves nothing to fit to: the axes start over as
  // on an empty chart rather than keep the run's ranges.
  if (saved->keys.isEmpty())
    for (QCustomPlot* chart : {chtCap_, chtCapDif_}) {
      ShowEmptyRange(chart);
      chart->replot();
    }
  return true;
}

void TFrmHaldenMonitor::OpenSamplesClick() {
  const QString path = AskOpenCsvFileName(this);
  if (!path.isEmpty()) OpenSamples(path);
}

void TFrmHaldenMonitor::SaveVisibleSamplesClick() {
  const QString path = AskCsvFileName(this, QStringLiteral("capacitance-visible.csv"));
  if (!path.isEmpty()) SaveSamples(path, true);
}

bool TFrmHaldenMonitor::SaveCharts(const QString& path) {
  for (const auto& [chart, target] :
       {std::pair{chtCap_, path}, std::pair{chtCapDif_, DifferenceChartPath(path)}}) {
    if (!ReportSave(this, target, SaveChart(*chart, target))) return false;
  }
  return true;
}

void TFrmHaldenMonitor::btnSaveSamplesClick() {
  const QString path = AskCsvFileName(this, QStringLiteral("capacitance.csv"));
  if (!path.isEmpty()) SaveSamples(path);
}

void TFrmHaldenMonitor::btnSaveChartsClick() {
  const QString path = AskChartFileName(this, QStringLiteral("capacitance.png"));
  if (!path.isEmpty()) SaveCharts(path);
}

}  // namespace halden
