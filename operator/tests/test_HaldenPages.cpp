// The capacitance monitor and calibration curve pages on the offscreen
// platform, driven through a real driver against a scripted controller on
// 127.0.0.1.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <numeric>

#include "CapLossPerStep.h"
#include "HaldPageTools.h"
#include "HaldenCapPos.h"
#include "HaldenMonitor.h"
#include "HaldenRem.h"
#include "LogSinks.h"
#include "QtTestApp.h"
#include "THaldLog.h"
#include "THaldenSim.h"
#include "link_test_support.h"
#include "monitor_page_access.h"
#include "page_test_controller.h"
#include "qcustomplot.h"
#include "uHaldenDrv.h"

namespace halden {
namespace {

using test::RunAndCloseMessageBox;

using namespace std::chrono_literals;
using test::ProcessEventsUntil;
using test::TPageTestController;
using Samples = std::array<std::int32_t, MonitorSamples>;

Samples Ramp(std::int32_t first, std::int32_t step) {
  Samples s{};
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = first + static_cast<std::int32_t>(i) * step;
  return s;
}

// True once the driver files the controller's answers: its command channel
// is connected and past the input drain that follows every new connection.
bool WaitUntilLinked(THaldenDrv& drv, TPageTestController& ctrl) {
  ctrl.SetCalibration({}, {}, 1, 1);
  return ProcessEventsUntil([&] {
    drv.QueryCapSelf();
    std::this_thread::sleep_for(30ms);
    return drv.CapSelf() == 1;
  });
}

// A driver linked to the scripted controller.
class PageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::QtApp();
    drv_ = std::make_unique<THaldenDrv>(LinkOnlyDriverConfig("127.0.0.1", ctrl_.Port()));
    ASSERT_TRUE(WaitUntilLinked(*drv_, ctrl_)) << "the driver never filed the controller's answer";
  }

  // Sets the calibration the controller answers with and waits until the
  // driver holds it, so a page's 50 ms waits never race the replies.
  void LoadCalibration(const std::vector<std::int32_t>& pos, const std::vector<std::int32_t>& cap,
                       int capSelf, int capRange) {
    ctrl_.SetCalibration(pos, cap, capSelf, capRange);
    const std::int32_t lastPos = pos.empty() ? 0 : pos.back();
    const std::int32_t lastCap = cap.empty() ? 0 : cap.back();
    const int lastIdx = static_cast<int>(pos.size()) - 1;
    ASSERT_TRUE(ProcessEventsUntil([&] {
      drv_->QueryCaliCap();
      drv_->QueryCaliPos();
      drv_->QueryCapSelf();
      std::this_thread::sleep_for(30ms);
      return drv_->CapSelf() == capSelf && drv_->CapRange() == capRange &&
             drv_->GetCaliPosByIdx(lastIdx) == lastPos && drv_->GetCaliCapByIdx(lastIdx) == lastCap;
    }));
  }

  TPageTestController ctrl_;
  std::unique_ptr<THaldenDrv> drv_;
};

// One page on view, created on the connected driver; destroyed before it.
template <class TPage>
class OnePageTest : public PageTest {
 protected:
  void SetUp() override {
    PageTest::SetUp();
    if (HasFatalFailure()) return;
    page_ = std::make_unique<TPage>(*drv_);
    page_->show();
  }
  void TearDown() override {
    page_.reset();
    PageTest::TearDown();
  }

  std::unique_ptr<TPage> page_;
};

// ---------------------------------------------------------------- monitor page

class MonitorPageTest : public OnePageTest<TFrmHaldenMonitor> {
 protected:
  void Start() {
    const int starts = ctrl_.CountOf(cmd::StartMonitor);
    QTest::mouseClick(page_->btnStartMonitor(), Qt::LeftButton);
    ASSERT_TRUE(ctrl_.WaitForCount(cmd::StartMonitor, starts + 1));
  }

  // Sends a block and waits until the page has taken it.
  void Deliver(const Samples& times, const Samples& values, std::int32_t diff) {
    const int before = page_->BlockCount();
    ctrl_.SendMonitorBlock(times, values, diff);
    ASSERT_TRUE(ProcessEventsUntil([&] { return page_->BlockCount() == before + 1; }));
  }

  std::int32_t LastParamOf(std::uint8_t cmdId) const {
    const auto commands = ctrl_.Commands();
    for (auto it = commands.rbegin(); it != commands.rend(); ++it)
      if (it->cmdId == cmdId) return it->param;
    return -1;
  }
};

TEST_F(MonitorPageTest, FirstBlockFixesTheOriginAndTheLabelLagsOneBlock) {
  const double before = QDateTime::currentMSecsSinceEpoch() / 1000.0;
  Start();
  const double after = QDateTime::currentMSecsSinceEpoch() / 1000.0;
  EXPECT_EQ(LastParamOf(cmd::StartMonitor), 1);

  // Controller clock: the first block starts at 5000 ms, one sample a millisecond.
  Deliver(Ramp(5000, 1), Ramp(100, 1), 7);
  EXPECT_EQ(page_->LsCap()->dataCount(), 0);
  EXPECT_EQ(page_->LsCapDif()->dataCount(), 0);
  EXPECT_EQ(page_->lblMonitorCircles()->text(), "0");

  Deliver(Ramp(5192, 1), Ramp(300, 2), 8);
  ASSERT_EQ(page_->LsCap()->dataCount(), 192);
  ASSERT_EQ(page_->LsCapDif()->dataCount(), 1);
  EXPECT_EQ(page_->lblMonitorCircles()->text(), "0");
  // Sample 0 of the second block lies 192 ms after the origin, counted from the start click.
  const double key0 = page_->LsCap()->data()->at(0)->key;
  EXPECT_GE(key0, before + 0.192 - 1e-6);
  EXPECT_LE(key0, after + 0.192 + 1e-6);
  EXPECT_NEAR(page_->LsCap()->data()->at(191)->key - key0, 0.191, 1e-6);
  EXPECT_EQ(page_->LsCap()->data()->at(0)->value, 300);
  EXPECT_EQ(page_->LsCap()->data()->at(191)->value, 300 + 2 * 191);
  EXPECT_DOUBLE_EQ(page_->LsCapDif()->data()->at(0)->key, key0);
  EXPECT_EQ(page_->LsCapDif()->data()->at(0)->value, 8);

  Deliver(Ramp(5384, 1), Ramp(0, 1), 9);
  EXPECT_EQ(page_->LsCap()->dataCount(), 384);
  EXPECT_EQ(page_->LsCapDif()->dataCount(), 2);
  EXPECT_EQ(page_->lblMonitorCircles()->text(), "192");
  EXPECT_EQ(page_->SampleCount(), 384);

  // A new start clears the plot and the counters; its first block plots nothing again.
  Start();
  EXPECT_EQ(page_->LsCap()->dataCount(), 0);
  EXPECT_EQ(page_->LsCapDif()->dataCount(), 0);
  Deliver(Ramp(90000, 10), Ramp(0, 1), 1);
  EXPECT_EQ(page_->LsCap()->dataCount(), 0);
  EXPECT_EQ(page_->lblMonitorCircles()->text(), "0");
}

// Both charts' time axes follow the stream together: the difference chart
// takes the capacitance chart's key range, and a range of a few seconds
// labels milliseconds on both. Each rests on a connection to the chart
// library's range signal, which a build that links the library wrongly
// (a DLL taken for part of the program) loses without a word.
TEST_F(MonitorPageTest, BothChartsFollowTheStreamOverTheSameTimes) {
  Start();
  Deliver(Ramp(0, 1), Ramp(0, 1), 0);  // the origin
  for (std::int32_t b = 1; b <= 3; ++b) Deliver(Ramp(192 * b, 1), Ramp(100 * b, 1), b);
  ASSERT_EQ(page_->LsCap()->dataCount(), 3 * 192);
  const double first = page_->LsCap()->data()->at(0)->key;
  const double last = page_->LsCap()->data()->at(3 * 192 - 1)->key;
  const QCPRange keys = page_->chtCap()->xAxis->range();
  EXPECT_LE(keys.lower, first);
  EXPECT_GE(keys.upper, last);
  EXPECT_LT(keys.size(), 10) << "following fits the half second of data, not the initial minute";
  const QCPRange difKeys = page_->chtCapDif()->xAxis->range();
  auto text = [](const QCPRange& r) {
    return QStringLiteral("[%1, %2]").arg(r.lower, 0, 'f', 3).arg(r.upper, 0, 'f', 3);
  };
  EXPECT_TRUE(difKeys == keys) << "the difference chart shows " << text(difKeys).toStdString()
                               << ", the capacitance chart " << text(keys).toStdString();
  for (QCustomPlot* chart : {page_->chtCap(), page_->chtCapDif()}) {
    const auto ticker = chart->xAxis->ticker().dynamicCast<QCPAxisTickerDateTime>();
    ASSERT_TRUE(ticker);
    EXPECT_EQ(ticker->dateTimeFormat().toStdString(), "hh:mm:ss.zzz");
  }
}

TEST_F(MonitorPageTest, PeriodChoiceTakesEffectAtTheNextStart) {
  Start();
  EXPECT_EQ(LastParamOf(cmd::StartMonitor), 1);

  page_->cbbMonitorPeriod()->setCurrentIndex(8);  // "10 s"
  emit page_->cbbMonitorPeriod()->activated(8);
  EXPECT_EQ(page_->MonitorPeriod(), 10000);
  const auto sentBefore = ctrl_.Commands().size();
  // A marker on the same connection: whatever the choice sent arrives before it.
  QCoreApplication::processEvents();
  drv_->QueryCapSelf();
  ASSERT_TRUE(ProcessEventsUntil([&] { return ctrl_.Commands().size() > sentBefore; }));
  const auto sent = ctrl_.Commands();
  EXPECT_EQ(sent.size(), sentBefore + 1) << "choosing a period must send nothing";
  EXPECT_EQ(sent[sentBefore].cmdId, cmd::QueryCapSelf) << "choosing a period must send nothing";

  Start();
  EXPECT_EQ(LastParamOf(cmd::StartMonitor), 10000);

  // Text typed into the box is no item: 1 ms.
  page_->cbbMonitorPeriod()->lineEdit()->selectAll();
  QTest::keyClicks(page_->cbbMonitorPeriod()->lineEdit(), "5 ms");
  EXPECT_EQ(page_->MonitorPeriod(), 1);
  Start();
  EXPECT_EQ(LastParamOf(cmd::StartMonitor), 1);
}

TEST(MonitorPeriodForItem, EveryItemAndTypedText) {
  const std::array<int, 9> expected = {1, 10, 20, 25, 30, 50, 100, 1000, 10000};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(MonitorPeriodForItem(i), expected[static_cast<std::size_t>(i)]);
  EXPECT_EQ(MonitorPeriodForItem(-1), 1);
  EXPECT_EQ(MonitorPeriodForItem(9), 1);
}

TEST_F(MonitorPageTest, ItemTextsAreExact) {
  const QStringList expected = {"1 ms", "10 ms", "20ms", "25ms", "30ms", "50ms", "100 ms ", "1 s", "10 s"};
  QStringList items;
  for (int i = 0; i < page_->cbbMonitorPeriod()->count(); ++i) items << page_->cbbMonitorPeriod()->itemText(i);
  EXPECT_EQ(items, expected);
  EXPECT_EQ(page_->cbbMonitorPeriod()->currentText(), "1 ms");
  EXPECT_EQ(page_->MonitorPeriod(), 1);
}

TEST_F(MonitorPageTest, StopButtonSendsStopAndKeepsThePlot) {
  Start();
  Deliver(Ramp(0, 1), Ramp(0, 1), 0);
  Deliver(Ramp(192, 1), Ramp(0, 1), 0);
  const int stops = ctrl_.CountOf(cmd::StopMonitor);
  QTest::mouseClick(page_->btnStopMonitor(), Qt::LeftButton);
  EXPECT_TRUE(ctrl_.WaitForCount(cmd::StopMonitor, stops + 1));
  EXPECT_EQ(page_->LsCap()->dataCount(), 192);
}

TEST_F(MonitorPageTest, LeavingThePageSendsStop) {
  const int stops = ctrl_.CountOf(cmd::StopMonitor);
  Start();
  page_.reset();
  EXPECT_TRUE(ctrl_.WaitForCount(cmd::StopMonitor, stops + 1));
}

// Blocks handed over faster than the UI thread runs are all plotted, in
// arrival order, and the sample limit sends stop every second until a new start.
TEST_F(MonitorPageTest, BlocksQueuedInOrderAndSampleLimitRepeatsStop) {
  Start();
  constexpr int Blocks = TFrmHaldenMonitor::MaxSamples / 192 + 2;  // one more than the limit needs
  for (int b = 0; b < Blocks; ++b) {
    TMonitorFrame frame{};
    for (std::size_t i = 0; i < MonitorSamples; ++i) {
      WriteU32(frame.data() + MonitorTimeOffset + 4 * i,
               static_cast<std::uint32_t>(b * 192 + static_cast<int>(i)));
      WriteU32(frame.data() + MonitorCapOffset + 4 * i, static_cast<std::uint32_t>(b));
    }
    WriteU32(frame.data() + MonitorDiffOffset, static_cast<std::uint32_t>(b));
    TFrmHaldenMonitorTestAccess::PostBlock(*page_, frame);
  }
  ASSERT_TRUE(ProcessEventsUntil([&] { return page_->BlockCount() == Blocks; }));
  EXPECT_EQ(page_->SampleCount(), (Blocks - 1) * 192);
  EXPECT_GE(page_->SampleCount(), TFrmHaldenMonitor::MaxSamples);
  // Block b is plotted at the point b - 1 of the second chart with its own value.
  ASSERT_EQ(page_->LsCapDif()->dataCount(), Blocks - 1);
  for (int k = 0; k < Blocks - 1; ++k) EXPECT_EQ(page_->LsCapDif()->data()->at(k)->value, k + 1);

  const int stops = ctrl_.CountOf(cmd::StopMonitor);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(ProcessEventsUntil([&] { return ctrl_.CountOf(cmd::StopMonitor) >= stops + 2; }, 15s));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 900ms) << "stop is repeated once a second";

  // A controller that sends on past the stops: its blocks are taken and
  // dropped, nothing more is plotted.
  const int plotted = page_->LsCap()->dataCount();
  for (int b = Blocks; b < Blocks + 100; ++b) {
    TMonitorFrame frame{};
    for (std::size_t i = 0; i < MonitorSamples; ++i)
      WriteU32(frame.data() + MonitorTimeOffset + 4 * i, static_cast<std::uint32_t>(b * 192 + static_cast<int>(i)));
    TFrmHaldenMonitorTestAccess::PostBlock(*page_, frame);
  }
  ASSERT_TRUE(ProcessEventsUntil([&] { return page_->BlockCount() == Blocks + 100; }));
  EXPECT_EQ(page_->SampleCount(), (Blocks - 1) * 192);
  EXPECT_EQ(page_->LsCap()->dataCount(), plotted) << "blocks beyond the limit were plotted";
  EXPECT_EQ(page_->LsCapDif()->dataCount(), Blocks - 1);

  Start();
  EXPECT_EQ(page_->SampleCount(), 0);
}

// At the limit the run stops and the page and the log say so; a rolling run
// goes on until stopped and keeps the latest MaxSamples samples.
TEST_F(MonitorPageTest, AtTheLimitARunStopsAndSaysSoOrRollsOn) {
  for (const bool rolling : {false, true}) {
    SCOPED_TRACE(rolling ? "rolling" : "stopping");
    std::vector<std::string> logged;
    std::mutex loggedMutex;
    const TScopedLogSink sink([&](TLogLevel, const std::string& line) {
      std::lock_guard lock(loggedMutex);
      logged.push_back(line);
    });
    page_->chkRolling()->setChecked(rolling);
    Start();
    constexpr int Blocks = 2 * (TFrmHaldenMonitor::MaxSamples / 192) + 3;
    for (int b = 0; b < Blocks; ++b) {
      TMonitorFrame frame{};
      for (std::size_t i = 0; i < MonitorSamples; ++i) {
        WriteU32(frame.data() + MonitorTimeOffset + 4 * i, static_cast<std::uint32_t>(b * 192 + static_cast<int>(i)));
        WriteU32(frame.data() + MonitorCapOffset + 4 * i, static_cast<std::uint32_t>(b));
      }
      TFrmHaldenMonitorTestAccess::PostBlock(*page_, frame);
    }
    ASSERT_TRUE(ProcessEventsUntil([&] { return page_->BlockCount() == Blocks; }));
    if (rolling) {
      EXPECT_EQ(page_->SampleCount(), (Blocks - 1) * 192) << "every sample counts";
    } else {
      // The block that reaches the limit is the last one plotted.
      EXPECT_GE(page_->SampleCount(), TFrmHaldenMonitor::MaxSamples);
      EXPECT_LT(page_->SampleCount(), TFrmHaldenMonitor::MaxSamples + 192);
    }
    const int stops = ctrl_.CountOf(cmd::StopMonitor);
    page_->tmr1Timer();
    page_->tmr1Timer();
    // The operator's stop is the witness: whatever the ticks sent came before it.
    QTest::mouseClick(page_->btnStopMonitor(), Qt::LeftButton);
    const int expectedStops = stops + (rolling ? 1 : 3);
    ASSERT_TRUE(ctrl_.WaitForCount(cmd::StopMonitor, expectedStops));
    EXPECT_EQ(ctrl_.CountOf(cmd::StopMonitor), expectedStops);
    const QString note = QStringLiteral("已达 36000 点上限，采样已停止");
    EXPECT_EQ(page_->LimitReached(), !rolling);
    EXPECT_EQ(page_->lblLinkNote()->text() == note, !rolling);
    {
      std::lock_guard lock(loggedMutex);
      const auto said = std::count(logged.begin(), logged.end(), ToLogText(QStringLiteral("HaldenApp: ") + note));
      EXPECT_EQ(said, rolling ? 0 : 1) << "said once, though stop is repeated";
    }
    if (rolling) {
      ASSERT_EQ(page_->LsCap()->dataCount(), TFrmHaldenMonitor::MaxSamples);
      const double firstKept = page_->LsCap()->data()->at(0)->key;
      EXPECT_EQ(page_->LsCap()->data()->at(0)->value, (Blocks - 1) - TFrmHaldenMonitor::MaxSamples / 192)
          << "the latest samples stay";
      EXPECT_GE(page_->LsCapDif()->data()->at(0)->key, firstKept);
    } else {
      EXPECT_EQ(page_->LsCap()->dataCount(), page_->SampleCount()) << "nothing past the limit is plotted";
    }
  }
}

// The main window's page switcher: leaving the monitor stops the sampling,
// and coming back shows a fresh page with period 1 ms.
TEST(MonitorPageInWindow, LeavingStopsSamplingAndReturningStartsAfresh) {
  test::QtApp();
  TPageTestController ctrl;
  TfrmHaldenRem window(LinkOnlyDriverConfig("127.0.0.1", ctrl.Port()));
  window.show();
  ASSERT_TRUE(WaitUntilLinked(window.Driver(), ctrl));

  QTest::mouseClick(window.btnMonitorFrm(), Qt::LeftButton);
  auto* monitor = qobject_cast<TFrmHaldenMonitor*>(window.Page(TfrmHaldenRem::TPage::Monitor));
  ASSERT_NE(monitor, nullptr);
  monitor->cbbMonitorPeriod()->setCurrentIndex(1);  // "10 ms"
  emit monitor->cbbMonitorPeriod()->activated(1);
  QTest::mouseClick(monitor->btnStartMonitor(), Qt::LeftButton);
  ASSERT_TRUE(ctrl.WaitForCount(cmd::StartMonitor, 1));
  const int stops = ctrl.CountOf(cmd::StopMonitor);

  QTest::mouseClick(window.btnCapPosFrm(), Qt::LeftButton);
  EXPECT_EQ(window.Page(TfrmHaldenRem::TPage::Monitor), nullptr);
  EXPECT_TRUE(ctrl.WaitForCount(cmd::StopMonitor, stops + 1));

  QTest::mouseClick(window.btnMonitorFrm(), Qt::LeftButton);
  monitor = qobject_cast<TFrmHaldenMonitor*>(window.Page(TfrmHaldenRem::TPage::Monitor));
  ASSERT_NE(monitor, nullptr);
  EXPECT_EQ(monitor->MonitorPeriod(), 1);
  EXPECT_EQ(monitor->cbbMonitorPeriod()->currentText(), "1 ms");
  EXPECT_EQ(monitor->LsCap()->dataCount(), 0);
  EXPECT_TRUE(monitor->lblMonitorCircles()->text().isEmpty());
}

// A run against the simulated controller survives a 1.3 s stall: the start
// goes out again on the new connection, samples flow again, the charts break
// at the gap and the page says that the link was lost.
TEST(MonitorPageInWindow, RunGoesOnAfterAReconnectWithAGapAndANote) {
  test::QtApp();
  sim::THaldenSimOptions options;
  options.port = 0;
  options.versionReportPeriodMs = 0;
  sim::THaldenSim sim(options);
  TfrmHaldenRem window(LinkOnlyDriverConfig("127.0.0.1", sim.Port()));
  window.show();
  ASSERT_TRUE(ProcessEventsUntil([&] { return window.Driver().IsConnected(); }));
  QTest::mouseClick(window.btnMonitorFrm(), Qt::LeftButton);
  auto* monitor = qobject_cast<TFrmHaldenMonitor*>(window.Page(TfrmHaldenRem::TPage::Monitor));
  ASSERT_NE(monitor, nullptr);
  ASSERT_EQ(monitor->MonitorPeriod(), 1);
  QTest::mouseClick(monitor->btnStartMonitor(), Qt::LeftButton);
  ASSERT_TRUE(
      ProcessEventsUntil([&] { return monitor->SampleCount() >= 2 * static_cast<int>(MonitorSamples); }));
  EXPECT_TRUE(monitor->lblLinkNote()->text().isEmpty());

  const auto connection = window.Driver().CommandConnection();
  sim.SetHung(true);
  // Hung until the driver has judged it so (about a second; longer on a
  // loaded machine): a controller that answers again before that is no gap.
  ASSERT_TRUE(ProcessEventsUntil([&] {
    return window.Driver().CommandStatus().state != TLinkState::Connected ||
           window.Driver().CommandConnection() != connection;
  }));
  sim.SetHung(false);
  ASSERT_TRUE(ProcessEventsUntil([&] { return window.Driver().CommandConnection() != connection; }));
  const int before = monitor->SampleCount();
  EXPECT_TRUE(ProcessEventsUntil([&] {
    return monitor->SampleCount() >= before + 2 * static_cast<int>(MonitorSamples);
  })) << "the run stopped at the reconnect";
  EXPECT_EQ(sim.Stats().monitorPeriodMs, 1) << "started again with the same period";
  EXPECT_GE(monitor->LinkGaps(), 1);
  EXPECT_FALSE(monitor->lblLinkNote()->text().isEmpty()) << "the operator cannot see that the link was lost";
  EXPECT_TRUE(monitor->lblLinkNote()->isVisible());

  // One break (NaN) per gap in both charts, between segments that keep time
  // order, and in the saved samples only as its time.
  int breaks = 0;
  double lastKey = 0;
  for (auto it = monitor->LsCap()->data()->constBegin(); it != monitor->LsCap()->data()->constEnd(); ++it) {
    if (std::isnan(it->value)) ++breaks;
    EXPECT_GE(it->key, lastKey);
    lastKey = it->key;
  }
  EXPECT_EQ(breaks, monitor->LinkGaps());
  int differenceBreaks = 0;
  for (auto it = monitor->LsCapDif()->data()->constBegin(); it != monitor->LsCapDif()->data()->constEnd();
       ++it)
    differenceBreaks += std::isnan(it->value) ? 1 : 0;
  EXPECT_EQ(differenceBreaks, monitor->LinkGaps());
  const QByteArray csv = monitor->SamplesCsv();
  EXPECT_FALSE(csv.contains("nan")) << "a break is not a sample";
  // The header, each sample, and each gap as its time with empty fields.
  EXPECT_EQ(csv.count('\n'), monitor->SampleCount() + 1 + monitor->LinkGaps());
}

// Typed text is the operator's: never completed to an item, also when the
// focus leaves the box.
TEST_F(MonitorPageTest, TypedPeriodIsNotCompletedToAnItem) {
  page_->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(page_.get()));
  page_->cbbMonitorPeriod()->setFocus();
  page_->cbbMonitorPeriod()->lineEdit()->selectAll();
  QTest::keyClicks(page_->cbbMonitorPeriod()->lineEdit(), "2");
  page_->btnStartMonitor()->setFocus();
  QApplication::processEvents();
  EXPECT_EQ(page_->cbbMonitorPeriod()->currentText(), "2");
  EXPECT_EQ(page_->MonitorPeriod(), 1);
  Start();
  EXPECT_EQ(LastParamOf(cmd::StartMonitor), 1) << "a typed 2 is no 20 ms";
}

// A block queued before a start belongs to the run before it: it must not
// become the new run's time origin.
TEST_F(MonitorPageTest, BlocksOfAnEarlierRunAreDropped) {
  Start();
  TMonitorFrame old{};
  for (std::size_t i = 0; i < MonitorSamples; ++i)
    WriteU32(old.data() + MonitorTimeOffset + 4 * i, static_cast<std::uint32_t>(100 + i));
  TFrmHaldenMonitorTestAccess::PostBlock(*page_, old);  // still queued when the next start comes
  Start();
  Deliver(Ramp(9000, 1), Ramp(0, 1), 1);
  EXPECT_EQ(page_->BlockCount(), 1) << "the earlier run's block was counted";
  Deliver(Ramp(9192, 1), Ramp(0, 1), 2);
  ASSERT_EQ(page_->LsCap()->dataCount(), 192);
  EXPECT_NEAR(page_->LsCap()->data()->at(191)->key - page_->LsCap()->data()->at(0)->key, 0.191, 1e-6);
}

// A block filed while no monitor page existed is nobody's: a new page
// starts at zero.
TEST_F(MonitorPageTest, ABlockFiledBetweenPagesIsNotCounted) {
  page_.reset();
  ctrl_.SendMonitorBlock(Ramp(0, 1), Ramp(0, 1), 0);
  ASSERT_TRUE(ProcessEventsUntil([&] { return drv_->Buffers().MonitorFrameReady.Count() == 1; }));
  page_ = std::make_unique<TFrmHaldenMonitor>(*drv_);
  // The page took the block's signal before its thread could wait on it...
  EXPECT_EQ(drv_->Buffers().MonitorFrameReady.Count(), 0);
  QCoreApplication::sendPostedEvents(page_.get());
  EXPECT_EQ(page_->BlockCount(), 0);
  // ...and counts the blocks that come now, the first as its first.
  Deliver(Ramp(0, 1), Ramp(0, 1), 0);
  EXPECT_EQ(page_->BlockCount(), 1);
}

TEST(IsoLocalTime, MillisecondsAndTheOffsetFromUtc) {
  const double seconds = 1765000000.25;
  const QString text = IsoLocalTime(seconds);
  EXPECT_TRUE(QRegularExpression(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.250[+-]\d\d:\d\d$)").match(text).hasMatch())
      << text.toStdString();
  EXPECT_EQ(QDateTime::fromString(text, Qt::ISODateWithMs).toMSecsSinceEpoch(), 1765000000250);
}

TEST_F(MonitorPageTest, SavesTheSamplesAsCsvAndKeepsThemWhenTheFileFails) {
  Start();
  Deliver(Ramp(5000, 1), Ramp(100, 1), 7);
  Deliver(Ramp(5192, 1), Ramp(300, 2), 8);
  Deliver(Ramp(5384, 1), Ramp(-5, 1), 9);
  const QStringList lines = QString::fromUtf8(page_->SamplesCsv()).split('\n', Qt::SkipEmptyParts);
  ASSERT_EQ(lines.size(), 1 + 384);
  EXPECT_EQ(lines[0], "time,capacitance,difference");
  const auto key = [&](int i) { return page_->LsCap()->data()->at(i)->key; };
  EXPECT_EQ(lines[1], IsoLocalTime(key(0)) + ",300,8");
  EXPECT_EQ(lines[2], IsoLocalTime(key(1)) + ",302,");
  EXPECT_EQ(lines[193], IsoLocalTime(key(192)) + ",-5,9");
  EXPECT_EQ(lines[384], IsoLocalTime(key(383)) + ",186,");

  QTemporaryDir dir;
  const QString path = dir.filePath("samples.csv");
  ASSERT_TRUE(page_->SaveSamples(path));
  QFile saved(path);
  ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
  EXPECT_EQ(saved.readAll(), page_->SamplesCsv());

  const QString unwritable = dir.filePath("no-such-folder/samples.csv");
  bool savedAnyway = true;
  const QString message = RunAndCloseMessageBox([&] { savedAnyway = page_->SaveSamples(unwritable); });
  EXPECT_FALSE(savedAnyway);
  EXPECT_TRUE(message.contains("samples.csv")) << message.toStdString();
  EXPECT_EQ(page_->LsCap()->dataCount(), 384) << "nothing measured is lost";
}

TEST_F(MonitorPageTest, SavesBothChartsAsPngOrPdf) {
  Start();
  Deliver(Ramp(0, 1), Ramp(0, 1), 0);
  Deliver(Ramp(192, 1), Ramp(0, 1), 3);
  QTemporaryDir dir;
  ASSERT_TRUE(page_->SaveCharts(dir.filePath("run.png")));
  EXPECT_FALSE(QImage(dir.filePath("run.png")).isNull());
  EXPECT_FALSE(QImage(dir.filePath("run-difference.png")).isNull());
  ASSERT_TRUE(page_->SaveCharts(dir.filePath("run.pdf")));
  for (const char* name : {"run.pdf", "run-difference.pdf"}) {
    QFile pdf(dir.filePath(name));
    ASSERT_TRUE(pdf.open(QIODevice::ReadOnly)) << name;
    EXPECT_TRUE(pdf.read(5) == "%PDF-") << name;
  }
  EXPECT_FALSE(page_->chtCap()->xAxis->label().isEmpty());
  EXPECT_FALSE(page_->chtCapDif()->yAxis->label().isEmpty());
  const QString message =
      RunAndCloseMessageBox([&] { EXPECT_FALSE(page_->SaveCharts(dir.filePath("gone/run.png"))); });
  EXPECT_FALSE(message.isEmpty());
}

// ------------------------------------------------------------ calibration page

class CapPosPageTest : public OnePageTest<TFrmHaldenCapPos> {
 protected:
  void Choose(int item) {
    page_->cbbPercnet()->setCurrentIndex(item);
    emit page_->cbbPercnet()->activated(item);
  }
  // Clicks the read button and waits until the page has shown what the
  // driver holds; the text of a message box shown meanwhile, closed.
  QString ReadTables() {
    QSignalSpy read(page_.get(), &TFrmHaldenCapPos::TablesRead);
    return RunAndCloseMessageBox([&] {
      QTest::mouseClick(page_->btnCapPos(), Qt::LeftButton);
      EXPECT_TRUE(read.wait(10000)) << "the read never ended";
    });
  }
  std::vector<std::pair<double, double>> Bars() const {
    std::vector<std::pair<double, double>> bars;
    for (auto it = page_->BsCapPos()->data()->constBegin(); it != page_->BsCapPos()->data()->constEnd(); ++it)
      bars.emplace_back(it->key, it->value);
    return bars;
  }
};

// A falling curve over 300 points 50 um apart, then empty entries.
struct TCurve {
  std::vector<std::int32_t> pos, cap;
};
TCurve FallingCurve() {
  TCurve c;
  for (int i = 0; i < 300; ++i) {
    c.pos.push_back(i * 50);
    c.cap.push_back(30000 - i * 80 + (i % 3));
  }
  return c;
}

TEST_F(CapPosPageTest, DrawsTheFirst192PointsAndTheTwoValues) {
  const TCurve curve = FallingCurve();
  LoadCalibration(curve.pos, curve.cap, 4321, 24000);
  const auto sentBefore = ctrl_.Commands().size();
  const QString message = ReadTables();
  EXPECT_TRUE(message.isEmpty()) << message.toStdString();
  const auto sent = ctrl_.Commands();
  ASSERT_EQ(sent.size(), sentBefore + 3);
  EXPECT_EQ(sent[sentBefore].cmdId, cmd::QueryCaliCap);
  EXPECT_EQ(sent[sentBefore + 1].cmdId, cmd::QueryCaliPos);
  EXPECT_EQ(sent[sentBefore + 2].cmdId, cmd::QueryCapSelf);
  ASSERT_EQ(page_->LsCapPos()->dataCount(), TFrmHaldenCapPos::CurvePoints);
  for (int i : {0, 1, 100, 191}) {
    EXPECT_EQ(page_->LsCapPos()->data()->at(i)->key, curve.pos[static_cast<std::size_t>(i)]);
    EXPECT_EQ(page_->LsCapPos()->data()->at(i)->value, curve.cap[static_cast<std::size_t>(i)]);
  }
  EXPECT_EQ(page_->BsCapPos()->dataCount(), 0);
  EXPECT_EQ(page_->edtCapSelf()->text(), "4321");
  EXPECT_EQ(page_->edtCapRange()->text(), "24000");
}

// The read runs from timers, so the window can take a second click while it
// is under way: that click starts nothing. A read after the end (the
// witness) sends the three queries again.
TEST_F(CapPosPageTest, AClickDuringAReadIsNotASecondRead) {
  const TCurve curve = FallingCurve();
  LoadCalibration(curve.pos, curve.cap, 4321, 24000);
  const auto sentBefore = ctrl_.Commands().size();
  QSignalSpy read(page_.get(), &TFrmHaldenCapPos::TablesRead);
  RunAndCloseMessageBox([&] {
    QTest::mouseClick(page_->btnCapPos(), Qt::LeftButton);
    QTest::mouseClick(page_->btnCapPos(), Qt::LeftButton);
    EXPECT_TRUE(read.wait(10000)) << "the read never ended";
  });
  ReadTables();
  EXPECT_EQ(read.count(), 2);
  ASSERT_TRUE(test::ProcessEventsUntil([&] { return ctrl_.Commands().size() >= sentBefore + 6; }));
  const auto sent = ctrl_.Commands();
  ASSERT_EQ(sent.size(), sentBefore + 6);
  for (std::size_t n = 0; n < 2; ++n) {
    EXPECT_EQ(sent[sentBefore + 3 * n].cmdId, cmd::QueryCaliCap) << n;
    EXPECT_EQ(sent[sentBefore + 3 * n + 1].cmdId, cmd::QueryCaliPos) << n;
    EXPECT_EQ(sent[sentBefore + 3 * n + 2].cmdId, cmd::QueryCapSelf) << n;
  }
  EXPECT_EQ(page_->LsCapPos()->dataCount(), TFrmHaldenCapPos::CurvePoints);
}

TEST_F(CapPosPageTest, LossBarsForChosenAndTypedSteps) {
  // The worked table: bars of 30 % at 0 mm and 45 % at 1 mm for 1 mm steps.
  LoadCalibration({0, 200, 400, 600, 1000, 1400, 2100}, {10000, 9900, 9700, 9500, 9100, 8800, 8100}, 5, 2000);
  ReadTables();
  ASSERT_GT(page_->LsCapPos()->dataCount(), 0);

  Choose(0);  // "1mm"
  EXPECT_EQ(page_->LsCapPos()->dataCount(), 0) << "the curve makes way for the bars";
  const std::vector<std::pair<double, double>> oneMm = {{0, 30.0}, {1, 45.0}};
  EXPECT_EQ(Bars(), oneMm);

  page_->cbbPercnet()->lineEdit()->selectAll();
  QTest::keyClicks(page_->cbbPercnet()->lineEdit(), "3mm");  // typed: 2 mm steps
  const std::vector<std::pair<double, double>> twoMm = {{0, 75.0}};
  EXPECT_EQ(Bars(), twoMm);

  Choose(3);  // "10mm": the table ends below 10 mm
  EXPECT_TRUE(Bars().empty());

  // The next read clears the bars and draws the curve again.
  ReadTables();
  EXPECT_EQ(page_->BsCapPos()->dataCount(), 0);
  EXPECT_GT(page_->LsCapPos()->dataCount(), 0);
}

TEST_F(CapPosPageTest, ZeroRangeShowsTheMessage) {
  const TCurve curve = FallingCurve();
  LoadCalibration(curve.pos, curve.cap, 4321, 24000);
  ReadTables();
  ASSERT_EQ(page_->LsCapPos()->dataCount(), TFrmHaldenCapPos::CurvePoints);

  LoadCalibration(curve.pos, curve.cap, 4321, 0);
  // The step box tests the range first: the message, and the curve stays.
  EXPECT_EQ(RunAndCloseMessageBox([&] { Choose(0); }), "未进行电容标定");
  EXPECT_EQ(page_->LsCapPos()->dataCount(), TFrmHaldenCapPos::CurvePoints);

  // The read clears first: the message, an empty chart, the edits unchanged.
  EXPECT_EQ(ReadTables(),
            "未进行电容标定");
  EXPECT_EQ(page_->LsCapPos()->dataCount(), 0);
  EXPECT_EQ(page_->edtCapSelf()->text(), "4321");
  EXPECT_EQ(page_->edtCapRange()->text(), "24000");
}

TEST_F(CapPosPageTest, TypedStepIsNotCompletedToAnItem) {
  LoadCalibration({0, 200, 400, 600, 1000, 1400, 2100, 4500}, {10000, 9900, 9700, 9500, 9100, 8800, 8100, 6000}, 5,
                  2000);
  page_->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(page_.get()));
  page_->cbbPercnet()->setFocus();
  page_->cbbPercnet()->lineEdit()->selectAll();
  QTest::keyClicks(page_->cbbPercnet()->lineEdit(), "4");
  page_->btnCapPos()->setFocus();
  QApplication::processEvents();
  EXPECT_EQ(page_->cbbPercnet()->currentText(), "4");
  std::vector<std::pair<double, double>> expected;
  for (const TCapLossBar& bar :
       ComputeCapLossPerStep(std::vector<std::int32_t>{0, 200, 400, 600, 1000, 1400, 2100, 4500},
                             std::vector<std::int32_t>{10000, 9900, 9700, 9500, 9100, 8800, 8100, 6000}, 2, 2000))
    expected.emplace_back(bar.stepStartMm, bar.lossPercent);
  EXPECT_EQ(Bars(), expected) << "a typed 4 draws 2 mm steps";
}

TEST_F(CapPosPageTest, SavesTheTableAsCsvAndTheChart) {
  LoadCalibration({0, 200, 400}, {10000, 9900, 9700}, 5, 2000);
  ReadTables();
  const QStringList lines = QString::fromUtf8(page_->TableCsv()).split('\n', Qt::SkipEmptyParts);
  ASSERT_EQ(lines.size(), 1 + static_cast<int>(CaliTableEntries));
  EXPECT_EQ(lines[0], QString::fromUtf8("index,position (µm),capacitance"));
  EXPECT_EQ(lines[1], "0,0,10000");
  EXPECT_EQ(lines[3], "2,400,9700");
  EXPECT_EQ(lines[4], "3,0,0");

  QTemporaryDir dir;
  ASSERT_TRUE(page_->SaveTable(dir.filePath("table.csv")));
  QFile saved(dir.filePath("table.csv"));
  ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
  EXPECT_EQ(saved.readAll(), page_->TableCsv());
  ASSERT_TRUE(page_->SaveChartAs(dir.filePath("curve.png")));
  EXPECT_FALSE(QImage(dir.filePath("curve.png")).isNull());
  EXPECT_FALSE(page_->chtCapPos()->xAxis->label().isEmpty());

  const QString message =
      RunAndCloseMessageBox([&] { EXPECT_FALSE(page_->SaveTable(dir.filePath("gone/table.csv"))); });
  EXPECT_TRUE(message.contains("table.csv")) << message.toStdString();
  EXPECT_EQ(page_->LsCapPos()->dataCount(), TFrmHaldenCapPos::CurvePoints) << "the curve stays";
}

TEST_F(CapPosPageTest, StepItemsAndInitialText) {
  QStringList items;
  for (int i = 0; i < page_->cbbPercnet()->count(); ++i) items << page_->cbbPercnet()->itemText(i);
  EXPECT_EQ(items, QStringList({"1mm", "2mm", "4mm", "10mm"}));
  EXPECT_EQ(page_->cbbPercnet()->currentText(), "百分比");
  EXPECT_TRUE(page_->edtCapSelf()->text().isEmpty());
}

}  // namespace
}  // namespace halden
