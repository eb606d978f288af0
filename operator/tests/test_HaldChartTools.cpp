// Measuring on the charts, offscreen: cursors and their read-out from known
// samples, zoom with the wheel and a rectangle, following the latest data,
// a locked value range, pause keeping every sample, saving what is shown and
// opening a saved file again. The pages run on a driver whose controller
// never answers (a closed loopback port); blocks reach the monitor page
// through the same hand-over its worker uses.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDialogButtonBox>
#include <QFile>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTranslator>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>

#include "HaldChartFiles.h"
#include "HaldChartTools.h"
#include "HaldPageTools.h"
#include "HaldenApp.h"
#include "HaldenCapPos.h"
#include "HaldenMonitor.h"
#include "QtTestApp.h"
#include "calibration_table_fixture.h"
#include "link_test_support.h"
#include "monitor_page_fixture.h"
#include "qcustomplot.h"
#include "uHaldenDrv.h"

namespace halden {
namespace {

using test::RunAndCloseMessageBox;

using test::ProcessEventsUntil;
constexpr double Nan = std::numeric_limits<double>::quiet_NaN();

// A block as the controller sends it: sample i at firstMs + i ms with
// capacitance firstCap + step * i; the block's difference is diff.
TMonitorFrame MakeBlock(std::int32_t firstMs, std::int32_t firstCap, std::int32_t step, std::int32_t diff) {
  TMonitorFrame frame{};
  for (std::size_t i = 0; i < MonitorSamples; ++i) {
    const auto n = static_cast<std::int32_t>(i);
    WriteU32(frame.data() + MonitorTimeOffset + 4 * i, static_cast<std::uint32_t>(firstMs + n));
    WriteU32(frame.data() + MonitorCapOffset + 4 * i, static_cast<std::uint32_t>(firstCap + step * n));
  }
  WriteU32(frame.data() + MonitorDiffOffset, static_cast<std::uint32_t>(diff));
  return frame;
}

void SendMouse(QWidget* widget, QEvent::Type type, QPoint pos, Qt::MouseButtons buttons,
               Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
  const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
  QMouseEvent event(type, QPointF(pos), QPointF(widget->mapToGlobal(pos)), button, buttons, modifiers);
  QApplication::sendEvent(widget, &event);
}

// A press, a move in steps and a release, as a hand drags.
void Drag(QWidget* widget, QPoint from, QPoint to, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
  SendMouse(widget, QEvent::MouseButtonPress, from, Qt::LeftButton, modifiers);
  for (int step = 1; step <= 5; ++step)
    SendMouse(widget, QEvent::MouseMove, from + (to - from) * step / 5, Qt::LeftButton, modifiers);
  SendMouse(widget, QEvent::MouseButtonRelease, to, Qt::NoButton, modifiers);
}

void Wheel(QWidget* widget, QPoint pos, int angle) {
  QWheelEvent event(QPointF(pos), QPointF(widget->mapToGlobal(pos)), QPoint(), QPoint(0, angle), Qt::NoButton,
                    Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(widget, &event);
}

QStringList Lines(const QByteArray& csv) { return QString::fromUtf8(csv).split(u'\n', Qt::SkipEmptyParts); }

// ------------------------------------------------------------ nearest sample

TEST(NearestSample, SkipsGapsAndEndsAtTheData) {
  test::QtApp();
  QCustomPlot chart;
  QCPGraph* graph = chart.addGraph();
  graph->setData({0, 1, 2, 3, 4}, {10, 11, Nan, 13, 14});
  struct Case {
    double key;
    double expectKey;
  };
  for (const Case& c : {Case{-5, 0}, Case{0.4, 0}, Case{0.6, 1}, Case{1.9, 1}, Case{2.1, 3}, Case{2, 1},
                        Case{3.2, 3}, Case{99, 4}}) {
    const auto sample = NearestSample(*graph, c.key);
    ASSERT_TRUE(sample) << c.key;
    EXPECT_EQ(sample->key, c.expectKey) << "cursor at " << c.key;
    EXPECT_FALSE(std::isnan(sample->value));
  }
  graph->setData({5, 6}, {Nan, Nan});
  EXPECT_FALSE(NearestSample(*graph, 5)) << "a gap alone has no sample";
  graph->data()->clear();
  EXPECT_FALSE(NearestSample(*graph, 0));
}

// ------------------------------------------------------------ monitor page

class MonitorChartTest : public MonitorPageTest {
 protected:
  void SetUp() override {
    MonitorPageTest::SetUp();
    Deliver(0, 0, 0);  // fixes the time origin, plots nothing
  }

  THaldChartTools& Tools() { return *page_->CapTools(); }
  QCustomPlot* Chart() { return page_->chtCap(); }

  using MonitorPageTest::Deliver;
  void Deliver(std::int32_t firstMs, std::int32_t firstCap, std::int32_t step, std::int32_t diff = 5) {
    Deliver(MakeBlock(firstMs, firstCap, step, diff));
  }
  // Blocks 1..n after the origin block: sample j of the run (from 0) at 192 + j ms, value 1000 + j.
  void DeliverRamp(int blocks) {
    for (int b = 0; b < blocks; ++b) {
      const std::int32_t first = static_cast<std::int32_t>(nextBlock_ * MonitorSamples);
      Deliver(192 + first, 1000 + first, 1, 5 + nextBlock_);
      ++nextBlock_;
    }
  }

  double Key(int sample) const { return page_->LsCap()->data()->at(sample)->key; }
  // Lays the chart out, so pixels and keys convert as shown.
  QPoint PixelOf(double key) {
    Chart()->replot();
    return {static_cast<int>(std::lround(Chart()->xAxis->coordToPixel(key))), Chart()->axisRect()->center().y()};
  }

  int nextBlock_ = 0;
};

TEST_F(MonitorChartTest, ClicksPlaceTheCursorsAndTheReadOutGivesTheirSamplesAndDifferences) {
  DeliverRamp(2);
  ASSERT_EQ(page_->LsCap()->dataCount(), 384);
  // A click places A, Ctrl and a click B, each on the nearest sample.
  QTest::mouseClick(Chart(), Qt::LeftButton, Qt::NoModifier, PixelOf(Key(100)));
  QTest::mouseClick(Chart(), Qt::LeftButton, Qt::ControlModifier, PixelOf(Key(300)));
  const auto a = Tools().CursorSample(TChartCursor::A);
  const auto b = Tools().CursorSample(TChartCursor::B);
  ASSERT_TRUE(a && b);
  // One pixel spans a few samples at this width; the value is the sample's own.
  EXPECT_NEAR(a->key, Key(100), 0.004);
  EXPECT_NEAR(b->key, Key(300), 0.004);
  const int ia = static_cast<int>(std::lround((a->key - Key(0)) * 1000));
  const int ib = static_cast<int>(std::lround((b->key - Key(0)) * 1000));
  EXPECT_EQ(a->value, 1000 + ia);
  EXPECT_EQ(b->value, 1000 + ib);

  // Placed exactly, the read-out is known to the digit.
  Tools().PlaceCursor(TChartCursor::A, Key(10));
  Tools().PlaceCursor(TChartCursor::B, Key(260) + 0.0002);  // between samples: the nearer one
  const QStringList lines = Tools().ReadOut().split(u'\n');
  ASSERT_EQ(lines.size(), 3) << Tools().ReadOut().toStdString();
  const QString timeA = QDateTime::fromMSecsSinceEpoch(std::llround(Key(10) * 1000)).toString("hh:mm:ss.zzz");
  EXPECT_EQ(lines[0], QStringLiteral("A  %1   1010").arg(timeA));
  EXPECT_TRUE(lines[1].endsWith("   1260")) << lines[1].toStdString();
  EXPECT_EQ(lines[2], QString::fromUtf8("Δt 0.250 s   Δ电容 250"));

  // A press on a cursor's line drags that cursor, not the chart.
  const QCPRange keys = Chart()->xAxis->range();
  Drag(Chart(), PixelOf(Key(10)), PixelOf(Key(200)));
  EXPECT_NEAR(Tools().CursorSample(TChartCursor::A)->key, Key(200), 0.004);
  EXPECT_EQ(Chart()->xAxis->range(), keys) << "dragging a cursor must not pan";
  EXPECT_TRUE(Tools().FollowLatest());

  Tools().ClearCursors();
  EXPECT_TRUE(Tools().ReadOut().isEmpty());
  // A new run starts without cursors.
  Tools().PlaceCursor(TChartCursor::A, Key(5));
  page_->btnStartMonitorClick();
  EXPECT_FALSE(Tools().CursorSample(TChartCursor::A));
}

TEST_F(MonitorChartTest, ZoomAndPanStopFollowingUntilItIsChosenAgain) {
  DeliverRamp(2);
  EXPECT_TRUE(Tools().FollowLatest());
  EXPECT_GE(Chart()->xAxis->range().upper, Key(383)) << "following shows the newest sample";

  // The wheel zooms (the chart library's own zoom) and stops following.
  const double before = Chart()->xAxis->range().size();
  Wheel(Chart(), PixelOf(Key(200)), 120);
  EXPECT_LT(Chart()->xAxis->range().size(), before);
  EXPECT_FALSE(Tools().FollowLatest());
  EXPECT_FALSE(page_->CapTools()->actFollowLatest()->isChecked());
  const QCPRange zoomed = Chart()->xAxis->range();
  DeliverRamp(1);
  EXPECT_EQ(Chart()->xAxis->range(), zoomed) << "a zoom holds while data streams in";
  EXPECT_EQ(page_->chtCapDif()->xAxis->range(), zoomed) << "the difference chart shows the same times";

  // Chosen again, the newest data comes into view.
  page_->CapTools()->actFollowLatest()->trigger();
  EXPECT_TRUE(Tools().FollowLatest());
  DeliverRamp(1);
  EXPECT_GE(Chart()->xAxis->range().upper, Key(page_->LsCap()->dataCount() - 1));

  // A drag pans and stops following too.
  Drag(Chart(), PixelOf(Key(300)), PixelOf(Key(100)));
  EXPECT_FALSE(Tools().FollowLatest());

  // A rectangle drawn with Shift zooms to it.
  Tools().FitAll();
  EXPECT_TRUE(Tools().FollowLatest()) << "fit all returns to following";
  Drag(Chart(), PixelOf(Key(100)) - QPoint(0, 30), PixelOf(Key(200)) + QPoint(0, 30), Qt::ShiftModifier);
  EXPECT_FALSE(Tools().FollowLatest());
  EXPECT_NEAR(Chart()->xAxis->range().lower, Key(100), 0.01);
  EXPECT_NEAR(Chart()->xAxis->range().upper, Key(200), 0.01);
}

TEST_F(MonitorChartTest, LockYKeepsTheValuesWhileTheTimesFollow) {
  DeliverRamp(2);
  Tools().SetLockY(true);
  const QCPRange values = Chart()->yAxis->range();
  // Values far above the range: the times follow, the values stay.
  Deliver(192 + 2 * 192, 900000, 1);
  EXPECT_EQ(Chart()->yAxis->range(), values);
  EXPECT_GE(Chart()->xAxis->range().upper, Key(page_->LsCap()->dataCount() - 1));
  Wheel(Chart(), PixelOf(Key(100)), 120);
  EXPECT_EQ(Chart()->yAxis->range(), values) << "the wheel zooms only the times";
  Tools().SetLockY(false);
  Tools().FitAll();
  EXPECT_GT(Chart()->yAxis->range().upper, 900000);
}

TEST_F(MonitorChartTest, PauseHoldsTheViewAndKeepsEverySampleForResume) {
  DeliverRamp(1);
  Tools().SetPaused(true);
  const QCPRange keys = Chart()->xAxis->range();
  DeliverRamp(3);
  EXPECT_EQ(Chart()->xAxis->range(), keys) << "paused charts do not move";
  EXPECT_EQ(page_->LsCap()->dataCount(), 4 * 192) << "every sample is kept";
  EXPECT_EQ(Lines(page_->SamplesCsv()).size(), 1 + 4 * 192);
  EXPECT_TRUE(Tools().SourceMark().isEmpty());

  page_->CapTools()->actPause()->trigger();  // resume
  EXPECT_FALSE(Tools().Paused());
  EXPECT_GE(Chart()->xAxis->range().upper, Key(4 * 192 - 1)) << "resume shows all that came in";
  // In order, none lost: the values run 1000, 1001, ... without a hole.
  const auto data = page_->LsCap()->data();
  for (int i = 0; i < data->size(); ++i) ASSERT_EQ(data->at(i)->value, 1000 + i) << i;
}

TEST_F(MonitorChartTest, SavesTheVisibleRangeOrEverythingAndOpensItAgain) {
  DeliverRamp(3);
  // A gap in the run (the link was away) is a point without a value.
  page_->LsCap()->addData(Key(575) + 0.0005, Nan);
  QTemporaryDir dir;
  const QString all = dir.filePath("all.csv");
  const QString visible = dir.filePath("visible.csv");
  Chart()->xAxis->setRange(Key(100) - 0.0001, Key(199) + 0.0001);
  ASSERT_TRUE(page_->SaveSamples(visible, true));
  ASSERT_TRUE(page_->SaveSamples(all));

  QFile visibleFile(visible);
  ASSERT_TRUE(visibleFile.open(QIODevice::ReadOnly));
  const QStringList shown = Lines(visibleFile.readAll());
  ASSERT_EQ(shown.size(), 1 + 100);
  EXPECT_EQ(shown[1], IsoLocalTime(Key(100)) + ",1100,");
  EXPECT_EQ(shown[93], IsoLocalTime(Key(192)) + ",1192,6") << "a block's difference on its first sample";
  EXPECT_EQ(shown[100], IsoLocalTime(Key(199)) + ",1199,");

  QFile allFile(all);
  ASSERT_TRUE(allFile.open(QIODevice::ReadOnly));
  const QStringList lines = Lines(allFile.readAll());
  ASSERT_EQ(lines.size(), 1 + 3 * 192 + 1);
  EXPECT_EQ(lines.last(), IsoLocalTime(Key(576)) + ",,") << "the gap keeps its time, no values";

  // Opened again it shows as it was, marked as the file, and no live block joins it.
  std::vector<double> keys;
  for (int i = 0; i < page_->LsCap()->dataCount(); ++i) keys.push_back(Key(i));
  Tools().PlaceCursor(TChartCursor::A, Key(3));
  ASSERT_TRUE(page_->OpenSamples(all));
  EXPECT_TRUE(page_->ShowingFile());
  EXPECT_TRUE(Tools().SourceMark().contains("all.csv")) << Tools().SourceMark().toStdString();
  EXPECT_FALSE(Tools().CursorSample(TChartCursor::A));
  const auto data = page_->LsCap()->data();
  ASSERT_EQ(data->size(), 3 * 192 + 1);
  for (int i = 0; i < 3 * 192 + 1; ++i) {
    // The file keeps milliseconds; the gap lay half a millisecond after its sample.
    ASSERT_NEAR(data->at(i)->key, keys[static_cast<std::size_t>(i)], 0.0006) << i;
    if (i < 3 * 192) {
      ASSERT_EQ(data->at(i)->value, 1000 + i);
    }
  }
  EXPECT_TRUE(std::isnan(data->at(3 * 192)->value));
  EXPECT_EQ(page_->LsCapDif()->dataCount(), 3);
  EXPECT_EQ(page_->LsCapDif()->data()->at(1)->value, 6);
  EXPECT_GE(Chart()->xAxis->range().upper, data->at(3 * 192 - 1)->key) << "the whole file in view";
  // The cursor's read-out on the file, next to the gap: the last real sample.
  Tools().PlaceCursor(TChartCursor::B, data->at(3 * 192)->key);
  EXPECT_EQ(Tools().CursorSample(TChartCursor::B)->value, 1000 + 3 * 192 - 1);

  TFrmHaldenMonitorTestAccess::PostBlock(*page_, MakeBlock(9000, 1, 1, 1));
  QCoreApplication::sendPostedEvents(page_.get());  // the block is handled (or dropped) by now
  EXPECT_EQ(page_->LsCap()->dataCount(), 3 * 192 + 1) << "a live block must not join the file";
  // Saving the opened file again gives the same file.
  const QString again = dir.filePath("again.csv");
  ASSERT_TRUE(page_->SaveSamples(again));
  QFile againFile(again);
  ASSERT_TRUE(againFile.open(QIODevice::ReadOnly));
  EXPECT_EQ(Lines(againFile.readAll()), lines);

  // A start returns to live samples.
  page_->btnStartMonitorClick();
  EXPECT_FALSE(page_->ShowingFile());
  EXPECT_TRUE(Tools().SourceMark().isEmpty());
}

TEST_F(MonitorChartTest, AFileThePageDidNotWriteIsRefusedAndTheChartKept) {
  DeliverRamp(1);
  QTemporaryDir dir;
  struct Case {
    const char* name;
    QByteArray content;
  };
  for (const Case& c : {Case{"other.csv", "a,b,c\n1,2,3\n"},
                        Case{"badtime.csv", "time,capacitance,difference\nyesterday,1,\n"},
                        Case{"badvalue.csv", "time,capacitance,difference\n2026-12-14T18:05:01.250+01:00,x,\n"}}) {
    const QString path = dir.filePath(c.name);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(c.content);
    file.close();
    bool opened = true;
    const QString text = RunAndCloseMessageBox([&] { opened = page_->OpenSamples(path); });
    EXPECT_FALSE(opened) << c.name;
    EXPECT_TRUE(text.contains(c.name)) << text.toStdString();
    EXPECT_EQ(page_->LsCap()->dataCount(), 192) << c.name;
    EXPECT_FALSE(page_->ShowingFile());
  }
  bool opened = true;
  const QString text = RunAndCloseMessageBox([&] { opened = page_->OpenSamples(dir.filePath("missing.csv")); });
  EXPECT_FALSE(opened);
  EXPECT_FALSE(text.isEmpty());
}

// Files that did not come from the page: a spreadsheet's way of saving them
// opens, a value that cannot be a capacitance or a time that does not parse
// is refused with the line, the column and the reason.
TEST(SamplesCsv, OpensSpreadsheetFilesAndNamesWhatIsWrong) {
  struct Case {
    const char* what;
    QByteArray content;
    int samples;             // -1: refused
    const char* reason;      // part of the message when refused
  };
  const Case cases[] = {
      {"as the page writes it", "time,capacitance,difference\n2026-12-14T18:05:01.250+01:00,12.5,3\n", 1, ""},
      {"semicolons and decimal commas", "time;capacitance;difference\r\n2026-12-14T18:05:01.250+01:00;12,5;-3,25\r\n", 1, ""},
      {"quoted fields", "\"time\",\"capacitance\",\"difference\"\n\"2026-12-14T18:05:01.250+01:00\",\"12.5\",\"\"\n", 1, ""},
      {"a byte order mark and a space for the T", "\xEF\xBB\xBFtime;capacitance;difference\n2026-12-14 18:05:01.250;7;\n", 1, ""},
      {"a gap", "time,capacitance,difference\n2026-12-14T18:05:01.250+01:00,,\n", 1, ""},
      {"the header alone", "time,capacitance,difference\n", 0, ""},
      {"infinite", "time,capacitance,difference\n2026-12-14T18:05:01.250+01:00,inf,\n", -1, "第 2 行无法读取：capacitance 列不是有限的数：inf"},
      {"beyond the range", "time,capacitance,difference\n2026-12-14T18:05:01.250+01:00,1,\n2026-12-14T18:05:01.300+01:00,1e12,\n", -1, "第 3 行无法读取：capacitance 列超出调高器的数值范围（-2147483648 至 2147483647）：1e12"},
      {"a difference beyond the range", "time,capacitance,difference\n2026-12-14T18:05:01.250+01:00,1,-3e10\n", -1, "第 2 行无法读取：difference 列超出"},
      {"not a number", "time,capacitance,difference\n2026-12-14T18:05:01.250+01:00,x,\n", -1, "第 2 行无法读取：capacitance 列不是数：x"},
      {"a time that does not parse", "time,capacitance,difference\nyesterday,1,\n", -1, "第 2 行无法读取：time 列不是时间：yesterday"},
      {"too few columns", "time,capacitance,difference\n2026-12-14T18:05:01.250+01:00,1\n", -1, "第 2 行无法读取：应有 3 列，却有 2 列"},
      {"a quote left open", "time,capacitance,difference\n\"2026-12-14T18:05:01.250+01:00,1,\n", -1, "第 2 行无法读取：引号没有结束"},
      {"another file", "a,b,c\n1,2,3\n", -1, "不是本程序保存的文件"},
  };
  for (const Case& c : cases) {
    QString error;
    const auto saved = ParseSamplesCsv(c.content, &error);
    if (c.samples < 0) {
      EXPECT_FALSE(saved) << c.what;
      EXPECT_TRUE(error.contains(QString::fromUtf8(c.reason))) << c.what << ": " << error.toStdString();
      continue;
    }
    ASSERT_TRUE(saved) << c.what << ": " << error.toStdString();
    EXPECT_EQ(saved->keys.size(), c.samples) << c.what;
  }
  QString error;
  const auto decimalComma = ParseSamplesCsv("time;capacitance;difference\n2026-12-14T18:05:01.250+01:00;12,5;-3,25\n", &error);
  ASSERT_TRUE(decimalComma);
  EXPECT_EQ(decimalComma->capacitances.front(), 12.5);
  EXPECT_EQ(decimalComma->differences.front(), -3.25);
}

// A file that holds the header alone empties the charts and starts their
// axes over, instead of keeping the ranges of the run before.
TEST_F(MonitorChartTest, AHeaderOnlyFileResetsTheAxes) {
  DeliverRamp(2);
  page_->chtCapDif()->yAxis->setRange(-900, 900);
  const QCPRange runKeys = Chart()->xAxis->range();
  const QCPRange runValues = Chart()->yAxis->range();
  QTemporaryDir dir;
  const QString path = dir.filePath("empty.csv");
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write("time,capacitance,difference\n");
  file.close();
  const double before = QDateTime::currentMSecsSinceEpoch() / 1000.0;
  ASSERT_TRUE(page_->OpenSamples(path));
  const double after = QDateTime::currentMSecsSinceEpoch() / 1000.0;
  EXPECT_EQ(page_->LsCap()->dataCount(), 0);
  for (QCustomPlot* chart : {page_->chtCap(), page_->chtCapDif()}) {
    EXPECT_GE(chart->xAxis->range().upper, before);
    EXPECT_LE(chart->xAxis->range().upper, after);
    EXPECT_DOUBLE_EQ(chart->xAxis->range().size(), 60);
    EXPECT_EQ(chart->yAxis->range().lower, 0);
    EXPECT_EQ(chart->yAxis->range().upper, 5);
  }
  EXPECT_NE(Chart()->xAxis->range().upper, runKeys.upper);
  EXPECT_NE(Chart()->yAxis->range().upper, runValues.upper);
}

// The time axis keeps the fraction of a second whenever its ticks are not
// whole seconds apart, on both charts, and drops it when they are.
TEST_F(MonitorChartTest, TimeLabelsKeepTheFractionWhenTicksAreNotWholeSeconds) {
  const double start = QDateTime::fromString("2026-12-14T18:05:00", Qt::ISODate).toMSecsSinceEpoch() / 1000.0;
  int fractional = 0, whole = 0;
  for (const double span : {3.0, 7.0, 12.0, 15.0, 25.0, 35.0, 60.0, 600.0}) {
    for (QCustomPlot* chart : {page_->chtCap(), page_->chtCapDif()}) {
      chart->xAxis->setRange(start, start + span);
      QVector<double> ticks, subTicks;
      QVector<QString> labels;
      chart->xAxis->ticker()->generate(chart->xAxis->range(), QLocale::c(), 'g', 6, ticks, &subTicks, &labels);
      ASSERT_GE(labels.size(), 2) << span;
      const bool allWhole = std::all_of(ticks.begin(), ticks.end(), [](double t) { return t == std::round(t); });
      ++(allWhole ? whole : fractional);
      for (const QString& label : labels)
        EXPECT_EQ(label.contains(u'.'), !allWhole) << span << " s: " << labels.join(' ').toStdString();
    }
  }
  EXPECT_GT(fractional, 0) << "some spans have ticks between whole seconds";
  EXPECT_GT(whole, 0);
}

TEST_F(MonitorChartTest, KeysOnTheChartAndTheContextMenuCarryTheActions) {
  DeliverRamp(2);
  page_->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(page_.get()));
  Chart()->setFocus();
  ASSERT_TRUE(ProcessEventsUntil([&] { return Chart()->hasFocus(); }));
  // With the pointer off the chart, A goes to the middle of the times shown.
  QCursor::setPos(page_->mapToGlobal(QPoint(-50, -50)));
  QTest::keyClick(Chart(), Qt::Key_A);
  ASSERT_TRUE(Tools().CursorSample(TChartCursor::A));
  EXPECT_NEAR(Tools().CursorSample(TChartCursor::A)->key, Chart()->xAxis->range().center(), 0.002);
  QTest::keyClick(Chart(), Qt::Key_Escape);
  EXPECT_FALSE(Tools().CursorSample(TChartCursor::A));

  QTest::keyClick(Chart(), Qt::Key_Plus);
  EXPECT_FALSE(Tools().FollowLatest());
  QTest::keyClick(Chart(), Qt::Key_Home);
  EXPECT_TRUE(Tools().FollowLatest());
  QTest::keyClick(Chart(), Qt::Key_Space);
  EXPECT_TRUE(Tools().Paused());
  QTest::keyClick(Chart(), Qt::Key_Space);
  EXPECT_FALSE(Tools().Paused());
  QTest::keyClick(Chart(), Qt::Key_Y);
  EXPECT_TRUE(Tools().LockY());

  // Every action of the menu has its key, and the page's own are there.
  const QList<QAction*> menu = Tools().MenuActions();
  EXPECT_TRUE(menu.contains(page_->actOpenSamples()));
  EXPECT_TRUE(menu.contains(page_->actSaveVisibleSamples()));
  for (QAction* action : menu) {
    if (action) {
      EXPECT_FALSE(action->shortcut().isEmpty()) << action->text().toStdString();
    }
  }
}

// The difference chart measures its own points, and zooms, pans, follows
// and pauses together with the capacitance chart from either of them.
TEST_F(MonitorChartTest, TheDifferenceChartTakesCursorsZoomAndTheMenuToo) {
  DeliverRamp(4);  // differences 5, 6, 7, 8, one per block
  QCustomPlot* dif = page_->chtCapDif();
  THaldChartTools& difTools = *page_->DifTools();
  const auto difKey = [&](int i) { return page_->LsCapDif()->data()->at(i)->key; };
  const auto difPixel = [&](double key) {
    dif->replot();
    return QPoint(static_cast<int>(std::lround(dif->xAxis->coordToPixel(key))), dif->axisRect()->center().y());
  };
  ASSERT_EQ(page_->LsCapDif()->dataCount(), 4);
  QTest::mouseClick(dif, Qt::LeftButton, Qt::NoModifier, difPixel(difKey(1)));
  QTest::mouseClick(dif, Qt::LeftButton, Qt::ControlModifier, difPixel(difKey(3)));
  ASSERT_TRUE(difTools.CursorSample(TChartCursor::A) && difTools.CursorSample(TChartCursor::B));
  EXPECT_EQ(difTools.CursorSample(TChartCursor::A)->key, difKey(1));
  EXPECT_EQ(difTools.CursorSample(TChartCursor::A)->value, page_->LsCapDif()->data()->at(1)->value);
  EXPECT_EQ(difTools.CursorSample(TChartCursor::B)->value - difTools.CursorSample(TChartCursor::A)->value, 2);
  EXPECT_TRUE(difTools.ReadOut().endsWith(QString::fromUtf8("Δ差值 2"))) << difTools.ReadOut().toStdString();
  EXPECT_FALSE(Tools().CursorSample(TChartCursor::A)) << "the upper chart's cursors are its own";
  EXPECT_TRUE(Tools().FollowLatest()) << "a click is no zoom";

  // The wheel on the lower chart zooms both and stops following on both.
  const double before = dif->xAxis->range().size();
  Wheel(dif, difPixel(difKey(2)), 120);
  EXPECT_LT(dif->xAxis->range().size(), before);
  EXPECT_EQ(Chart()->xAxis->range(), dif->xAxis->range());
  EXPECT_FALSE(Tools().FollowLatest());
  EXPECT_FALSE(difTools.FollowLatest());
  const QCPRange zoomed = dif->xAxis->range();
  DeliverRamp(1);
  EXPECT_EQ(dif->xAxis->range(), zoomed) << "a zoom holds while data streams in";

  // Fit all from the lower chart's menu: both follow again, and new data
  // moving both charts does not count as the operator's zoom.
  const QList<QAction*> menu = difTools.MenuActions();
  ASSERT_TRUE(menu.contains(difTools.actFitAll()));
  EXPECT_TRUE(menu.contains(page_->actOpenSamples()));
  EXPECT_EQ(dif->contextMenuPolicy(), Qt::CustomContextMenu);
  difTools.actFitAll()->trigger();
  EXPECT_TRUE(Tools().FollowLatest());
  DeliverRamp(1);
  EXPECT_TRUE(Tools().FollowLatest());
  EXPECT_TRUE(difTools.FollowLatest());
  EXPECT_GE(Chart()->xAxis->range().upper, Key(page_->LsCap()->dataCount() - 1));
  EXPECT_EQ(dif->xAxis->range(), Chart()->xAxis->range());

  // A lock of the lower chart's values holds while the upper chart follows.
  difTools.SetLockY(true);
  const QCPRange values = dif->yAxis->range();
  Deliver(192 + 6 * 192, 1000, 1, 900000);
  EXPECT_EQ(dif->yAxis->range(), values);

  // Pause from the lower chart holds both.
  difTools.actPause()->trigger();
  EXPECT_TRUE(Tools().Paused());
  const QCPRange held = Chart()->xAxis->range();
  DeliverRamp(1);
  EXPECT_EQ(Chart()->xAxis->range(), held);
  Tools().actPause()->trigger();
  EXPECT_FALSE(difTools.Paused());

  // A new run clears the lower chart's cursors too.
  page_->btnStartMonitorClick();
  EXPECT_FALSE(difTools.CursorSample(TChartCursor::A));
}

// ------------------------------------------------------------ calibration page

TEST(CapPosChart, OpensASavedCurveAndLaysAnotherOverIt) {
  test::QtApp();
  THaldenDrv drv(LinkOnlyDriverConfig("127.0.0.1", test::ClosedLoopbackPort()));
  TFrmHaldenCapPos page(drv);
  page.resize(731, 268);
  page.show();
  QTemporaryDir dir;
  auto writeTable = [&](const QString& name, int capBase) { return test::WriteCalibrationTable(dir, name, capBase); };
  const QString before = writeTable("before.csv", 9000);
  const QString after = writeTable("after.csv", 8000);

  ASSERT_TRUE(page.OpenTable(before));
  EXPECT_EQ(page.LsCapPos()->dataCount(), TFrmHaldenCapPos::CurvePoints);
  EXPECT_TRUE(page.CurveTools()->SourceMark().contains("before.csv"));
  EXPECT_EQ(Lines(page.TableCsv()).size(), 1 + 250) << "the whole table, as it was saved";

  // Cursors read position and capacitance.
  THaldChartTools& tools = *page.CurveTools();
  tools.PlaceCursor(TChartCursor::A, 1000);
  tools.PlaceCursor(TChartCursor::B, 5040);
  EXPECT_EQ(tools.ReadOut(), QString::fromUtf8("A  1000 µm   8970\nB  5000 µm   8850\nΔ位置 4000 µm   Δ电容 -120"));

  ASSERT_TRUE(page.OverlayTable(after));
  EXPECT_EQ(page.LsSavedCurve()->dataCount(), TFrmHaldenCapPos::CurvePoints);
  EXPECT_EQ(page.LsSavedCurve()->data()->at(0)->value, 8000);
  EXPECT_EQ(page.LsCapPos()->data()->at(0)->value, 9000) << "the curve shown stays";
  EXPECT_TRUE(page.chtCapPos()->legend->visible());
  EXPECT_LE(page.chtCapPos()->yAxis->range().lower, 8000 - 3 * 191) << "both curves in view";

  // Only the positions shown are saved from the visible range.
  page.chtCapPos()->xAxis->setRange(1000, 1999);
  const QStringList visible = Lines(page.TableCsv(true));
  ASSERT_EQ(visible.size(), 1 + 10);
  EXPECT_EQ(visible[1], "10,1000,8970");
}

// ------------------------------------------------------------ Qt's own texts

TEST(QtTranslation, ChineseGivesQtsButtonsAndDialogsInChinese) {
  QApplication& app = test::QtApp();
  EXPECT_EQ(InstallQtTranslation(app, "en"), nullptr) << "Qt speaks English already";
  std::unique_ptr<QTranslator> zh(InstallQtTranslation(app, "zh"));
  ASSERT_NE(zh, nullptr) << "qt6-translations-l10n is missing (scripts/install-deps installs it)";
  QDialogButtonBox buttons(QDialogButtonBox::Cancel | QDialogButtonBox::Open);
  EXPECT_EQ(buttons.button(QDialogButtonBox::Cancel)->text(), QString::fromUtf8("取消"));
  EXPECT_NE(QCoreApplication::translate("QFileDialog", "File &name:"), "File &name:");
}

}  // namespace
}  // namespace halden
