// Capacitance monitor page: the controller samples its sensing capacitance at
// a chosen period and streams blocks of 192 samples, which are plotted
// against time as they arrive.
#pragma once

#include <QWidget>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "uHaldenDrv.h"

class QComboBox;
class QLabel;
class QPushButton;
class QTimer;
class QCustomPlot;
class QCPGraph;

class TFrmHaldenMonitor;

// Sampling period in milliseconds for an item of the period combo box; any
// other index (text typed in) gives 1 ms.
int MonitorPeriodForItem(int itemIndex);

// The page's worker: waits for each monitor block the command channel files
// and hands a whole copy of it to the page, in arrival order. It never touches
// a widget.
class TUpdateThead {
 public:
  TUpdateThead(TFrmHaldenMonitor* owner, halden::TReceiveBuffers& buffers);
  ~TUpdateThead();  // requests the end and joins
  TUpdateThead(const TUpdateThead&) = delete;
  TUpdateThead& operator=(const TUpdateThead&) = delete;

 private:
  void Execute(std::stop_token stop);

  TFrmHaldenMonitor* Fowner;
  halden::TReceiveBuffers& buffers_;
  std::jthread thread_;  // last: starts once the fields above are set
};

class TFrmHaldenMonitor : public QWidget {
  Q_OBJECT

 public:
  // Bounds the chart: from this many samples on, the page sends stop once a second.
  static constexpr int MaxSamples = 36000;

  // Talks to the controller through drv, which must outlive the page.
  explicit TFrmHaldenMonitor(halden::THaldenDrv& drv, QWidget* parent = nullptr);
  // Uses the program's driver (halden::DriverInstance) as it is now;
  // without a driver the page shows but sends and plots nothing.
  explicit TFrmHaldenMonitor(QWidget* parent = nullptr);
  ~TFrmHaldenMonitor() override;  // stops sampling on the controller, ends the worker

  int MonitorPeriod() const { return MonitorPeriod_; }
  int BlockCount() const { return blockCount_; }
  int SampleCount() const { return sampleCount_; }

  // Called by the worker thread: queues a copy for the user-interface thread.
  void PostBlock(const halden::TMonitorFrame& block);

  // Controls, named as on the form.
  QComboBox* cbbMonitorPeriod = nullptr;
  QPushButton* btnStartMonitor = nullptr;
  QPushButton* btnStopMonitor = nullptr;
  QLabel* lblMonitorCircles = nullptr;
  QCustomPlot* chtCap = nullptr;
  QCustomPlot* chtCapDif = nullptr;
  QTimer* tmr1 = nullptr;
  QCPGraph* LsCap = nullptr;
  QCPGraph* LsCapDif = nullptr;

 public slots:
  void cbbMonitorPeriodChange();
  void btnStartMonitorClick();
  void btnStopMonitorClick();
  void tmr1Timer();

 private slots:
  void PlotPendingBlocks();

 private:
  void BuildLayout();
  static void SetUpChart(QCustomPlot* chart, QCPGraph*& series, double pointSize);
  // Returns true when the block added points.
  bool PlotBlock(const halden::TMonitorFrame& block);

  TFrmHaldenMonitor(halden::THaldenDrv* drv, QWidget* parent);

  halden::THaldenDrv* drv_ = nullptr;
  int MonitorPeriod_ = 1;

  // Monitor state: user-interface thread only.
  int blockCount_ = 0;
  int sampleCount_ = 0;
  std::int32_t timeOrigin_ = 0;
  double startTimeSec_ = 0;  // seconds since the epoch, millisecond resolution

  // Blocks handed over by the worker, oldest first.
  std::mutex pendingMutex_;
  std::deque<halden::TMonitorFrame> pending_;

  std::unique_ptr<TUpdateThead> UpdateThead;  // last: ends before the state above goes
};
