// A controller that stops answering is seen on every page, not only in the
// status bar: the display greyed with the state, the height replaced by it,
// the charts marked; all of it clears at the first whole reply.
#include <gtest/gtest.h>

#include <QLabel>
#include <QRegularExpression>

#include "HaldKeyPanel.h"
#include "HaldLinkLoss.h"
#include "HaldenCtrl.h"
#include "HaldenRem.h"
#include "QtTestApp.h"
#include "THaldenSim.h"

using namespace halden;
using Page = TfrmHaldenRem::TPage;

namespace {

sim::THaldenSimOptions LoopbackSim() {
  sim::THaldenSimOptions options;
  options.listenAddr = "127.0.0.1";
  options.port = 0;
  return options;
}

// Every overlay of the page shows the state, or none shows.
bool OverlaysShow(QWidget* page, bool shown) {
  const auto overlays = page->findChildren<TLinkLossOverlay*>();
  if (overlays.isEmpty()) return false;
  for (const TLinkLossOverlay* overlay : overlays)
    if (overlay->isVisible() != shown) return false;
  return true;
}

const QRegularExpression NoReplySince(QStringLiteral("^无应答，自 \\d\\d:\\d\\d:\\d\\d$"));

struct TLossCase {
  Page page;
  int overlays;  // the display, or each chart
};

class LinkLossOnEveryPage : public ::testing::TestWithParam<TLossCase> {};

TEST_P(LinkLossOnEveryPage, ShowsWhileTheControllerIsHungAndClearsAtItsFirstReply) {
  test::QtApp();
  sim::THaldenSim sim(LoopbackSim());
  TfrmHaldenRem window(LinkOnlyDriverConfig("127.0.0.1", sim.Port()));
  window.show();
  switch (GetParam().page) {
    case Page::Ctrl: window.ShowCtrlPage(); break;
    case Page::Monitor: window.ShowMonitorPage(); break;
    case Page::CapPos: window.ShowCapPosPage(); break;
  }
  QWidget* page = window.Page(GetParam().page);
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->findChildren<TLinkLossOverlay*>().size(), GetParam().overlays);
  auto* panel = qobject_cast<TFrmHaldenCtrl*>(page);
  auto keysDimmed = [panel](bool dimmed) {
    for (const THaldKeyPanel* key : panel->Keys())
      if (key->IsDimmed() != dimmed) return false;
    return true;
  };

  // Until the first whole reply nothing the page shows came from the controller.
  ASSERT_TRUE(test::ProcessEventsUntil([&] { return OverlaysShow(page, false); }));
  if (panel) {
    EXPECT_TRUE(keysDimmed(false));
    ASSERT_TRUE(test::ProcessEventsUntil([&] { return panel->lbl1()->text() == FormatZ(window.Driver().GetCurZ()); }));
  }

  sim.SetHung(true);
  ASSERT_TRUE(test::ProcessEventsUntil([&] { return OverlaysShow(page, true); }));
  for (const TLinkLossOverlay* overlay : page->findChildren<TLinkLossOverlay*>())
    EXPECT_TRUE(NoReplySince.match(overlay->Text()).hasMatch()) << overlay->Text().toStdString();
  if (panel) {
    EXPECT_TRUE(NoReplySince.match(panel->lbl1()->text()).hasMatch()) << panel->lbl1()->text().toStdString();
    EXPECT_TRUE(keysDimmed(true));
  }

  sim.SetHung(false);
  ASSERT_TRUE(test::ProcessEventsUntil([&] { return OverlaysShow(page, false); }));
  if (panel) {
    EXPECT_TRUE(keysDimmed(false));
    EXPECT_FALSE(NoReplySince.match(panel->lbl1()->text()).hasMatch()) << "the height is back in its place";
    EXPECT_EQ(panel->lbl1()->text(), FormatZ(window.Driver().GetCurZ()));
  }
}

INSTANTIATE_TEST_SUITE_P(Pages, LinkLossOnEveryPage,
                         ::testing::Values(TLossCase{Page::Ctrl, 1}, TLossCase{Page::Monitor, 2},
                                           TLossCase{Page::CapPos, 1}),
                         [](const auto& info) {
                           switch (info.param.page) {
                             case Page::Ctrl: return std::string("FrontPanel");
                             case Page::Monitor: return std::string("Monitor");
                             case Page::CapPos: return std::string("Calibration");
                           }
                           return std::string("Page");
                         });

// The overlay follows what it covers when that moves or grows, and lets the
// mouse through to it.
TEST(LinkLossOverlay, FollowsTheWidgetItCovers) {
  test::QtApp();
  QWidget page;
  auto* chart = new QWidget(&page);
  chart->setGeometry(10, 20, 300, 200);
  TLinkLossOverlay greyed(chart, TLossLook::Greyed);
  TLinkLossOverlay banner(chart, TLossLook::Banner);
  page.show();
  EXPECT_EQ(greyed.parentWidget(), &page);
  EXPECT_TRUE(greyed.testAttribute(Qt::WA_TransparentForMouseEvents));
  EXPECT_EQ(greyed.geometry(), chart->geometry());
  chart->setGeometry(40, 50, 600, 400);
  EXPECT_EQ(greyed.geometry(), chart->geometry());
  EXPECT_EQ(banner.geometry().topLeft(), chart->geometry().topLeft());
  EXPECT_EQ(banner.width(), chart->width());
  EXPECT_LT(banner.height(), chart->height() / 2) << "a strip: the chart below stays readable";
}

}  // namespace
