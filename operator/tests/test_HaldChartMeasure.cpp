// Statistics between the cursors, lines between points, and the monitor's
// two charts at the same pixels per second.
#include <gtest/gtest.h>

#include <QAction>
#include <QFile>
#include <QTemporaryDir>
#include <cmath>
#include <limits>
#include <memory>

#include "HaldChartMeasure.h"
#include "HaldChartTools.h"
#include "HaldenCapPos.h"
#include "HaldenMonitor.h"
#include "QtTestApp.h"
#include "calibration_table_fixture.h"
#include "link_test_support.h"
#include "monitor_page_fixture.h"
#include "qcustomplot.h"

using namespace halden;
using test::ProcessEventsUntil;

namespace {

TEST(StatsBetween, CountsTheSamplesBetweenBothEndsAndSkipsGaps) {
  test::QtApp();
  QCustomPlot chart;
  QCPGraph* graph = chart.addGraph();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // 2, 4, 4, 4, 5, 5, 7, 9: mean 5, standard deviation 2; a gap among them.
  const QVector<double> keys{0, 1, 2, 3, 3.5, 4, 5, 6, 7, 8};
  const QVector<double> values{100, 2, 4, 4, nan, 4, 5, 5, 7, 9};
  graph->setData(keys, values, true);
  struct Case {
    double from, to;
    int count;
    double min, max, mean, deviation;
  };
  const Case cases[] = {
      {1, 8, 8, 2, 9, 5, 2},
      {8, 1, 8, 2, 9, 5, 2},          // B before A
      {2.5, 3.7, 1, 4, 4, 4, 0},      // one sample; the gap is none
      {0, 0, 1, 100, 100, 100, 0},
  };
  for (const Case& c : cases) {
    const auto stats = StatsBetween(*graph, c.from, c.to);
    ASSERT_TRUE(stats) << c.from << ".." << c.to;
    EXPECT_EQ(stats->count, c.count);
    EXPECT_EQ(stats->min, c.min);
    EXPECT_EQ(stats->max, c.max);
    EXPECT_NEAR(stats->mean, c.mean, 1e-12);
    EXPECT_NEAR(stats->standardDeviation, c.deviation, 1e-12);
  }
  EXPECT_FALSE(StatsBetween(*graph, 3.4, 3.6)) << "only the gap lies there";
  EXPECT_FALSE(StatsBetween(*graph, 20, 30));
}

class MonitorMeasureTest : public MonitorPageTest {
 protected:
  void SetUp() override {
    MonitorPageTest::SetUp();
    for (int b = 0; b <= 5; ++b) {
      TMonitorFrame frame{};
      for (std::size_t i = 0; i < MonitorSamples; ++i) {
        const int sample = b * 192 + static_cast<int>(i);
        WriteU32(frame.data() + MonitorTimeOffset + 4 * i, static_cast<std::uint32_t>(sample));
        // Values of very different widths for the two charts' labels.
        WriteU32(frame.data() + MonitorCapOffset + 4 * i, static_cast<std::uint32_t>(1000000 + sample % 10));
      }
      WriteU32(frame.data() + MonitorDiffOffset, static_cast<std::uint32_t>(b));
      Deliver(frame);
    }
  }
};

TEST_F(MonitorMeasureTest, CursorsAAndBGiveTheStatisticsOfTheSamplesBetween) {
  THaldChartTools& tools = *page_->CapTools();
  EXPECT_TRUE(page_->CapMeasure()->StatsText().isEmpty());
  const auto data = page_->LsCap()->data();
  ASSERT_TRUE(tools.PlaceCursor(TChartCursor::A, data->at(10)->key));
  EXPECT_TRUE(page_->CapMeasure()->StatsText().isEmpty()) << "one cursor is no span";
  ASSERT_TRUE(tools.PlaceCursor(TChartCursor::B, data->at(29)->key));
  // Samples 10..29: values 0..9 twice over 1000000.
  EXPECT_EQ(page_->CapMeasure()->StatsText(),
            QString::fromUtf8("电容 A–B：20 点，最小 1000000，最大 1000009，平均 1000004.50，标准差 2.87"));
  tools.ClearCursors();
  EXPECT_TRUE(page_->CapMeasure()->StatsText().isEmpty());
}

TEST_F(MonitorMeasureTest, LinesBetweenPointsOnRequest) {
  EXPECT_EQ(page_->LsCap()->lineStyle(), QCPGraph::lsNone) << "points alone, as the form has them";
  EXPECT_TRUE(page_->CapTools()->MenuActions().contains(page_->CapMeasure()->actLines()));
  page_->CapMeasure()->actLines()->trigger();
  EXPECT_EQ(page_->LsCap()->lineStyle(), QCPGraph::lsLine);
  page_->CapMeasure()->actLines()->trigger();
  EXPECT_EQ(page_->LsCap()->lineStyle(), QCPGraph::lsNone);
}

// The charts show the same times; a second is as many pixels wide on both,
// whatever width the value labels of each take.
TEST_F(MonitorMeasureTest, BothChartsGiveASecondTheSameWidth) {
  QCustomPlot* upper = page_->chtCap();
  QCustomPlot* lower = page_->chtCapDif();
  auto pixelsPerSecond = [](QCustomPlot* chart) {
    const QCPRange keys = chart->xAxis->range();
    return (chart->xAxis->coordToPixel(keys.upper) - chart->xAxis->coordToPixel(keys.lower)) / keys.size();
  };
  ASSERT_TRUE(ProcessEventsUntil([&] {
    upper->replot();
    lower->replot();
    return upper->axisRect()->left() == lower->axisRect()->left() &&
           upper->axisRect()->width() == lower->axisRect()->width();
  }));
  EXPECT_EQ(upper->xAxis->range(), lower->xAxis->range());
  EXPECT_DOUBLE_EQ(pixelsPerSecond(upper), pixelsPerSecond(lower));
}

// Streaming keeps the whole run in the file, line for line as the page saves
// it, a gap included; a write that fails ends the stream with a note, and
// the run goes on.
TEST_F(MonitorMeasureTest, StreamsEveryBlockToCsvAsThePageSavesIt) {
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("run.csv"));
  page_->btnStartMonitorClick();
  ASSERT_TRUE(page_->StreamSamplesTo(path));
  EXPECT_TRUE(page_->actStreamSamples()->isChecked());
  auto deliver = [this](int from, int blocks, std::uint64_t connection) {
    const int before = page_->BlockCount();
    for (int b = from; b < from + blocks; ++b) {
      TMonitorFrame frame{};
      for (std::size_t i = 0; i < MonitorSamples; ++i) {
        WriteU32(frame.data() + MonitorTimeOffset + 4 * i, static_cast<std::uint32_t>(b * 192 + static_cast<int>(i)));
        WriteU32(frame.data() + MonitorCapOffset + 4 * i, static_cast<std::uint32_t>(b * 7 + static_cast<int>(i)));
      }
      WriteU32(frame.data() + MonitorDiffOffset, static_cast<std::uint32_t>(b));
      TFrmHaldenMonitorTestAccess::PostBlock(*page_, frame, connection);
    }
    ASSERT_TRUE(ProcessEventsUntil([&] { return page_->BlockCount() == before + blocks; }));
  };
  const std::uint64_t connection = drv_->CommandConnection();
  deliver(0, 4, connection);
  deliver(10, 3, connection + 1);  // over a new connection: a gap in the run
  ASSERT_EQ(page_->LinkGaps(), 1);
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), page_->SamplesCsv()) << "the file as 保存数据 would write it";
  page_->StopStreaming();
  EXPECT_FALSE(page_->Streaming());

#ifndef _WIN32
  // A disk that is full takes not even the header: refused with the reason.
  bool streaming = true;
  const QString message =
      test::RunAndCloseMessageBox([&] { streaming = page_->StreamSamplesTo(QStringLiteral("/dev/full")); });
  EXPECT_FALSE(streaming);
  EXPECT_FALSE(page_->Streaming());
  EXPECT_FALSE(page_->actStreamSamples()->isChecked());
  EXPECT_TRUE(message.contains(QStringLiteral("/dev/full"))) << message.toStdString();
#endif
}

// On the calibration page the saved curve laid over the live one has its own line.
TEST(CapPosMeasure, StatisticsForTheCurveAndTheSavedOneOverIt) {
  test::QtApp();
  THaldenDrv drv(LinkOnlyDriverConfig("127.0.0.1", test::ClosedLoopbackPort()));
  TFrmHaldenCapPos page(drv);
  page.resize(731, 268);
  page.show();
  QTemporaryDir dir;
  auto writeTable = [&](const QString& name, int capBase) { return test::WriteCalibrationTable(dir, name, capBase); };
  ASSERT_TRUE(page.OpenTable(writeTable("before.csv", 9000)));
  ASSERT_TRUE(page.OverlayTable(writeTable("after.csv", 8000)));
  THaldChartTools& tools = *page.CurveTools();
  ASSERT_TRUE(tools.PlaceCursor(TChartCursor::A, 1000));
  ASSERT_TRUE(tools.PlaceCursor(TChartCursor::B, 1400));
  // Positions 1000..1400 µm: entries 10..14 of each curve.
  EXPECT_EQ(page.CurveMeasure()->StatsText(),
            QString::fromUtf8("曲线 A–B：5 点，最小 8958，最大 8970，平均 8964.00，标准差 4.24\n"
                              "已保存 A–B：5 点，最小 7958，最大 7970，平均 7964.00，标准差 4.24"));
}

}  // namespace
