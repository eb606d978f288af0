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
    : QWidget(parent), FDrv(drv), FStream(std::make_unique<TSampleStream>()) {
  setWindowFlags(windowFlags() | Qt::FramelessWindowHint);
  setFont(HaldenFont({QStringLiteral("Tahoma")}, 11));
  resize(843, 410);
  BuildLayout();
  ShowControllerLoss(FDrv, this, {FChtCap, FChtCapDif}, TLossLook::Banner);
  FStartTimeSec = QDateTime::currentMSecsSinceEpoch() / 1000.0;

  FTmr1 = new QTimer(this);
  FTmr1->setInterval(1000);
  connect(FTmr1, &QTimer::timeout, this, &TFrmHaldenMonitor::tmr1Timer);
  FTmr1->start();

  // A block filed while no page existed belongs to nobody's run.
  FDrv.Buffers().MonitorFrameReady.TryAcquire();
  UpdateThead = std::make_unique<TUpdateThead>(*this, FDrv.Buffers());
}

TFrmHaldenMonitor::~TFrmHaldenMonitor() {
  FDrv.StopMonitor();
  UpdateThead.reset();
}

void TFrmHaldenMonitor::BuildLayout() {
  auto* pnl4 = new QWidget(this);
  pnl4->setFixedWidth(100);

  auto* lbl1 = new QLabel(tr("采样周期"), pnl4);
  lbl1->move(5, 25);

  FCbbMonitorPeriod =
      MakeChoiceComboBox({QStringLiteral("1 ms"), QStringLiteral("10 ms"), QStringLiteral("20ms"),
                          QStringLiteral("25ms"), QStringLiteral("30ms"), QStringLiteral("50ms"),
                          QStringLiteral("100 ms "), QStringLiteral("1 s"), QStringLiteral("10 s")},
                         pnl4);
  FCbbMonitorPeriod->setCurrentIndex(0);
  FCbbMonitorPeriod->setGeometry(14, 44, 80, FCbbMonitorPeriod->sizeHint().height());
  connect(FCbbMonitorPeriod, &QComboBox::activated, this, &TFrmHaldenMonitor::cbbMonitorPeriodChange);
  connect(FCbbMonitorPeriod->lineEdit(), &QLineEdit::textEdited, this,
          &TFrmHaldenMonitor::cbbMonitorPeriodChange);

  auto addButton = [pnl4](const QString& caption, int top) {
    auto* button = new QPushButton(caption, pnl4);
    button->setGeometry(3, top, 80, 40);
    return button;
  };
  FBtnStartMonitor = addButton(tr("开始检测"), 71);
  connect(FBtnStartMonitor, &QPushButton::clicked, this, &TFrmHaldenMonitor::btnStartMonitorClick);
  FBtnStopMonitor = addButton(tr("停止监测"), 117);
  connect(FBtnStopMonitor, &QPushButton::clicked, this, &TFrmHaldenMonitor::btnStopMonitorClick);
  FBtnSaveSamples = addButton(tr("保存数据"), 163);
  connect(FBtnSaveSamples, &QPushButton::clicked, this, &TFrmHaldenMonitor::btnSaveSamplesClick);
  FBtnSaveCharts = addButton(tr("保存图表"), 209);
  connect(FBtnSaveCharts, &QPushButton::clicked, this, &TFrmHaldenMonitor::btnSaveChartsClick);

  FLblMonitorCircles = new QLabel(pnl4);
  FLblMonitorCircles->setGeometry(2, 256, 96, 16);
  // Says when a run went on after the link to the controller was lost.
  FLblLinkNote = new QLabel(pnl4);
  FLblLinkNote->setGeometry(2, 276, 96, 64);
  FLblLinkNote->setWordWrap(true);
  FLblLinkNote->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  FChkRolling = new QCheckBox(tr("滚动采样"), pnl4);
  FChkRolling->setGeometry(2, 342, 96, 20);
  FChkRolling->setToolTip(tr("不在 %1 点停止：保留最新的 %1 点，直到按下停止").arg(MaxSamples));
  FLblLinkNote->setStyleSheet(QStringLiteral("color: rgb(192, 0, 0);"));

  auto* pnl3 = new QWidget(this);
  FChtCap = new QCustomPlot(pnl3);
  FChtCap->setFixedHeight(CapChartHeight);
  FChtCapDif = new QCustomPlot(pnl3);
  SetUpChart(FChtCap, FLsCap, 1, tr("电容 (计数值)"));
  SetUpChart(FChtCapDif, FLsCapDif, 4, tr("差值 (计数值)"));
  auto* charts = new QVBoxLayout(pnl3);
  charts->setContentsMargins(0, 0, 0, 0);
  charts->setSpacing(0);
  charts->addWidget(FChtCap);
  charts->addWidget(FChtCapDif, 1);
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
  FChtCap->setFixedHeight(std::max(CapChartHeight, height() * CapChartHeight / DesignHeight));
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
  FCapTools = new THaldChartTools(FChtCap, FLsCap, std::move(text), true);
  FDifTools = new THaldChartTools(FChtCapDif, FLsCapDif, std::move(difText), true);
  FCapTools->JoinWith(*FDifTools);
  // Fitting from either chart fits both to the capacitance samples' times.
  FDifTools->SetFit([this] { FCapTools->FitAll(); });

  auto addAction = [this](const QString& caption, const QKeySequence& key, auto slot) {
    auto* action = new QAction(caption, this);
    action->setShortcut(key);
    connect(action, &QAction::triggered, this, slot);
    FCapTools->AddPageAction(action);
    FDifTools->AddPageAction(action);
    return action;
  };
  FActOpenSamples = addAction(tr("打开数据..."), QKeySequence::Open, &TFrmHaldenMonitor::OpenSamplesClick);
  addAction(tr("保存全部数据..."), QKeySequence::Save, &TFrmHaldenMonitor::btnSaveSamplesClick);
  FActSaveVisibleSamples = addAction(tr("保存可见范围的数据..."), QKeySequence(Qt::CTRL | Qt::Key_E),
                                     &TFrmHaldenMonitor::SaveVisibleSamplesClick);
  FActStreamSamples = new QAction(tr("边采样边写入 CSV..."), this);
  FActStreamSamples->setCheckable(true);
  FActStreamSamples->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_W));
  connect(FActStreamSamples, &QAction::triggered, this, [this](bool on) {
    if (!on) {
      StopStreaming();
      return;
    }
    const QString path = AskCsvFileName(this, QStringLiteral("capacitance-run.csv"));
    if (path.isEmpty() || !StreamSamplesTo(path)) FActStreamSamples->setChecked(false);
  });
  FCapTools->AddPageAction(FActStreamSamples);
  FDifTools->AddPageAction(FActStreamSamples);
  FCapMeasure = new THaldChartMeasure(FChtCap, FCapTools, {{FLsCap, tr("电容")}});
  THaldChartMeasure::AlignKeyAxes(FChtCap, FChtCapDif);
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
  const int item = SelectedItem(FCbbMonitorPeriod);
  FMonitorPeriod = MonitorPeriodForItem(item);
  if (item >= 0) emit PeriodChosen(FMonitorPeriod);
}

void TFrmHaldenMonitor::SelectPeriod(int periodMs) {
  const int item = MonitorItemForPeriod(periodMs);
  if (item < 0) return;
  FCbbMonitorPeriod->setCurrentIndex(item);
  FMonitorPeriod = periodMs;
}

void TFrmHaldenMonitor::btnStartMonitorClick() {
  ++FRun;
  // A block filed before this start is the old run's, not this one's origin.
  FDrv.Buffers().MonitorFrameReady.TryAcquire();
  FLsCap->data()->clear();
  FLsCapDif->data()->clear();
  FChtCap->replot(QCustomPlot::rpQueuedReplot);
  FChtCapDif->replot(QCustomPlot::rpQueuedReplot);
  FBlockCount = 0;
  FSampleCount = 0;
  FShowingFile = false;
  FCapTools->Reset();
  FDifTools->Reset();
  FOriginNeeded = true;
  FLastKey = 0;
  FConnection = FDrv.CommandConnection();
  FLinkGaps = 0;
  FLimitReported = false;
  FLblLinkNote->clear();
  FDrv.StartMonitor(FMonitorPeriod);
  FStartTimeSec = QDateTime::currentMSecsSinceEpoch() / 1000.0;
}

void TFrmHaldenMonitor::btnStopMonitorClick() { FDrv.StopMonitor(); }

void TFrmHaldenMonitor::tmr1Timer() {
  if (FSampleCount < MaxSamples || FChkRolling->isChecked()) return;
  FDrv.StopMonitor();
  if (FLimitReported) return;
  FLimitReported = true;
  const QString note = tr("已达 %1 点上限，采样已停止").arg(MaxSamples);
  FLblLinkNote->setText(note);
  Log(TLogLevel::Notice, ToLogText(QStringLiteral("HaldenApp: ") + note));
}

void TFrmHaldenMonitor::DropBeyondTheLimit() {
  const auto data = FLsCap->data();
  if (!FChkRolling->isChecked() || data->size() <= MaxSamples) return;
  const double firstKept = data->at(data->size() - MaxSamples)->key;
  data->removeBefore(firstKept);
  FLsCapDif->data()->removeBefore(firstKept);
}

void TFrmHaldenMonitor::PostBlock(const TMonitorFrame& block, std::uint64_t connection) {
  bool wasEmpty = false;
  {
    std::lock_guard lock(FPendingMutex);
    wasEmpty = FPending.empty();
    FPending.push_back({FRun.load(), connection, block});
  }
  // One wake-up per batch: the slot takes every block queued until it runs.
  if (wasEmpty) QMetaObject::invokeMethod(this, "PlotPendingBlocks", Qt::QueuedConnection);
}

void TFrmHaldenMonitor::PlotPendingBlocks() {
  std::deque<TTaggedBlock> blocks;
  {
    std::lock_guard lock(FPendingMutex);
    blocks.swap(FPending);
  }
  bool added = false;
  for (const auto& tagged : blocks) {
    // A file on the charts is not joined by live blocks until a new start.
    if (tagged.run != FRun.load() || FShowingFile) continue;
    if (FBlockCount == 0) FConnection = tagged.connection;
    if (tagged.connection != FConnection) BeginSegmentAfterGap(tagged.connection);
    added = PlotBlock(tagged.block) || added;
  }
  if (!added) return;
  FCapTools->DataChanged();
  FCapMeasure->Update();
}

void TFrmHaldenMonitor::BeginSegmentAfterGap(std::uint64_t connection) {
  FConnection = connection;
  ++FLinkGaps;
  // A NaN point breaks the charts' lines, so nothing is drawn across the outage.
  if (FSampleCount > 0) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    FLsCap->addData(FLastKey + GapBreakSec, nan);
    FLsCapDif->addData(FLastKey + GapBreakSec, nan);
    if (FStream->IsOpen()) StreamFailed(FStream->WriteGap(FLastKey + GapBreakSec));
  }
  FOriginNeeded = true;
  FLblLinkNote->setText(
      tr("连接中断，%1 起继续采样").arg(QTime::currentTime().toString(QStringLiteral("hh:mm:ss"))));
}

bool TFrmHaldenMonitor::PlotBlock(const TMonitorFrame& block) {
  const std::uint8_t* times = block.data() + MonitorTimeOffset;
  const std::uint8_t* values = block.data() + MonitorCapOffset;

  ++FBlockCount;
  FLblMonitorCircles->setText(QString::number(FSampleCount));
  // Past the limit the run is being stopped; a controller that sends on
  // regardless must not grow the charts (and their memory) without end. A
  // rolling run drops its oldest samples instead.
  if (FSampleCount >= MaxSamples && !FChkRolling->isChecked()) return false;
  // The first block after a start only fixes the time origin; so does the
  // first block after a gap, placed where its samples were taken: just
  // before it arrived, and never before what is already plotted.
  if (FOriginNeeded) {
    FOriginNeeded = false;
    FTimeOrigin = ReadI32(times);
    if (FBlockCount > 1) {
      const double span =
          (static_cast<std::int64_t>(ReadI32(times + 4 * (MonitorSamples - 1))) - FTimeOrigin) / 1000.0;
      FStartTimeSec =
          std::max(QDateTime::currentMSecsSinceEpoch() / 1000.0 - span, FLastKey + 2 * GapBreakSec);
    }
    return false;
  }

  auto toKey = [this](std::int32_t timeMs) {
    return FStartTimeSec + (static_cast<std::int64_t>(timeMs) - FTimeOrigin) / 1000.0;
  };
  QVector<double> keys(MonitorSamples);
  QVector<double> caps(MonitorSamples);
  for (std::size_t i = 0; i < MonitorSamples; ++i) {
    keys[static_cast<qsizetype>(i)] = toKey(ReadI32(times + 4 * i));
    caps[static_cast<qsizetype>(i)] = ReadI32(values + 4 * i);
  }
  FLsCap->addData(keys, caps);
  FLastKey = std::max(FLastKey, keys.back());
  FSampleCount += static_cast<int>(MonitorSamples);
  FLsCapDif->addData(keys[0], ReadI32(block.data() + MonitorDiffOffset));
  if (FStream->IsOpen()) StreamFailed(FStream->WriteBlock(keys, caps, ReadI32(block.data() + MonitorDiffOffset)));
  DropBeyondTheLimit();
  return true;
}

QByteArray TFrmHaldenMonitor::SamplesCsv(bool visibleOnly) const {
  QString csv = SampleCsvHeader;
  const QCPRange visible = FCapTools->VisibleKeys();
  // Both series are sorted by time; a block's difference sits on its first sample.
  auto difference = FLsCapDif->data()->constBegin();
  const auto differenceEnd = FLsCapDif->data()->constEnd();
  for (auto sample = FLsCap->data()->constBegin(); sample != FLsCap->data()->constEnd(); ++sample) {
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
  if (!ReportSave(this, path, FStream->Open(path))) return false;
  FActStreamSamples->setChecked(true);
  return true;
}

bool TFrmHaldenMonitor::Streaming() const { return FStream->IsOpen(); }

void TFrmHaldenMonitor::StopStreaming() {
  FStream->Close();
  FActStreamSamples->setChecked(false);
}

void TFrmHaldenMonitor::StreamFailed(const QString& reason) {
  if (reason.isEmpty()) return;
  // The run goes on on the chart; the file keeps every block before.
  FActStreamSamples->setChecked(false);
  const QString note = tr("写入 %1 失败：%2").arg(FStream->Path(), reason);
  FLblLinkNote->setText(note);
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
  ++FRun;
  FDrv.StopMonitor();
  FBlockCount = 0;
  FSampleCount = 0;
  FOriginNeeded = true;
  FLinkGaps = 0;
  FLblLinkNote->clear();
  // Sorted by time on the way in: a file edited by hand may not be.
  FLsCap->setData(saved->keys, saved->capacitances);
  FLsCapDif->setData(saved->differenceKeys, saved->differences);
  FLblMonitorCircles->setText(QString::number(saved->keys.size()));
  FShowingFile = true;
  FCapTools->Reset();
  FDifTools->Reset();
  FCapTools->SetSourceMark(tr("文件：%1（非实时）").arg(QFileInfo(path).fileName()));
  FCapTools->FitAll();
  // A file without samples leaves nothing to fit to: the axes start over as
  // on an empty chart rather than keep the run's ranges.
  if (saved->keys.isEmpty())
    for (QCustomPlot* chart : {FChtCap, FChtCapDif}) {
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
       {std::pair{FChtCap, path}, std::pair{FChtCapDif, DifferenceChartPath(path)}}) {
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
