// Capacitance monitor page: the controller samples its sensing capacitance at
// a chosen period and streams blocks of 192 samples, which are plotted
// against time as they arrive.
#pragma once

#include <QWidget>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "uHaldenDrv.h"

class QAction;
class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QTimer;
class QCustomPlot;
class QCPGraph;

namespace halden {

class TFrmHaldenMonitor;
class THaldChartMeasure;
class TSampleStream;
class THaldChartTools;

// Sampling period in milliseconds for an item of the period combo box; any
// other index (text typed in) gives 1 ms.
int MonitorPeriodForItem(int itemIndex);
// The item of a period, -1 when no item has it.
int MonitorItemForPeriod(int periodMs);

// The page's worker: waits for each monitor block the command channel files
// and hands a whole copy of it to the page, in arrival order. It never touches
// a widget.
class TUpdateThead {
 public:
  TUpdateThead(TFrmHaldenMonitor& owner, TReceiveBuffers& buffers);
  ~TUpdateThead();  // requests the end and joins
  TUpdateThead(const TUpdateThead&) = delete;
  TUpdateThead& operator=(const TUpdateThead&) = delete;

 private:
  void Execute(std::stop_token stop);

  TFrmHaldenMonitor& FOwner;
  TReceiveBuffers& FBuffers;
  std::jthread FThread;  // last: starts once the fields above are set
};

class TFrmHaldenMonitor : public QWidget {
  Q_OBJECT

 public:
  // Bounds the chart: from this many samples on, the page sends stop once a second.
  static constexpr int MaxSamples = 36000;

  // Talks to the controller through drv, which must outlive the page.
  explicit TFrmHaldenMonitor(THaldenDrv& drv, QWidget* parent = nullptr);
  ~TFrmHaldenMonitor() override;  // stops sampling on the controller, ends the worker

  int MonitorPeriod() const { return FMonitorPeriod; }
  int BlockCount() const { return FBlockCount; }
  int SampleCount() const { return FSampleCount; }

  // How often the run went on over a new connection (the link was lost in
  // between); each time the charts show a gap and the note says when.
  int LinkGaps() const { return FLinkGaps; }
  QLabel* lblLinkNote() const { return FLblLinkNote; }
  // Rolling: the run goes on past MaxSamples until stopped, the charts
  // keeping the latest MaxSamples samples. Off (the default), the run stops
  // at MaxSamples and the page says so.
  QCheckBox* chkRolling() const { return FChkRolling; }
  bool LimitReached() const { return FLimitReported; }

  // Controls, named as on the form.
  QComboBox* cbbMonitorPeriod() const { return FCbbMonitorPeriod; }
  QPushButton* btnStartMonitor() const { return FBtnStartMonitor; }
  QPushButton* btnStopMonitor() const { return FBtnStopMonitor; }
  QPushButton* btnSaveSamples() const { return FBtnSaveSamples; }
  QPushButton* btnSaveCharts() const { return FBtnSaveCharts; }
  QLabel* lblMonitorCircles() const { return FLblMonitorCircles; }
  QCustomPlot* chtCap() const { return FChtCap; }
  QCustomPlot* chtCapDif() const { return FChtCapDif; }
  QTimer* tmr1() const { return FTmr1; }
  QCPGraph* LsCap() const { return FLsCap; }
  QCPGraph* LsCapDif() const { return FLsCapDif; }
  // Cursors, zoom, following and pause of the capacitance chart; the
  // difference chart shows the same times.
  THaldChartTools* CapTools() const { return FCapTools; }
  // The same for the difference chart: its own cursors and menu, zoom and
  // following joined with the capacitance chart's.
  THaldChartTools* DifTools() const { return FDifTools; }
  // Statistics between the cursors, lines between points.
  THaldChartMeasure* CapMeasure() const { return FCapMeasure; }
  QAction* actOpenSamples() const { return FActOpenSamples; }
  QAction* actSaveVisibleSamples() const { return FActSaveVisibleSamples; }

  // The samples as CSV: a header line, then one line per sample with its
  // time (local, ISO 8601 with milliseconds), its capacitance and, on the
  // first sample of each block, the block's difference value. A gap in the
  // run has its time and no values. visibleOnly: the samples of the times
  // the chart shows.
  QByteArray SamplesCsv(bool visibleOnly = false) const;
  // Write the samples or the two charts (the difference chart to NAME-difference.EXT);
  // a failure is shown in a message box and false returned.
  bool SaveSamples(const QString& path, bool visibleOnly = false);
  // Shows samples saved earlier, marked as that file, instead of the live
  // run (which is stopped; a start returns to live samples). A file this page
  // did not write is refused with a message and false returned.
  bool OpenSamples(const QString& path);
  bool ShowingFile() const { return FShowingFile; }
  bool SaveCharts(const QString& path);
  // Writes every block of the run to a CSV file as it arrives, in the
  // format SaveSamples writes, until StopStreaming; a file that cannot be
  // made is reported and false returned. A write that fails ends the stream
  // with a note on the page and in the log; the run goes on.
  bool StreamSamplesTo(const QString& path);
  void StopStreaming();
  bool Streaming() const;
  QAction* actStreamSamples() const { return FActStreamSamples; }

 signals:
  // The operator chose a period item (not typed text).
  void PeriodChosen(int periodMs);

 public slots:
  void cbbMonitorPeriodChange();
  void btnStartMonitorClick();
  void btnStopMonitorClick();
  void tmr1Timer();
  void btnSaveSamplesClick();
  void btnSaveChartsClick();
  void OpenSamplesClick();
  void SaveVisibleSamplesClick();
  // Shows the item of a period chosen earlier (from the settings); sends nothing.
  void SelectPeriod(int periodMs);

 private slots:
  void PlotPendingBlocks();

 private:
  friend class TUpdateThead;
  // Tests and benchmarks play blocks in through it as the worker does.
  friend struct TFrmHaldenMonitorTestAccess;

  struct TTaggedBlock {
    std::uint64_t run;
    std::uint64_t connection;
    TMonitorFrame block;
  };

  static constexpr int DesignHeight = 410;
  static constexpr int CapChartHeight = 202;
  void resizeEvent(QResizeEvent* event) override;
  void BuildLayout();
  void SetUpChartTools();
  static void SetUpChart(QCustomPlot* chart, QCPGraph*& series, double pointSize, const QString& valueTitle);
  // The axes of a chart without data: the last minute, and the value axis
  // as QCustomPlot starts it.
  static void ShowEmptyRange(QCustomPlot* chart);
  // Returns true when the block added points.
  bool PlotBlock(const TMonitorFrame& block);
  // In a rolling run, drops what lies before the latest MaxSamples samples.
  void DropBeyondTheLimit();
  void StreamFailed(const QString& reason);
  // A block from another connection than the run's last: the charts get a
  // break (no line across the outage) and the next block fixes a new time
  // origin, since a controller that restarted counts its time afresh.
  void BeginSegmentAfterGap(std::uint64_t connection);
  // Called by the worker thread: queues a copy for the user-interface thread,
  // tagged with the run (start) it arrived in and the command connection it
  // came on.
  void PostBlock(const TMonitorFrame& block, std::uint64_t connection);

  THaldenDrv& FDrv;
  int FMonitorPeriod = 1;

  // Monitor state: user-interface thread only.
  int FBlockCount = 0;
  int FSampleCount = 0;
  std::int32_t FTimeOrigin = 0;
  double FStartTimeSec = 0;  // seconds since the epoch, millisecond resolution
  bool FShowingFile = false;
  std::uint64_t FConnection = 0;  // the command connection the run's blocks come on
  bool FOriginNeeded = true;      // the next block fixes the time origin
  double FLastKey = 0;            // time of the latest sample plotted
  int FLinkGaps = 0;
  bool FLimitReported = false;  // the stop at MaxSamples was said, on the page and in the log

  // Each start begins a new run; blocks queued before it belong to the old one.
  std::atomic<std::uint64_t> FRun{0};
  // Blocks handed over by the worker, oldest first.
  std::mutex FPendingMutex;
  std::deque<TTaggedBlock> FPending;

  QComboBox* FCbbMonitorPeriod = nullptr;
  QPushButton* FBtnStartMonitor = nullptr;
  QPushButton* FBtnStopMonitor = nullptr;
  QPushButton* FBtnSaveSamples = nullptr;
  QPushButton* FBtnSaveCharts = nullptr;
  QLabel* FLblMonitorCircles = nullptr;
  QLabel* FLblLinkNote = nullptr;
  QCheckBox* FChkRolling = nullptr;
  QCustomPlot* FChtCap = nullptr;
  QCustomPlot* FChtCapDif = nullptr;
  QTimer* FTmr1 = nullptr;
  QCPGraph* FLsCap = nullptr;
  QCPGraph* FLsCapDif = nullptr;
  THaldChartTools* FCapTools = nullptr;
  THaldChartTools* FDifTools = nullptr;
  THaldChartMeasure* FCapMeasure = nullptr;
  QAction* FActOpenSamples = nullptr;
  QAction* FActSaveVisibleSamples = nullptr;
  QAction* FActStreamSamples = nullptr;
  std::unique_ptr<TSampleStream> FStream;

  std::unique_ptr<TUpdateThead> UpdateThead;  // last: ends before the state above goes
};

}  // namespace halden
